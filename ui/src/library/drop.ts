// Files dropped on the library. In our window the native side takes file drags over and
// sends their full paths as events (the web view would hand the page a bare link); a web
// view that gives the page the drop itself carries the paths as text/uri-list or on File.
import type { UnlistenFn } from '../native/bridge'
import { Event, onEvent, type NativeDrag } from '../native/commands'
import { DRAG_MEDIA_TYPES, hasVideoExtension } from './format'

export interface DropPosition {
  x: number
  y: number
}

export interface FileDropHandlers {
  // The files' pointer moved to `position` (page pixels); `paths` on the first move only.
  over(position: DropPosition | undefined, paths?: string[]): void
  leave(): void
  drop(paths: string[], position: DropPosition | undefined): void
}

function positionOf(p: NativeDrag | null | undefined): DropPosition | undefined {
  const x = p?.position?.x
  const y = p?.position?.y
  return typeof x === 'number' && typeof y === 'number' ? { x, y } : undefined
}

function pathsOf(p: NativeDrag | null | undefined): string[] {
  return Array.isArray(p?.paths) ? p.paths.filter((x): x is string => typeof x === 'string') : []
}

// The native drag events of files dragged onto the window.
export function listenFileDrops(h: FileDropHandlers): UnlistenFn {
  const stops = [
    onEvent(Event.DragEnter, (p) => h.over(positionOf(p), pathsOf(p))),
    onEvent(Event.DragOver, (p) => h.over(positionOf(p))),
    onEvent(Event.DragLeave, () => h.leave()),
    onEvent(Event.DragDrop, (p) => h.drop(pathsOf(p), positionOf(p))),
  ]
  return () => stops.forEach((stop) => stop())
}

export function isInside(el: Element | null | undefined, p: DropPosition | undefined): boolean {
  if (!el || !p) return false
  const r = el.getBoundingClientRect()
  return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom
}

// Each path once, and only those of videos.
export function videoPaths(paths: string[]): string[] {
  return [...new Set(paths)].filter(hasVideoExtension)
}

function fileUriToPath(uri: string): string | undefined {
  try {
    const u = new URL(uri)
    if (u.protocol !== 'file:' || (u.host !== '' && u.host !== 'localhost')) return undefined
    return decodeURIComponent(u.pathname)
  } catch {
    return undefined
  }
}

export function droppedPaths(data: DataTransfer | null): string[] {
  if (!data) return []
  const found: string[] = []
  const uriList = data.getData('text/uri-list') ?? ''
  for (const line of uriList.split(/\r?\n/)) {
    const entry = line.trim()
    if (entry === '' || entry.startsWith('#')) continue
    const p = fileUriToPath(entry)
    if (p !== undefined) found.push(p)
  }
  // Some web views put the full path on the File object itself.
  for (const file of Array.from(data.files ?? [])) {
    const p = (file as File & { path?: unknown }).path
    if (typeof p === 'string' && p !== '') found.push(p)
  }
  return videoPaths(found)
}

// Whether a drag over the list should be offered as a copy.
export function offersVideo(data: DataTransfer | null): boolean {
  if (!data) return false
  return Array.from(data.items ?? []).some(
    (item) => item.kind === 'file' && (DRAG_MEDIA_TYPES as readonly string[]).includes(item.type),
  )
}

export function carriesFiles(data: DataTransfer | null): boolean {
  return !!data && Array.from(data.types ?? []).includes('Files')
}
