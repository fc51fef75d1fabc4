import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { startApp, waitFor, waitForPage } from '../lib/harness.js'

describe('the show watchdog', () => {
  let app
  before(async () => {
    app = await startApp({ env: { KESTRUNE_TEST_SKIP_SHOW: '1', KESTRUNE_SHOW_WATCHDOG_MS: '15000' } })
    await waitForPage(app)
  })
  after(async () => app && (await app.stop()))

  it('shows a window that the page never showed, and says so', async () => {
    const early = await app.invoke('plugin:window|is_visible')
    assert.deepEqual(early, { ok: true, value: false })
    assert.equal(Date.now() - app.startedAt < 15000, true, 'checked before the watchdog fired')
    await waitFor(async () => (await app.invoke('plugin:window|is_visible')).value, { timeoutMs: 30000, what: 'watchdog show' })
    const log = await app.log()
    assert.match(log, /\] WARN \[main_window\.cpp:\d+\] Frontend did not show the main window within 15s; showing it\n/)
    assert.equal(log.split('Frontend did not show').length, 2, 'exactly one warn line')
  })
})
