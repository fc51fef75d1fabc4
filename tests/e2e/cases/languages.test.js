// The start script holds English alone; other languages are fetched from the embedded page
// when chosen, in the real web view.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { startApp, waitFor, waitForPage, waitForVisible } from '../lib/harness.js'

const text = async (app, id) =>
  (await app.page((sel) => document.querySelector(sel)?.textContent.trim() ?? '', `[data-testid="${id}"]`)).value

describe('languages', () => {
  let app
  before(async () => {
    app = await startApp()
    await waitForPage(app)
    await waitForVisible(app)
  })
  after(async () => app && (await app.stop()))

  it('a language picked in the menu replaces every text once its texts are fetched', async () => {
    await waitFor(async () => (await text(app, 'status-text')) === 'Ready', { what: 'the English status text' })
    await app.browser.$('[data-testid="language-button"]').click()
    await app.browser.$('[data-testid="language-menu"] button[data-code="de"]').click()
    await waitFor(async () => (await text(app, 'status-text')) === 'Bereit', { what: 'the German status text' })
    assert.equal(await text(app, 'language-code'), 'DE')
    assert.equal(await app.browser.$('[data-testid="language-button"]').getAttribute('title'), 'Sprache')
  })

  it('a stored language is in place for the first paint after a reload', async () => {
    // Stored by the pick above: the page fetches it before mounting, so the first text seen is German.
    await app.browser.refresh()
    await waitForPage(app)
    await waitFor(async () => (await text(app, 'status-text')) !== '', { what: 'the status bar' })
    assert.equal(await text(app, 'status-text'), 'Bereit')
    assert.equal(await text(app, 'language-code'), 'DE')
  })
})
