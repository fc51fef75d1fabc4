// The option groups as the page stores and sends them: defaults, storage, range coupling
// and the display fallbacks of the panels.

export type Group = Record<string, unknown>

export const GROUP_KEYS = [
  'videoEffectsOptions',
  'videoSpeedOptions',
  'randomScalingOptions',
  'videoConcatOptions',
  'audioOptions',
  'watermarkOptions',
  'scrollingTextOptions',
  'metadataOptions',
  'outputOptions',
] as const
export type GroupKey = (typeof GROUP_KEYS)[number]

export const METADATA_FIELDS = [
  'title',
  'artist',
  'album',
  'date',
  'comment',
  'genre',
  'copyright',
  'language',
] as const

export interface CustomField {
  key: string
  value: string
}

// Fresh objects every call: a caller may keep and change what it gets.
export function defaultGroup(key: GroupKey): Group {
  switch (key) {
    case 'videoEffectsOptions':
      return {
        videoFadeEffect: false,
        fadeInDurationMin: 1,
        fadeInDurationMax: 2,
        fadeOutDurationMin: 1,
        fadeOutDurationMax: 2,
      }
    case 'videoSpeedOptions':
      return { adjustSpeed: false, speedMin: 0.8, speedMax: 1.2 }
    case 'randomScalingOptions':
      return {
        enableRandomScaling: false,
        segmentCount: 5,
        scaleMin: 1,
        scaleMax: 1.3,
        segmentDurationMin: 1,
        segmentDurationMax: 3,
      }
    case 'videoConcatOptions':
      return { enableConcat: false, concatMode: 'horizontal', concatVideoPath: '' }
    case 'audioOptions':
      return {
        adjustVolume: false,
        volumeLevelMin: 80,
        volumeLevelMax: 120,
        addBackgroundMusic: false,
        musicFile: '',
        backgroundMusicVolumeMin: 20,
        backgroundMusicVolumeMax: 40,
      }
    case 'watermarkOptions':
      return {
        mediaWatermark: false,
        watermarkFile: '',
        watermarkPosition: 'bottom-right',
        customX: 90,
        customY: 90,
        watermarkOpacity: 0.8,
        watermarkSize: 15,
      }
    case 'scrollingTextOptions':
      // The three background fields join with the panel's first change.
      return {
        enable: false,
        text: '',
        fontColor: '#A3FF7F',
        fontSize: 36,
        scrolling: false,
        scrollSpeedMin: 10,
        scrollSpeedMax: 20,
        scrollDirection: 'right',
      }
    case 'metadataOptions':
      return { metadataMode: 'remove', customMetadata: {}, customFields: [] }
    case 'outputOptions':
      return { outputCount: 1, concurrency: 2, encoder: 'auto', outputDirectory: '' }
  }
}

// Every group at its defaults.
export function defaultGroups(): Record<GroupKey, Group> {
  return Object.fromEntries(GROUP_KEYS.map((k) => [k, defaultGroup(k)])) as Record<GroupKey, Group>
}

