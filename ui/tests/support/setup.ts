// Teardown shared by every test file. Hooks after a test run in reverse order, so the
// wrappers are unmounted first, while the test's fake native side and spies still stand.
import { afterEach, vi } from 'vitest'
import { enableAutoUnmount } from '@vue/test-utils'

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
  delete window.__KESTRUNE_IPC__
})
enableAutoUnmount(afterEach)
