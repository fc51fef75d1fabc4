// Typed wrappers of the framework services ("plugin:<name>|<command>").
import { invoke, nativeConfig, type UnlistenFn } from './bridge'
import { Event, onEvent } from './commands'

export const appWindow = {
  show: () => invoke<null>('plugin:window|show'),
  hide: () => invoke<null>('plugin:window|hide'),
  minimize: () => invoke<null>('plugin:window|minimize'),
  unminimize: () => invoke<null>('plugin:window|unminimize'),
  toggleMaximize: () => invoke<null>('plugin:window|toggle_maximize'),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized'),
  isVisible: () => invoke<boolean>('plugin:window|is_visible'),
  isFocused: () => invoke<boolean>('plugin:window|is_focused'),
  setFocus: () => invoke<null>('plugin:window|set_focus'),
  // null follows the system.
  setTheme: (theme: 'light' | 'dark' | null) => invoke<null>('plugin:window|set_theme', { theme }),
  setBackgroundColor: (color: string) => invoke<null>('plugin:window|set_background_color', { color }),
  startDragging: () => invoke<null>('plugin:window|start_dragging'),
  close: () => invoke<null>('plugin:window|close'),
  destroy: () => invoke<null>('plugin:window|destroy'),
  onResized(handler: (size: { width: number; height: number }) => void): UnlistenFn {
    return onEvent(Event.Resized, handler)
  },
  // While a handler is set, a close request keeps the window open and calls it instead.
  async onCloseRequested(handler: () => void): Promise<UnlistenFn> {
    const unlisten = onEvent(Event.CloseRequested, () => handler())
    await invoke('plugin:window|set_close_intercept', { enabled: true })
    return () => {
      unlisten()
      invoke('plugin:window|set_close_intercept', { enabled: false }).catch(() => {})
    }
  },
}

export interface DialogFilter {
  name: string
  extensions: string[]
}

export const dialog = {
  open: (
    options: {
      multiple?: boolean
      directory?: boolean
      filters?: DialogFilter[]
      title?: string
      defaultPath?: string
    } = {},
  ) => invoke<string | string[] | null>('plugin:dialog|open', options),
  message: (message: string, options: { title?: string; kind?: 'info' | 'warning' | 'error' } = {}) =>
    invoke<boolean>('plugin:dialog|message', { message, ...options, buttons: 'Ok' }),
  ask: (message: string, options: { title?: string; kind?: 'info' | 'warning' | 'error' } = {}) =>
    invoke<boolean>('plugin:dialog|message', { message, ...options, buttons: 'YesNo' }),
  confirm: (message: string, options: { title?: string; kind?: 'info' | 'warning' | 'error' } = {}) =>
    invoke<boolean>('plugin:dialog|message', { message, ...options, buttons: 'OkCancel' }),
}

type BaseDir = { baseDir?: 'AppData' }
export interface DirEntry {
  name: string
  isDirectory: boolean
  isFile: boolean
  isSymlink: boolean
}

export const fs = {
  readTextFile: (path: string, o: BaseDir = {}) => invoke<string>('plugin:fs|read_text_file', { path, ...o }),
  writeTextFile: (path: string, contents: string, o: BaseDir = {}) =>
    invoke<null>('plugin:fs|write_text_file', { path, contents, ...o }),
  readDir: (path: string, o: BaseDir = {}) => invoke<DirEntry[]>('plugin:fs|read_dir', { path, ...o }),
  exists: (path: string, o: BaseDir = {}) => invoke<boolean>('plugin:fs|exists', { path, ...o }),
  mkdir: (path: string, o: BaseDir & { recursive?: boolean } = {}) => invoke<null>('plugin:fs|mkdir', { path, ...o }),
  copyFile: (fromPath: string, toPath: string) => invoke<null>('plugin:fs|copy_file', { fromPath, toPath }),
  remove: (path: string, o: BaseDir & { recursive?: boolean } = {}) => invoke<null>('plugin:fs|remove', { path, ...o }),
}

export const path = {
  appDataDir: () => invoke<string>('plugin:path|app_data_dir'),
  join(...parts: string[]): string {
    const joined = parts.filter((p) => p !== '').join('/')
    return joined.replace(/\/{2,}/g, '/')
  },
  basename(p: string): string {
    const trimmed = p.replace(/\/+$/, '')
    return trimmed.slice(trimmed.lastIndexOf('/') + 1)
  },
  // The address under which the web view plays a local file (with Range requests): the
  // program's local media server, which the page learns from its native settings.
  convertFileSrc(filePath: string): string {
    const base = (nativeConfig().mediaBase as string | undefined) ?? ''
    const encoded = filePath.split('/').map(encodeURIComponent).join('/')
    return `${base}${encoded.startsWith('/') ? '' : '/'}${encoded}`
  },
}

export const os = {
  info: () =>
    invoke<{ platform: string; family: string; type: string; arch: string; version: string; locale: string }>(
      'plugin:os|info',
    ),
}
export const shell = { open: (target: string) => invoke<null>('plugin:shell|open', { path: target }) }
export const clipboard = {
  writeText: (text: string) => invoke<null>('plugin:clipboard|write_text', { text }),
  readText: () => invoke<string | null>('plugin:clipboard|read_text'),
}
export const notification = {
  isPermissionGranted: () => invoke<boolean>('plugin:notification|is_permission_granted'),
  notify: (title: string, body = '') => invoke<null>('plugin:notification|notify', { title, body }),
}
export const process = {
  exit: (code = 0) => invoke<null>('plugin:process|exit', { code }),
  relaunch: () => invoke<null>('plugin:process|relaunch'),
}

export type MenuItem = { separator: true } | { id: string; text: string; enabled: boolean; accelerator?: string }

// A native menu lives until released; popup answers the chosen item's id, null when dismissed.
export const menu = {
  create: (items: MenuItem[]) => invoke<number>('plugin:menu|create', { items }),
  popup: (rid: number, x: number, y: number) => invoke<string | null>('plugin:menu|popup', { rid, x, y }),
  release: (rid: number) => invoke<null>('plugin:menu|release', { rid }),
}
