// Teardown shared by every test file. Hooks after a test run in reverse order, so the
// wrappers are unmounted first, while the test's fake native side and spies still stand.
import { afterEach, beforeAll, vi } from 'vitest'
import { enableAutoUnmount } from '@vue/test-utils'
import { LANGUAGES, loadCatalogue } from '../../src/i18n'

// The page fetches a language's texts when it is chosen; tests switch languages at once.
beforeAll(async () => {
  for (const { code } of LANGUAGES) await loadCatalogue(code)
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
  delete window.__KESTRUNE_IPC__
})
enableAutoUnmount(afterEach)
