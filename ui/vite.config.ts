/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { CATALOGUE_FILE, compiledCatalogues } from './catalogues.ts'
import { ANALYTICS_ENV, analyticsTags } from './analytics.ts'

// Node 20 lacks Map.groupBy, which the test reporter needs to print a failure.
const mapWithGroupBy = Map as unknown as { groupBy?: unknown }
if (typeof mapWithGroupBy.groupBy !== 'function') {
  mapWithGroupBy.groupBy = <T, K>(items: Iterable<T>, key: (item: T, index: number) => K) => {
    const groups = new Map<K, T[]>()
    let i = 0
    for (const item of items) {
      const k = key(item, i++)
      const list = groups.get(k)
      if (list) list.push(item)
      else groups.set(k, [item])
    }
    return groups
  }
}

// vue-i18n reaches `getCurrentInstance` through `import * as Vue`, which keeps every export of
// Vue in the page's script (transitions, hydration, custom elements…). It is the one name it
// looks up that way, so it is imported by name instead. The pinned version is checked: a
// different text fails the build rather than leaving the namespace in.
const vueI18nNamedImport = {
  name: 'vue-i18n-named-import',
  enforce: 'pre' as const,
  transform(code: string, id: string) {
    if (!/\/vue-i18n\/dist\/vue-i18n\.runtime\.mjs$/.test(id)) return null
    const namespace = "import * as Vue from 'vue';"
    const lookup = /function getCurrentInstance\(\) \{[^}]*\{[^}]*\}[^}]*\{[^}]*\}\s*\}/
    const out = code.includes(namespace)
      ? code
          .replace(namespace, "import { getCurrentInstance as vueCurrentInstance } from 'vue';")
          .replace(lookup, 'function getCurrentInstance() {\n    return vueCurrentInstance();\n}')
      : code
    if (out === code || /\bVue\s*[.[]/.test(out))
      throw new Error('vue-i18n-named-import: vue-i18n changed; look at how it reaches Vue now')
    return { code: out, map: null }
  },
}

export default defineConfig(({ command }) => ({
  plugins: [
    vue(),
    tailwindcss(),
    // The tests read the catalogues as the plain texts they are.
    ...(command === 'build' ? [compiledCatalogues(), vueI18nNamedImport] : []),
    { name: 'analytics-tag', transformIndexHtml: () => analyticsTags(process.env[ANALYTICS_ENV]) },
  ],
  // The page's script leaves out what it does not use: Vue's Options API (every component is
  // written with <script setup>; the tests keep it, their mounting helpers use it), vue-i18n's
  // legacy interface, global components and message compiler (see compiledCatalogues).
  define:
    command === 'build'
      ? {
          __VUE_OPTIONS_API__: 'false',
          __VUE_I18N_LEGACY_API__: 'false',
          __VUE_I18N_FULL_INSTALL__: 'false',
          __VUE_I18N_PROD_DEVTOOLS__: 'false',
          __INTLIFY_DROP_MESSAGE_COMPILER__: 'true',
          __INTLIFY_JIT_COMPILATION__: 'true',
        }
      : {},
  resolve:
    command === 'build' ? { alias: [{ find: /^vue-i18n$/, replacement: 'vue-i18n/dist/vue-i18n.runtime.mjs' }] } : {},
  // The page is served from kestrune://app/, so every address stays relative.
  base: './',
  build: {
    target: 'safari16',
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        // One chunk per language (its areas' files together); English stays in the main script.
        codeSplitting: {
          groups: [
            {
              debugName: 'languages',
              name: (id: string) => {
                const m = CATALOGUE_FILE.exec(id)
                return m && m[1] !== 'en' ? `i18n-${m[1]}` : null
              },
            },
          ],
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
    setupFiles: ['tests/support/setup.ts'],
  },
}))
