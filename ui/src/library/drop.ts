// Full paths of files dropped on the page. WebKit hands the page File objects without a
// path, but a drop from a file manager also carries their file:// addresses as text/uri-list.
import { DRAG_MEDIA_TYPES, hasVideoExtension } from './format'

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
  return [...new Set(found)].filter(hasVideoExtension)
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
