import assert from 'node:assert/strict'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { startApp, waitFor, waitForPage, waitForVisible } from '../lib/harness.js'

describe('window geometry', () => {
  let app
  before(async () => {
    app = await startApp({
      prepare: async (workDir) => {
        await mkdir(path.join(workDir, 'data'), { recursive: true })
        const saved = { main: { width: 1100, height: 700, x: 30, y: 40, maximized: false, fullscreen: false } }
        await writeFile(path.join(workDir, 'data', 'window-state.json'), JSON.stringify(saved))
      },
    })
    await waitForPage(app)
    await waitForVisible(app)
  })
  after(async () => app && (await app.stop()))

  it('restores the saved size over the defined one', async () => {
    const size = await app.page(() => ({ w: window.innerWidth, h: window.innerHeight }))
    assert.deepEqual(size, { ok: true, value: { w: 1100, h: 700 } })
    assert.deepEqual(await app.invoke('plugin:window|is_maximized'), { ok: true, value: false })
  })

  it('saves a change of size', async () => {
    const file = path.join(app.workDir, 'data', 'window-state.json')
    // Through the automation (there is no window manager under Xvfb to resize it).
    await app.browser.setWindowSize(1200, 760)
    const state = await waitFor(async () => {
      const s = JSON.parse(await readFile(file, 'utf8'))
      return s.main.width === 1200 && s
    }, { what: 'new size saved' })
    assert.equal(state.main.height, 760)
    assert.equal(state.main.maximized, false)
    assert.equal('visible' in state.main || 'decorations' in state.main, false)
  })
})
