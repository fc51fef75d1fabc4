// Shared setup of the screen tests: the library on a native side with a file system, and
// mounting with the catalogues (what is mounted is taken down by the shared teardown).
import { beforeEach, vi, type MockInstance } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import type { Component } from 'vue'
import { i18n } from '../../src/i18n'
import { fakeNative, memoryFs, settle } from './native'

export const MEDIA_BASE = 'http://127.0.0.1:4000/s'

// Dialogs answer "nothing chosen" to an open and "yes" to a question until a test says otherwise.
export function libraryNative() {
  const n = fakeNative({ config: { mediaBase: MEDIA_BASE } })
  const fs = memoryFs(n)
  n.on('plugin:dialog|open', null)
  n.on('plugin:dialog|message', true)
  return { n, fs }
}

// Console errors are caught, since the screens report failures there and tests check them.
export function screenMounter() {
  let errors: MockInstance<typeof console.error>
  beforeEach(() => {
    errors = vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  // Without settling, for a test that acts while the screen is still starting.
  const mountNow = (component: Component): VueWrapper => mount(component, { global: { plugins: [i18n] } })
  return {
    mountNow,
    async mount(component: Component): Promise<VueWrapper> {
      const w = mountNow(component)
      await settle()
      return w
    },
    errors: () => errors,
  }
}
