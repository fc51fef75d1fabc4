// Message catalogues: one JSON file per language and screen area (src/i18n/<area>/<code>.json),
// merged per language at build time, so each area keeps its texts beside the others'.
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

const files = import.meta.glob<Catalogue>('./*/*.json', { eager: true, import: 'default' })

// Every area's texts of one language, merged into one flat catalogue.
export function catalogues(): Record<string, Catalogue> {
  const out: Record<string, Catalogue> = {}
  for (const [file, texts] of Object.entries(files)) {
    const code = file.slice(file.lastIndexOf('/') + 1, -'.json'.length)
    out[code] = { ...(out[code] ?? {}), ...texts }
  }
  return out
}

export const i18n = createI18n({
  legacy: false,
  locale: 'en',
  fallbackLocale: 'en',
  messages: catalogues(),
  missingWarn: false,
  fallbackWarn: false,
})
