import { beforeAll, describe, expect, it, vi } from 'vitest'
import { catalogues, LANGUAGES } from '../src/i18n'

describe('catalogues', () => {
  let all: Record<string, Record<string, string>> = {}
  let english: string[] = []
  beforeAll(async () => {
    all = await catalogues()
    english = Object.keys(all.en ?? {}).sort()
  })

  it('holds all 21 languages, English with its own texts', () => {
    expect(Object.keys(all).sort()).toEqual([
      'ar',
      'de',
      'en',
      'es',
      'fr',
      'he',
      'hi',
      'id',
      'it',
      'ja',
      'ko',
      'nl',
      'pl',
      'pt',
      'ru',
      'sv',
      'th',
      'tr',
      'uk',
      'vi',
      'zh-CN',
    ])
    expect(all.en.siteName).toBe('Kestrune')
    expect(all.en.ready).toBe('Ready')
  })

  it('every language holds exactly the English keys, each with a text', () => {
    for (const { code } of LANGUAGES) {
      if (code === 'en') continue
      const texts = all[code] ?? {}
      const missing = english.filter((k) => !(k in texts))
      const extra = Object.keys(texts).filter((k) => !english.includes(k))
      expect({ code, missing, extra }).toEqual({ code, missing: [], extra: [] })
      for (const k of english) expect(typeof texts[k] === 'string' && texts[k] !== '', `${code}.${k}`).toBe(true)
    }
  })

  it('translations keep the placeholders of the English text', () => {
    const names = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
    for (const { code } of LANGUAGES)
      for (const k of english) {
        const text = all[code]?.[k]
        if (text !== undefined) expect(names(text), `${code}.${k}`).toEqual(names(all.en[k]))
      }
  })

  it('a key that several areas define has one text per language', () => {
    const files = import.meta.glob<Record<string, string>>('../src/i18n/*/*.json', { eager: true, import: 'default' })
    const seen = new Map<string, { file: string; text: string }>()
    for (const [file, texts] of Object.entries(files)) {
      const code = file.slice(file.lastIndexOf('/') + 1)
      for (const [key, text] of Object.entries(texts)) {
        const first = seen.get(`${code}:${key}`)
        if (first) expect(text, `${key} in ${file} and ${first.file}`).toBe(first.text)
        else seen.set(`${code}:${key}`, { file, text })
      }
    }
  })

  it('no catalogue file belongs to an unknown language', () => {
    const codes: string[] = LANGUAGES.map((l) => l.code)
    for (const code of Object.keys(all)) expect(codes).toContain(code)
  })
})

// The page starts with English alone and fetches a language's texts when it is chosen.
describe('loading a language', () => {
  it('shows English until the chosen catalogue has arrived, then its texts', async () => {
    vi.resetModules()
    const fresh = await import('../src/i18n')
    const { t, locale, availableLocales } = fresh.i18n.global
    expect(availableLocales).toEqual(['en'])
    locale.value = 'fr'
    expect(t('ready')).toBe('Ready')
    await vi.waitFor(() => expect(t('ready')).toBe('Prêt'))
    expect(t('language')).toBe('Langue')
    // An explicit load of a language already there, or of one that has none, changes nothing.
    await fresh.loadCatalogue('fr')
    await fresh.loadCatalogue('xx')
    locale.value = 'xx'
    expect(t('ready')).toBe('Ready')
    expect([...fresh.i18n.global.availableLocales].sort()).toEqual(['en', 'fr'])
  })
})
