import { beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { resetListeners } from '../src/native/bridge'
import { i18n } from '../src/i18n'
import App from '../src/App.vue'
import TitleBar from '../src/components/TitleBar.vue'
import BottomPane from '../src/components/BottomPane.vue'
import ToastStack from '../src/components/ToastStack.vue'
import { updateState } from '../src/updates'
import { openSupport, supportState } from '../src/support'
import { fakeNative, settle } from './support/native'
import { firstFrameShown } from '../src/shell/shown'

function mountWith(component: unknown): VueWrapper {
  return mount(component as never, { global: { plugins: [i18n] }, attachTo: document.body })
}

beforeEach(() => {
  resetListeners()
  localStorage.clear()
  i18n.global.locale.value = 'en'
  supportState.answeredCount = 0
  updateState.updateAvailable = false
  window.matchMedia = ((q: string) => ({
    matches: false,
    media: q,
    addEventListener() {},
    removeEventListener() {},
  })) as never
  // As it is a moment after start; the cases about the first frame set it themselves.
  firstFrameShown.value = true
})

describe('the root component', () => {
  it('lays out the title bar, the three columns and the status bar, then shows the window', async () => {
    const n = fakeNative({ config: { version: '1.2.3', platform: 'linux' } })
    const w = mountWith(App)
    await settle(1)
    for (const id of ['title-bar', 'column-library', 'column-preview', 'column-actions', 'status-bar'])
      expect(w.find(`[data-testid="${id}"]`).exists(), id).toBe(true)
    expect(n.callsOf('plugin:window|show')).toHaveLength(1)
    expect(n.callsOf('plugin:window|set_close_intercept')).toEqual([{ enabled: true }])
  })

  it('leaves showing to the native watchdog when told to skip it', async () => {
    const n = fakeNative({ config: { skipShow: true } })
    mountWith(App)
    await settle(1)
    expect(n.callsOf('plugin:window|show')).toEqual([])
  })

  it('mounts in a plain browser without failing', async () => {
    const w = mountWith(App)
    await settle(1)
    expect(w.find('[data-testid="status-text"]').text()).toBe('Ready')
  })
})

describe('what the first frame does not show', () => {
  const languageEntries = (w: VueWrapper) => w.findAll('[data-testid="language-menu"] button[data-code]')
  const supportDialog = () => document.querySelector('[data-test="support-close"]')

  it('builds the language entries and the dialogs a frame after the window is shown', async () => {
    firstFrameShown.value = false
    const n = fakeNative({ config: { version: '1.2.3', platform: 'linux' } })
    const w = mountWith(App)
    expect(n.callsOf('plugin:window|show')).toHaveLength(1)
    expect(languageEntries(w)).toHaveLength(0)
    expect(supportDialog()).toBeNull()
    await vi.waitFor(() => expect(languageEntries(w)).toHaveLength(21), { timeout: 1000 })
    expect(supportDialog()).not.toBeNull()
    w.unmount()
  })

  it('builds them after 300 ms when no frame comes, as for a window left hidden', async () => {
    firstFrameShown.value = false
    vi.useFakeTimers()
    vi.stubGlobal('requestAnimationFrame', () => 0)
    try {
      fakeNative({ config: { skipShow: true } })
      const w = mountWith(App)
      await vi.advanceTimersByTimeAsync(290)
      expect(languageEntries(w)).toHaveLength(0)
      await vi.advanceTimersByTimeAsync(20)
      expect(languageEntries(w)).toHaveLength(21)
      expect(supportDialog()).not.toBeNull()
      w.unmount()
    } finally {
      vi.unstubAllGlobals()
      vi.useRealTimers()
    }
  })
})

describe('the close confirmation', () => {
  // Asks, answers `yes`, and returns the calls made from the question on.
  async function closeAndAnswer(yes: boolean, how: 'window' | 'button') {
    const n = fakeNative({ config: { platform: 'linux' } })
    n.on('plugin:dialog|message', yes)
    const w = mountWith(App)
    await settle(1)
    const from = n.calls.length
    if (how === 'window') n.deliver('kestrune://close-requested', {})
    else await w.find('[data-testid="close"]').trigger('click')
    await settle(2)
    return n.calls.slice(from).filter(([c]) => !c.startsWith('plugin:window|'))
  }

  it.each(['window', 'button'] as const)('asks on a close from the %s; No keeps everything running', async (how) => {
    expect(await closeAndAnswer(false, how)).toEqual([
      [
        'plugin:dialog|message',
        { message: 'Are you sure you want to exit the application?', title: 'Confirm', buttons: 'YesNo' },
      ],
    ])
  })

  it.each(['window', 'button'] as const)(
    'on Yes after a close from the %s, stops the jobs and then exits with 0',
    async (how) => {
      const calls = await closeAndAnswer(true, how)
      expect(calls.map(([c, a]) => (c === 'plugin:process|exit' ? [c, a] : c))).toEqual([
        'plugin:dialog|message',
        'stop_ffmpeg',
        ['plugin:process|exit', { code: 0 }],
      ])
    },
  )

  it('waits for stop_ffmpeg before exiting', async () => {
    const n = fakeNative()
    n.on('plugin:dialog|message', true)
    let stopped!: () => void
    n.on('stop_ffmpeg', () => new Promise((r) => (stopped = () => r(null))))
    mountWith(App)
    await settle(1)
    n.deliver('kestrune://close-requested', {})
    await settle(1)
    expect(n.callsOf('plugin:process|exit')).toEqual([])
    stopped()
    await settle(1)
    expect(n.callsOf('plugin:process|exit')).toEqual([{ code: 0 }])
  })

  it('asks in the current language', async () => {
    const n = fakeNative()
    localStorage.setItem('locale', 'fr')
    mountWith(App)
    await settle(1)
    n.deliver('kestrune://close-requested', {})
    await settle(1)
    // Other dialogs (the start-up update check's) may come first; the question is the Yes/No one.
    const asked = n.callsOf('plugin:dialog|message').find((m) => (m as { buttons?: string }).buttons === 'YesNo')
    expect(asked).toMatchObject({ message: "Voulez-vous vraiment quitter l'application ?", title: 'Confirmer' })
  })
})

describe('the title bar', () => {
  it('runs the update check and loads the support summary at start, unless told not to', async () => {
    for (const skip of [false, true]) {
      delete window.__KESTRUNE_IPC__
      const n = fakeNative({ config: skip ? { skipStartupChecks: true } : {} })
      n.on('check_app_update', { should_update: false, version: '0.1.0', date: '', body: '', force_update: false })
      mountWith(TitleBar)
      await settle(2)
      const asked = n.calls.map(([c]) => c).filter((c) => c === 'check_app_update' || c === 'support_summary')
      expect(asked, skip ? 'skipped' : 'normal').toEqual(skip ? [] : ['check_app_update', 'support_summary'])
    }
  })

  it('shows the name and version, and the window buttons except on macOS', async () => {
    fakeNative({ config: { version: '2.0.1', platform: 'linux' } })
    const w = mountWith(TitleBar)
    await settle(1)
    expect(w.find('[data-testid="site-name"]').text()).toBe('Kestrune')
    expect(w.find('[data-testid="version"]').text()).toContain('v2.0.1')
    expect(w.find('[data-testid="version"]').attributes('title')).toBe('Check Update')
    expect(w.find('[data-testid="close"]').exists()).toBe(true)
    expect(w.find('[data-testid="minimize"]').exists()).toBe(true)
    delete window.__KESTRUNE_IPC__
    fakeNative({ config: { platform: 'macos' } })
    const onMac = mountWith(TitleBar)
    await settle(1)
    expect(onMac.find('[data-testid="close"]').exists()).toBe(false)
    expect(onMac.find('[data-testid="title-bar"]').classes()).toContain('pl-[78px]')
  })

  it('switches to the stored language; an unknown code stays English and shows its first 3 letters', async () => {
    fakeNative()
    localStorage.setItem('locale', 'ja')
    const w = mountWith(TitleBar)
    await settle(1)
    expect(w.find('[data-testid="language-code"]').text()).toBe('JA')
    expect(w.find('[data-testid="support"]').text()).toContain('サポート')
    w.unmount()
    localStorage.setItem('locale', 'klingon')
    const u = mountWith(TitleBar)
    await settle(1)
    expect(u.find('[data-testid="language-code"]').text()).toBe('KLI')
    expect(u.find('[data-testid="support"]').text()).toContain('Support')
  })

  it('lists the 21 languages in two columns; picking one stores it and changes every text at once', async () => {
    fakeNative()
    const w = mountWith(TitleBar)
    await settle(1)
    const columns = w.findAll('[data-testid="language-menu"] ul')
    expect(columns.map((c) => c.findAll('button').length)).toEqual([10, 11])
    expect(columns[0].findAll('button')[0].text()).toBe('English')
    expect(columns[1].findAll('button')[0].text()).toBe('Italiano')
    expect(w.find('[data-code="en"]').classes()).toContain('menu-active')
    const button = w.find('[data-testid="language-button"]').element as HTMLElement
    button.focus()
    await w.find('[data-code="zh-CN"]').trigger('click')
    expect(localStorage.getItem('locale')).toBe('zh-CN')
    expect(w.find('[data-testid="language-code"]').text()).toBe('中文')
    expect(w.find('[data-testid="support"]').text()).toContain('支持')
    expect(w.find('[data-testid="minimize"]').attributes('title')).toBe('最小化')
    expect(w.find('[data-code="zh-CN"]').classes()).toContain('menu-active')
    expect(document.activeElement).not.toBe(button)
  })

  it('applies and stores a picked theme, with its icon on the button', async () => {
    const n = fakeNative()
    const w = mountWith(TitleBar)
    await settle(1)
    expect(w.find('[data-testid="theme-button"] [data-icon]').attributes('data-icon')).toBe('system')
    await w.find('[data-theme-value="dark"]').trigger('click')
    await settle(1)
    expect(localStorage.getItem('themePreference')).toBe('dark')
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    expect(n.callsOf('plugin:window|set_theme')).toEqual([{ theme: 'dark' }])
    expect(w.find('[data-testid="theme-button"] [data-icon]').attributes('data-icon')).toBe('dark')
    expect(w.find('[data-theme-value="dark"]').classes()).toContain('menu-active')
    expect(w.findAll('[data-testid="theme-menu"] button').map((b) => b.text())).toEqual([
      'Use system setting',
      'Light',
      'Dark',
    ])
  })

  it.each([
    [0, 'text-success', null],
    [3, 'text-error', '3'],
    [99, 'text-error', '99'],
    [100, 'text-error', '99+'],
  ])('support control with %i answered tickets', async (count, colour, badge) => {
    fakeNative()
    supportState.answeredCount = count
    const w = mountWith(TitleBar)
    await nextTick()
    const support = w.find('[data-testid="support"]')
    expect(support.classes()).toContain(colour)
    const b = w.find('[data-testid="support-badge"]')
    expect(b.exists() ? b.text() : null).toBe(badge)
  })

  it('marks a known update with the error colour and a pulsing dot', async () => {
    fakeNative()
    const w = mountWith(TitleBar)
    expect(w.find('[data-testid="version"]').classes()).toContain('text-info')
    expect(w.find('[data-testid="update-dot"]').exists()).toBe(false)
    updateState.updateAvailable = true
    await nextTick()
    expect(w.find('[data-testid="version"]').classes()).toContain('text-error')
    expect(w.find('[data-testid="update-dot"]').exists()).toBe(true)
  })

  it('drives the window and follows its maximised state after each resize', async () => {
    const n = fakeNative()
    let max = false
    n.on('plugin:window|is_maximized', () => max)
    const w = mountWith(TitleBar)
    await settle(1)
    const toggle = w.find('[data-testid="maximize"]')
    expect(toggle.attributes('title')).toBe('Maximize')
    expect(toggle.find('[data-icon]').attributes('data-icon')).toBe('maximize')
    await toggle.trigger('click')
    max = true
    n.deliver('kestrune://resize', { width: 10, height: 10 })
    await settle(1)
    expect(toggle.attributes('title')).toBe('Restore')
    expect(toggle.find('[data-icon]').attributes('data-icon')).toBe('restore')
    await w.find('[data-testid="minimize"]').trigger('click')
    expect(n.calls.map(([c]) => c).filter((c) => /toggle_maximize|minimize/.test(c))).toEqual([
      'plugin:window|toggle_maximize',
      'plugin:window|minimize',
    ])
  })

  it('starts a window move from a press on the bar, not from its controls', async () => {
    const n = fakeNative()
    const w = mountWith(TitleBar)
    await settle(1)
    await w.find('[data-testid="site-name"]').trigger('mousedown', { button: 0 })
    await w.find('[data-testid="support"]').trigger('mousedown', { button: 0 })
    await w.find('[data-testid="title-bar"]').trigger('mousedown', { button: 2 })
    expect(n.callsOf('plugin:window|start_dragging')).toHaveLength(1)
  })

  it('leaves its dialogs out of the bar: a press on dialog text moves nothing, and the text can be selected', async () => {
    const n = fakeNative()
    const w = mountWith(TitleBar)
    await settle(1)
    openSupport()
    await settle(1)
    const hint = w.find('[data-test="ticket-email"] + p')
    expect(hint.text()).toBe('Replies are also sent to this address.')
    await hint.trigger('mousedown', { button: 0 })
    expect(n.callsOf('plugin:window|start_dragging')).toEqual([])
    expect(hint.element.closest('.select-none')).toBeNull()
    supportState.open = false
  })
})

describe('the status bar', () => {
  async function statusAfter(...payloads: unknown[]) {
    const n = fakeNative()
    const w = mountWith(BottomPane)
    await settle(1)
    for (const p of payloads) n.deliver('PROCESS', p)
    await nextTick()
    const progress = w.find('[data-testid="status-progress"]')
    return {
      text: w.find('[data-testid="status-text"]').text(),
      pulsing: w.find('[data-testid="status-dot"]').classes().includes('animate-pulse'),
      bar: progress.exists() ? (progress.attributes('value') ?? 'indeterminate') : null,
      percent: w.find('[data-testid="status-percent"]').exists()
        ? w.find('[data-testid="status-percent"]').text()
        : null,
    }
  }

  it.each([
    ['idle', [], { text: 'Ready', pulsing: false, bar: null, percent: null }],
    [
      'pending without progress',
      [{ pending: 'Importing' }],
      { text: 'Importing', pulsing: true, bar: 'indeterminate', percent: null },
    ],
    [
      'pending at 0.456',
      [{ pending: 'Generating videos 1/3', progress: 0.456 }],
      { text: 'Generating videos 1/3', pulsing: true, bar: '0.456', percent: '45%' },
    ],
    [
      'progress sent as text',
      [{ pending: 'x', progress: '0.5' }],
      { text: 'x', pulsing: true, bar: 'indeterminate', percent: null },
    ],
    [
      'completed',
      [{ pending: 'x', progress: 0.9 }, { completed: true }],
      { text: 'Ready', pulsing: false, bar: null, percent: null },
    ],
    [
      'empty pending changes nothing',
      [{ pending: 'x', progress: 0.25 }, { pending: '' }],
      { text: 'x', pulsing: true, bar: '0.25', percent: '25%' },
    ],
    [
      'completed with a new text',
      [
        { pending: 'a', progress: 0.5 },
        { completed: true, pending: 'b' },
      ],
      { text: 'b', pulsing: true, bar: 'indeterminate', percent: null },
    ],
  ])('%s', async (_name, payloads, expected) => {
    expect(await statusAfter(...payloads)).toEqual(expected)
  })
})

describe('toasts', () => {
  it('stacks toasts newest last, styled by type, and removes each after its timeout', async () => {
    vi.useFakeTimers()
    const n = fakeNative()
    const w = mountWith(ToastStack)
    await vi.advanceTimersByTimeAsync(0)
    n.deliver('NOTIFY', { type: 'success', message: 'Saved' })
    n.deliver('NOTIFY', { type: 'error', message: 'Broken', timeout: 5000 })
    n.deliver('NOTIFY', { type: 'odd', message: 'Other', timeout: 0, extra: 1 })
    await nextTick()
    const toasts = () => w.findAll('[data-testid="toast"]')
    expect(toasts().map((t) => t.find('[data-testid="toast-message"]').text())).toEqual(['Saved', 'Broken', 'Other'])
    expect(toasts().map((t) => t.classes().find((c) => c.startsWith('border-l-') && c !== 'border-l-4'))).toEqual([
      'border-l-success',
      'border-l-error',
      'border-l-info',
    ])
    await vi.advanceTimersByTimeAsync(3000)
    expect(toasts().map((t) => t.find('[data-testid="toast-message"]').text())).toEqual(['Broken'])
    await vi.advanceTimersByTimeAsync(2000)
    expect(toasts()).toHaveLength(0)
  })

  it('removes a toast at once with its close button', async () => {
    const n = fakeNative()
    const w = mountWith(ToastStack)
    await settle(1)
    n.deliver('NOTIFY', { type: 'warning', message: 'Careful' })
    n.deliver('NOTIFY', { type: 'info', message: 'Note' })
    await nextTick()
    await w.findAll('[data-testid="toast-close"]')[0].trigger('click')
    expect(w.findAll('[data-testid="toast-message"]').map((t) => t.text())).toEqual(['Note'])
  })
})
