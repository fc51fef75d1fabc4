// The page's catalogues as compiled messages: each text of src/i18n/<area>/<code>.json is
// parsed at build time into the message form vue-i18n runs, so the page carries no message
// compiler and compiles no text while it mounts. A text the compiler refuses fails the build.
import { readFileSync } from 'node:fs'
import { baseCompile } from '@intlify/message-compiler'
import type { Plugin } from 'vite'

export const CATALOGUE_FILE = /\/src\/i18n\/[^/]+\/([^/]+)\.json$/

export function compileCatalogue(file: string, json: string): Record<string, unknown> {
  const texts = JSON.parse(json) as Record<string, unknown>
  const out: Record<string, unknown> = {}
  for (const [key, text] of Object.entries(texts)) {
    if (typeof text !== 'string') throw new Error(`${file}: "${key}" is not a text`)
    const errors: string[] = []
    const { ast } = baseCompile(text, {
      jit: true,
      minify: true,
      location: false,
      onError: (e) => errors.push(e.message),
    })
    if (errors.length > 0) throw new Error(`${file}: "${key}": ${errors.join('; ')}`)
    out[key] = ast
  }
  return out
}

// Runs after Vite's own JSON step and replaces its module with the compiled one (read from
// the file itself, so that nothing depends on how that step writes its output).
export function compiledCatalogues(): Plugin {
  return {
    name: 'compiled-catalogues',
    enforce: 'post',
    transform(_code, id) {
      if (!CATALOGUE_FILE.test(id)) return null
      const compiled = compileCatalogue(id, readFileSync(id, 'utf8'))
      return { code: `export default ${JSON.stringify(compiled)}`, map: null }
    },
  }
}
