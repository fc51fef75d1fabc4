// Names and numbers as the library and the player show them.

// Emoji and pictograph blocks: FFmpeg filters and some file systems trip over them.
const PICTOGRAPHS =
  /[\u{1F600}-\u{1F64F}\u{1F300}-\u{1F5FF}\u{1F680}-\u{1F6FF}\u{1F900}-\u{1F9FF}\u{2600}-\u{26FF}\u{2700}-\u{27BF}]/gu

const MAX_NAME = 50
const KEEP = 25

const isHigh = (u: number) => u >= 0xd800 && u <= 0xdbff
const isLow = (u: number) => u >= 0xdc00 && u <= 0xdfff

// The name a library file is kept under: no spaces, no pictographs, at most 50 UTF-16
// units (longer names keep their first and last 25, the extension with them). A cut never
// splits a surrogate pair: the half-character is dropped instead.
export function cleanName(name: string): string {
  const cleaned = name.replace(/ /g, '_').replace(PICTOGRAPHS, '')
  if (cleaned.length <= MAX_NAME) return cleaned
  let head = cleaned.slice(0, KEEP)
  if (isHigh(head.charCodeAt(head.length - 1))) head = head.slice(0, -1)
  let tail = cleaned.slice(-KEEP)
  if (isLow(tail.charCodeAt(0))) tail = tail.slice(1)
  return `${head}...${tail}`
}

function positive(value: unknown): number | undefined {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN
  return Number.isFinite(n) && n > 0 ? n : undefined
}

const two = (n: number) => String(n).padStart(2, '0')

// HH:MM:SS as a clock time from midnight (a 25-hour file shows 01:..); empty when unknown.
export function formatDuration(seconds: unknown): string {
  const s = positive(seconds)
  if (s === undefined) return ''
  const whole = Math.floor(s)
  return `${two(Math.floor(whole / 3600) % 24)}:${two(Math.floor(whole / 60) % 60)}:${two(whole % 60)}`
}

export function formatSize(bytes: unknown): string {
  const b = positive(bytes)
  if (b === undefined) return ''
  return `${(b / 1024 / 1024).toFixed(2)}MB`
}

// MM:SS of the player's position; whole hours are left out.
export function formatPlayerTime(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0
  return `${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`
}

export const VIDEO_EXTENSIONS = ['mp4', 'mkv', 'webm', 'avi', 'mov', 'flv'] as const
export const DRAG_MEDIA_TYPES = ['video/mp4', 'video/webm', 'video/avi', 'video/mov', 'video/mkv'] as const

export function hasVideoExtension(path: string): boolean {
  const dot = path.lastIndexOf('.')
  if (dot < 0) return false
  return (VIDEO_EXTENSIONS as readonly string[]).includes(path.slice(dot + 1).toLowerCase())
}
