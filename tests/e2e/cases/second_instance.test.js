import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { binary, run, startApp, waitFor, waitForPage, waitForVisible } from '../lib/harness.js'

describe('a second launch', () => {
  let app
  before(async () => {
    app = await startApp()
    await waitForPage(app)
    await waitForVisible(app)
  })
  after(async () => app && (await app.stop()))

  it('hands over to the running instance, which shows and focuses its window', async () => {
    assert.deepEqual(await app.invoke('plugin:window|hide'), { ok: true, value: null })
    assert.deepEqual(await app.invoke('plugin:window|is_visible'), { ok: true, value: false })
    const second = await run(binary, ['--some-arg'], { env: app.env })
    assert.equal(second.code, 0, second.err)
    await waitFor(async () => (await app.invoke('plugin:window|is_visible')).value, { what: 'window shown again' })
    await waitFor(async () => (await app.invoke('plugin:window|is_focused')).value, { what: 'window focused' })
    assert.equal((await app.browser.getWindowHandles()).length, 1)
    // The second process ran no setup of its own.
    const log = await app.log()
    assert.equal(log.split('\n').filter((l) => l.includes('] work_dir: ')).length, 1)
  })

  it('is a separate instance with another data folder', async () => {
    // Another data folder has no instance running: the program starts (and is ended here).
    const other = await run('timeout', ['3', binary], { env: { ...app.env, XDG_DATA_HOME: app.dataHome + '/other' } })
    assert.equal(other.code, 124, 'it kept running until timeout ended it')
  })
})