export function isPlainObject(v: unknown): v is Group {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

// The stored group, or the default one. The output group lays stored keys over its
// defaults; the others are taken whole. Unreadable JSON counts as nothing stored.
export function loadGroup(key: GroupKey, storage: Storage = localStorage): Group {
  let raw: string | null = null
  try {
    raw = storage.getItem(key)
  } catch (e) {
    console.warn(`Failed to read ${key}:`, e)
  }
  if (raw === null) return defaultGroup(key)
  let stored: unknown
  try {
    stored = JSON.parse(raw)
  } catch {
    console.warn(`Ignoring stored ${key}: not valid JSON`)
    return defaultGroup(key)
  }
  if (!isPlainObject(stored)) {
    console.warn(`Ignoring stored ${key}: not an object`)
    return defaultGroup(key)
  }
  return key === 'outputOptions' ? { ...defaultGroup(key), ...stored } : stored
}

export function loadGroups(storage: Storage = localStorage): Record<GroupKey, Group> {
  return Object.fromEntries(GROUP_KEYS.map((k) => [k, loadGroup(k, storage)])) as Record<GroupKey, Group>
}

export function saveGroup(key: GroupKey, group: Group, storage: Storage = localStorage): void {
  try {
    storage.setItem(key, JSON.stringify(group))
  } catch (e) {
    console.error(`Failed to save ${key}:`, e)
  }
}

// A moved range end drags the other one along so that min never exceeds max.
export function coupleRange(group: Group, minKey: string, maxKey: string, moved: 'min' | 'max'): Group {
  const out = { ...group }
  const min = Number(out[minKey])
  const max = Number(out[maxKey])
  if (moved === 'min' && min > max) out[maxKey] = out[minKey]
  if (moved === 'max' && max < min) out[minKey] = out[maxKey]
  return out
}

// "falls back": a missing, 0, false or empty value shows the default.
export function fallsBack<T>(value: unknown, def: T): T {
  if (value === undefined || value === null || value === 0 || value === false || value === '') return def
  return value as T
}

// "if missing": only an absent value shows the default.
export function ifMissing<T>(value: unknown, def: T): T {
  return value === undefined ? def : (value as T)
}

// What a panel shows of its stored group: every default key falls back, except those named
// in onlyIfMissing, which take the default only when absent. Stored keys keep their place;
// missing ones follow in the default's order.
export function shownGroup(key: GroupKey, group: Group, onlyIfMissing: readonly string[] = []): Group {
  const shown: Group = { ...group }
  for (const [k, def] of Object.entries(defaultGroup(key)))
    shown[k] = onlyIfMissing.includes(k) ? ifMissing(group[k], def) : fallsBack(group[k], def)
  return shown
}

export function shortenPath(p: string, limit: number, tail: number): string {
  if (p.length <= limit) return p
  return `${p.slice(0, 20)}...${p.slice(p.length - tail)}`
}
export const shortOutputPath = (p: string) => shortenPath(p, 40, 20)
export const shortFolderPath = (p: string) => shortenPath(p, 30, 10)

const ENCODER_LABELS: Record<string, string> = {
  h264_nvenc: 'NVIDIA NVENC',
  h264_qsv: 'Intel Quick Sync',
  h264_amf: 'AMD AMF',
  h264_videotoolbox: 'Apple VideoToolbox',
}
export const encoderLabel = (name: string) => ENCODER_LABELS[name] ?? name

// The most jobs a batch runs at once.
export const MAX_PARALLEL = 8

// The parallel-jobs box when it is left: rounded, 1 for what is not a number, 1 to MAX_PARALLEL.
export function normalizeConcurrency(v: unknown): number {
  const n = Math.round(Number(v))
  if (Number.isNaN(n)) return 1
  return Math.min(MAX_PARALLEL, Math.max(1, n))
}

// Custom metadata from the probe's tags: the first non-empty tag of each field wins.
const TAG_SOURCES: Record<(typeof METADATA_FIELDS)[number], string[]> = {
  title: ['title'],
  artist: ['artist', 'author', 'composer'],
  album: ['album'],
  date: ['date', 'creation_time'],
  comment: ['comment'],
  genre: ['genre'],
  copyright: ['copyright'],
  language: ['language'],
}

export function localDate(value: string): string {
  if (!value.includes('T') && !value.includes(':')) return value
  try {
    const d = new Date(value)
    if (Number.isNaN(d.getTime())) return value
    return d.toLocaleDateString()
  } catch (e) {
    console.error('Failed to convert the date:', e)
    return value
  }
}

export function metadataFromTags(
  tags: Record<string, unknown> | undefined,
  current: Record<string, string>,
): Record<string, string> {
  const out = { ...current }
  if (!tags) return out
  for (const field of METADATA_FIELDS) {
    for (const tag of TAG_SOURCES[field]) {
      const v = tags[tag]
      if (v === undefined || v === null || v === '') continue
      const text = String(v)
      out[field] = field === 'date' ? localDate(text) : text
      break
    }
  }
  return out
}
