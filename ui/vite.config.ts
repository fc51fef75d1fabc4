/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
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

export default defineConfig({
  plugins: [
    vue(),
    tailwindcss(),
    { name: 'analytics-tag', transformIndexHtml: () => analyticsTags(process.env[ANALYTICS_ENV]) },
  ],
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
                const m = /\/src\/i18n\/[^/]+\/([^/]+)\.json$/.exec(id)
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
})
