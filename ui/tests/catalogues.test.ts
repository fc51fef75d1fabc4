// The page runs the catalogues compiled at build time; the tests read the plain texts. Both
// must say the same in every language.
import { readdirSync, readFileSync } from 'node:fs'
import path from 'node:path'
import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import { compileCatalogue } from '../catalogues'

const root = path.join(__dirname, '../src/i18n')
const files = readdirSync(root, { withFileTypes: true })
  .filter((d) => d.isDirectory())
  .flatMap((d) => readdirSync(path.join(root, d.name)).map((f) => path.join(root, d.name, f)))

// A value for each placeholder of the text, that shows in the result.
const params = (text: string) => Object.fromEntries([...text.matchAll(/\{(\w+)\}/g)].map((m) => [m[1], `<${m[1]}>`]))

function translator(messages: Record<string, unknown>) {
  // Typed loosely: vue-i18n's own types recurse too deep for a catalogue of unknown shape.
  const create = createI18n as unknown as (options: object) => { global: { t: (key: string, named: object) => string } }
  const { t } = create({
    legacy: false,
    locale: 'x',
    messages: { x: messages },
    missingWarn: false,
    fallbackWarn: false,
  }).global
  return (key: string, text: string) => t(key, params(text))
}

describe('compiled catalogues', () => {
  it('say what the plain texts say, placeholders filled, in every file', () => {
    expect(files.length).toBeGreaterThanOrEqual(21 * 5)
    for (const file of files) {
      const json = readFileSync(file, 'utf8')
      const plain = JSON.parse(json) as Record<string, string>
      const fromText = translator(plain)
      const fromCompiled = translator(compileCatalogue(file, json))
      for (const [key, text] of Object.entries(plain)) {
        const shown = fromText(key, text)
        expect(fromCompiled(key, text), `${file}: ${key}`).toBe(shown)
        for (const name of Object.keys(params(text))) expect(shown, `${file}: ${key}`).toContain(`<${name}>`)
      }
    }
    // Every text of every language, twice: past the default 5 s on a loaded machine.
  }, 60_000)

  it('fill a placeholder and keep literal text around it', () => {
    const text = 'Generating videos {done}/{total}'
    const t = translator(compileCatalogue('x.json', JSON.stringify({ progress: text })))
    expect(t('progress', text)).toBe('Generating videos <done>/<total>')
  })

  it('refuse a text the message compiler cannot read, naming the file and the key', () => {
    expect(() => compileCatalogue('de.json', JSON.stringify({ broken: 'Datei {name' }))).toThrow(
      /^de\.json: "broken": /,
    )
    expect(() => compileCatalogue('de.json', JSON.stringify({ count: 3 }))).toThrow('de.json: "count" is not a text')
  })
})
