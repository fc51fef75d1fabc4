// Message catalogues: one JSON file per language and screen area (src/i18n/<area>/<code>.json),
// merged per language, so each area keeps its texts beside the others'. English is part of the
// page's script (the start language and the fallback); every other language is a chunk of its
// own, fetched when it is first chosen, so the start loads only what it shows.
import { watch } from 'vue'
import { createI18n } from 'vue-i18n'

export const LANGUAGES = [
  { code: 'en', name: 'English' },
  { code: 'zh-CN', name: '简体中文' },
  { code: 'ru', name: 'Русский' },
  { code: 'ar', name: 'العربية' },
  { code: 'de', name: 'Deutsch' },
  { code: 'es', name: 'Español' },
  { code: 'fr', name: 'Français' },
  { code: 'he', name: 'עברית' },
  { code: 'hi', name: 'हिन्दी' },
  { code: 'id', name: 'Bahasa Indonesia' },
  { code: 'it', name: 'Italiano' },
  { code: 'ja', name: '日本語' },
  { code: 'ko', name: '한국어' },
  { code: 'nl', name: 'Nederlands' },
  { code: 'pl', name: 'Polski' },
  { code: 'pt', name: 'Português' },
  { code: 'sv', name: 'Svenska' },
  { code: 'th', name: 'ไทย' },
  { code: 'tr', name: 'Türkçe' },
  { code: 'uk', name: 'Українська' },
  { code: 'vi', name: 'Tiếng Việt' },
] as const

export type Catalogue = Record<string, string>

const englishFiles = import.meta.glob<Catalogue>('./*/en.json', { eager: true, import: 'default' })
const otherFiles = import.meta.glob<Catalogue>(['./*/*.json', '!./*/en.json'], { import: 'default' })

const codeOf = (file: string) => file.slice(file.lastIndexOf('/') + 1, -'.json'.length)

const english: Catalogue = Object.assign({}, ...Object.values(englishFiles))

// The files of each language but English, by code.
const loaders = new Map<string, Array<() => Promise<Catalogue>>>()
for (const [file, load] of Object.entries(otherFiles)) {
  const code = codeOf(file)
  loaders.set(code, [...(loaders.get(code) ?? []), load])
}

// Every area's texts of one language, merged into one flat catalogue; undefined for a code
// that has no catalogue.
export async function readCatalogue(code: string): Promise<Catalogue | undefined> {
  if (code === 'en') return { ...english }
  const files = loaders.get(code)
  if (!files) return undefined
  return Object.assign({}, ...(await Promise.all(files.map((load) => load()))))
}

// Every catalogue, by code.
export async function catalogues(): Promise<Record<string, Catalogue>> {
  const out: Record<string, Catalogue> = { en: { ...english } }
  for (const code of loaders.keys()) out[code] = (await readCatalogue(code)) ?? {}
  return out
}

export const i18n = createI18n({
  legacy: false,
  locale: 'en',
  fallbackLocale: 'en',
  // Keyed by any code: the other languages join as they are loaded.
  messages: { en: english } as Record<string, Catalogue>,
  missingWarn: false,
  fallbackWarn: false,
})

const loading = new Map<string, Promise<void>>()

// Makes the catalogue of `code` available; a code without one, or one already there, costs
// nothing. Until it arrives the texts show in English (the fallback).
export function loadCatalogue(code: string): Promise<void> {
  let p = loading.get(code)
  if (!p) {
    p = (async () => {
      if (code === 'en' || !loaders.has(code)) return
      const texts = await readCatalogue(code)
      if (texts) i18n.global.setLocaleMessage(code, texts)
    })().catch((e) => {
      loading.delete(code) // a later choice of the language tries again
      console.error(`Failed to load the ${code} texts:`, e)
    })
    loading.set(code, p)
  }
  return p
}

// The language kept in local storage ('en' when none is, or storage cannot be read).
export function storedLocale(): string {
  try {
    return localStorage.getItem('locale') ?? 'en'
  } catch {
    return 'en'
  }
}

// Whichever way the language is switched, its catalogue follows.
watch(
  () => i18n.global.locale.value,
  (code) => void loadCatalogue(code),
)
