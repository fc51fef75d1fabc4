import { beforeEach, describe, expect, it, vi } from 'vitest'
import { cssColorToHex } from '../src/shell/color'
import { normaliseTheme, storedThemePreference } from '../src/shell/theme'
import { fakeNative, settle } from './support/native'

// A system colour preference the test can change.
function fakeSystemDark(dark: boolean) {
  const listeners: Array<(e: { matches: boolean }) => void> = []
  const query = {
    matches: dark,
    addEventListener: (_: string, fn: (e: { matches: boolean }) => void) => listeners.push(fn),
    removeEventListener: () => {},
  }
  window.matchMedia = ((q: string) =>
    q.includes('prefers-color-scheme') ? query : { matches: false, addEventListener() {} }) as never
  return {
    set(next: boolean) {
      query.matches = next
      for (const l of listeners) l({ matches: next })
    },
  }
}

const rootTheme = () => document.documentElement.getAttribute('data-theme')

beforeEach(() => {
  localStorage.clear()
  document.documentElement.removeAttribute('data-theme')
  document.body.style.backgroundColor = 'rgb(10, 20, 30)'
})

// A fresh module each time: the system watch is set up once per page.
async function themeModule() {
  vi.resetModules()
  return import('../src/shell/theme')
}

describe('reading the preference', () => {
  it.each([
    ['dark', 'dark'],
    ['"dark"', 'dark'],
    ['  light ', 'light'],
    ['system', 'system'],
    ['Dark', 'system'],
    ['blue', 'system'],
    ['', 'system'],
  ])('normalises %j to %s', (stored, pref) => {
    expect(normaliseTheme(stored)).toBe(pref)
  })

  it.each([
    [{ themePreference: '"dark"' }, 'dark'],
    [{ themePreference: 'light', isDark: 'true' }, 'light'],
    [{ isDark: 'true' }, 'dark'],
    [{ isDark: '"true"' }, 'dark'],
    [{ isDark: 'false' }, 'light'],
    [{}, 'system'],
  ])('takes %j as %s', (stored, pref) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v)
    expect(storedThemePreference()).toBe(pref)
  })

  it('treats storage that cannot be read as empty', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied')
    })
    expect(storedThemePreference()).toBe('system')
  })
})

describe('applying', () => {
  it('starts dark from the older setting without writing the new key, and tells the window', async () => {
    fakeSystemDark(false)
    const n = fakeNative()
    localStorage.setItem('isDark', 'true')
    const { initTheme } = await themeModule()
    await initTheme()
    expect(rootTheme()).toBe('dark')
    expect(document.documentElement.style.colorScheme).toBe('dark')
    expect(localStorage.getItem('themePreference')).toBeNull()
    expect(localStorage.getItem('isDark')).toBe('true')
    expect(n.calls).toEqual([
      ['plugin:window|set_theme', { theme: 'dark' }],
      ['plugin:window|set_background_color', { color: '#0a141e' }],
    ])
  })

  it('follows the system while the preference is system, and stops once another is chosen', async () => {
    const system = fakeSystemDark(true)
    const n = fakeNative()
    const { initTheme, chooseTheme, themePreference } = await themeModule()
    await initTheme()
    expect(rootTheme()).toBe('dark')
    expect(n.callsOf('plugin:window|set_theme')).toEqual([{ theme: null }])
    system.set(false)
    await settle(1)
    expect(rootTheme()).toBe('light')
    await chooseTheme('dark')
    expect(localStorage.getItem('themePreference')).toBe('dark')
    expect(themePreference.value).toBe('dark')
    system.set(true)
    system.set(false)
    await settle(1)
    expect(rootTheme()).toBe('dark')
  })

  it('normalises a chosen value before saving it', async () => {
    fakeSystemDark(false)
    fakeNative()
    const { chooseTheme } = await themeModule()
    await chooseTheme('"light"')
    expect(localStorage.getItem('themePreference')).toBe('light')
    await chooseTheme('purple')
    expect(localStorage.getItem('themePreference')).toBe('system')
  })

  it('logs each failing platform call as a warning and goes on', async () => {
    fakeSystemDark(false)
    const n = fakeNative()
    n.fail('plugin:window|set_theme', 'no theme')
    n.fail('plugin:window|set_background_color', 'no colour')
    vi.stubGlobal('localStorage', {
      getItem: () => null,
      setItem: () => {
        throw new Error('full')
      },
    })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { chooseTheme } = await themeModule()
    await chooseTheme('light')
    expect(rootTheme()).toBe('light')
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      'Failed to set the window theme',
      'Failed to set the window background color',
      'Failed to save the theme preference',
    ])
  })

  it('skips the window background when the colour cannot be read', async () => {
    fakeSystemDark(false)
    const n = fakeNative()
    document.body.style.backgroundColor = ''
    vi.spyOn(window, 'getComputedStyle').mockReturnValue({
      backgroundColor: 'color-mix(in srgb, red, blue)',
    } as CSSStyleDeclaration)
    const { chooseTheme } = await themeModule()
    await chooseTheme('light')
    expect(n.callsOf('plugin:window|set_background_color')).toEqual([])
  })
})

describe('colour conversion', () => {
  it.each([
    ['rgb(255, 0, 128)', '#ff0080'],
    ['rgba(1, 2, 3, 0.5)', '#010203'],
    ['rgb(100% 0% 50%)', '#ff0080'],
    ['#ABC', '#abc'.replace(/./g, (c) => (c === '#' ? c : c + c))],
    ['#1d232a', '#1d232a'],
    // daisyUI writes its theme colours in oklch.
    ['oklch(100% 0 0)', '#ffffff'],
    ['oklch(0 0 0)', '#000000'],
    ['oklch(62.796% 0.25768 29.2339)', '#ff0000'],
    ['oklch(0.452 0.313214 264.052 / 0.5)', '#0000ff'],
    ['transparent', null],
    ['rgb(1, 2)', null],
    ['oklch(a b c)', null],
  ])('%s -> %s', (css, hex) => {
    expect(cssColorToHex(css)).toBe(hex)
  })
})
