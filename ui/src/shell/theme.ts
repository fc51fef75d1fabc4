// Light, dark or the system's choice: on the document root (daisyUI theme and colour
// scheme) and on the native window (its theme and the background behind the page).
import { ref } from 'vue'
import { isNative } from '../native/bridge'
import { appWindow } from '../native/plugins'
import { cssColorToHex } from './color'

export type ThemePreference = 'system' | 'light' | 'dark'
export const THEME_KEY = 'themePreference'
// The older setting, still honoured when no preference has been saved.
const LEGACY_KEY = 'isDark'

export const themePreference = ref<ThemePreference>('system')

export function normaliseTheme(value: unknown): ThemePreference {
  const s = String(value).replaceAll('"', '').trim()
  return s === 'system' || s === 'light' || s === 'dark' ? s : 'system'
}

function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key)
  } catch {
    return null
  }
}

export function storedThemePreference(): ThemePreference {
  const saved = readStorage(THEME_KEY)
  if (saved !== null) return normaliseTheme(saved)
  const legacy = readStorage(LEGACY_KEY)
  if (legacy !== null) return legacy.includes('true') ? 'dark' : 'light'
  return 'system'
}

const darkQuery = () =>
  typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null

export function effectiveTheme(pref: ThemePreference): 'light' | 'dark' {
  if (pref !== 'system') return pref
  return darkQuery()?.matches ? 'dark' : 'light'
}

async function setWindowTheme(pref: ThemePreference): Promise<void> {
  if (!isNative()) return
  try {
    await appWindow.setTheme(pref === 'system' ? null : pref)
  } catch (e) {
    console.warn('Failed to set the window theme', e)
  }
}

async function paint(pref: ThemePreference): Promise<void> {
  const root = document.documentElement
  const theme = effectiveTheme(pref)
  root.setAttribute('data-theme', theme)
  root.style.colorScheme = theme
  const color = cssColorToHex(getComputedStyle(document.body).backgroundColor)
  if (color === null || !isNative()) return
  try {
    await appWindow.setBackgroundColor(color)
  } catch (e) {
    console.warn('Failed to set the window background color', e)
  }
}

let watching = false
function watchSystem(): void {
  const q = darkQuery()
  if (watching || !q) return
  watching = true
  q.addEventListener('change', () => {
    if (themePreference.value === 'system') void paint('system')
  })
}

async function apply(pref: ThemePreference): Promise<void> {
  themePreference.value = pref
  watchSystem()
  await setWindowTheme(pref)
  await paint(pref)
}

// At start: the saved preference (or the older setting) is applied.
export async function initTheme(): Promise<void> {
  await apply(storedThemePreference())
}

// The user's pick from the theme menu; saved only here.
export async function chooseTheme(value: unknown): Promise<void> {
  const pref = normaliseTheme(value)
  await apply(pref)
  try {
    localStorage.setItem(THEME_KEY, pref)
  } catch (e) {
    console.warn('Failed to save the theme preference', e)
  }
}
