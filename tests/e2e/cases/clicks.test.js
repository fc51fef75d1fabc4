// The page's controls pressed the way a person presses them: WebDriver element clicks fail
// with "element click intercepted" when anything, visible or not, lies over the target; the
// real pointer (xdotool) for pressing and dragging.
import assert from 'node:assert/strict'
import { chmod, mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { linkSystemFfmpeg, startApp, waitFor, waitForPage, xdotool } from '../lib/harness.js'
import { click, currentLanguage, focusProgram, putVideos, resizeTo, settledRect, startAtSize, waitShown } from '../lib/ui.js'

const TABS = ['effects', 'speed', 'randomScaling', 'concat', 'audio', 'watermark', 'scrollingText', 'metadata', 'output']

// Every job fails at once: the encoder is a script that gives up.
async function failingFfmpeg(workDir) {
  await linkSystemFfmpeg(workDir, ['ffprobe'])
  const ffmpeg = path.join(workDir, 'ffmpeg', 'bin', 'ffmpeg')
  await writeFile(ffmpeg, '#!/bin/sh\necho "Conversion failed!" >&2\nexit 1\n')
  await chmod(ffmpeg, 0o755)
}

describe('real clicks', () => {
  let app
  before(async () => {
    app = await startApp({
      prepare: async (workDir) => {
        await startAtSize(workDir, 1024, 768)
        await putVideos(workDir, ['first.mp4', 'second.mp4'])
        await failingFfmpeg(workDir)
      },
    })
    await waitForPage(app)
    await focusProgram(app)
    await waitFor(async () => (await app.browser.$$('[data-test=video-row]')).length === 2, { what: 'two videos', timeoutMs: 20000 })
    await click(app, '[data-test=video-row] [data-test=select]')
    await waitShown(app, '[data-testid="tab-effects"]')
  })
  after(async () => app && (await app.stop()))

  const shownPanels = () =>
    app.browser.execute(() =>
      [...document.querySelectorAll('[data-testid^="panel-"]')].filter((p) => p.checkVisibility()).map((p) => p.dataset.testid),
    )
  const menuShown = (id) => app.browser.execute((i) => document.querySelector(`[data-testid="${i}"]`).checkVisibility(), id)
  // A press on a spot of the page without a control closes an open menu, as a person does.
  const pressElsewhere = () => click(app, '[data-testid="status-text"]')

  for (const [width, height] of [
    [1024, 768],
    [1920, 1080],
  ]) {
    it(`opens every option tab and each title-bar menu at ${width} x ${height}`, async () => {
      await resizeTo(app, width, height)
      for (const tab of TABS) {
        await click(app, `[data-testid="tab-${tab}"]`)
        await waitFor(async () => (await shownPanels()).join() === `panel-${tab}`, { what: `only the ${tab} panel` })
        assert.equal(await currentLanguage(app), 'en', `clicking the ${tab} tab`)
      }

      await click(app, '[data-testid="language-button"]')
      await waitFor(() => menuShown('language-menu'), { what: 'the language menu' })
      await pressElsewhere()
      await waitFor(async () => !(await menuShown('language-menu')), { what: 'the language menu closed' })

      await click(app, '[data-testid="theme-button"]')
      await waitFor(() => menuShown('theme-menu'), { what: 'the theme menu' })
      await click(app, '[data-testid="theme-menu"] [data-theme-value="dark"]')
      await waitFor(() => app.browser.execute(() => document.documentElement.dataset.theme === 'dark'), { what: 'the dark theme' })
      await click(app, '[data-testid="theme-button"]')
      await click(app, '[data-testid="theme-menu"] [data-theme-value="system"]')
      await waitFor(async () => !(await menuShown('theme-menu')), { what: 'the theme menu closed' })

      // With both menus closed again, the tabs under them still take their own clicks.
      await click(app, '[data-testid="tab-randomScaling"]')
      await waitFor(async () => (await shownPanels()).join() === 'panel-randomScaling', { what: 'the random scaling panel' })
      assert.equal(await currentLanguage(app), 'en')
    })
  }

  it('keeps the rest of the page out of reach while the batch result shows', async () => {
    await resizeTo(app, 1024, 768)
    await click(app, '[data-test="start"]')
    await waitShown(app, '[data-testid="closeResult"]', { timeoutMs: 30000 })
    for (const target of ['[data-testid="theme-button"]', '[data-testid="support"]', '[data-testid="status-text"]', '[data-testid="tab-speed"]']) {
      // WebKit answers "element click intercepted" or, for the page behind a modal dialog,
      // "element not interactable".
      await assert.rejects(() => click(app, target), /intercepted|not interactable|did not become interactable/, `${target} must be covered by the dialog`)
    }
    assert.equal(await menuShown('theme-menu'), false)
    await click(app, '[data-testid="closeResult"]')
    await waitFor(async () => !(await app.browser.$('[data-testid="batchResult"]').isExisting()), { what: 'the dialog closed' })
    await click(app, '[data-testid="tab-speed"]')
    await waitFor(async () => (await shownPanels()).join() === 'panel-speed', { what: 'the speed panel' })
  })

  // Screen point `dx` pixels into an element from its left edge, half-way down (the window
  // has no frame, so page and screen differ only by the window's place).
  async function screenPoint(selector, dx) {
    const { x, y } = await app.browser.getWindowRect()
    const r = await settledRect(app, selector)
    return { x: Math.round(x + r.left + dx), y: Math.round(y + r.top + r.height / 2) }
  }
  // Presses, moves sideways by `by` pixels in small steps and lets go. While the button is
  // held the selection follows the pointer: each step waits until it has grown.
  async function pointerDrag(from, by) {
    xdotool('mousemove', '--sync', String(from.x), String(from.y))
    xdotool('mousedown', '1')
    let selected = 0
    for (let i = 1; i <= 5; i++) {
      const x = Math.round(from.x + (by * i) / 5)
      xdotool('mousemove', '--sync', String(x), String(from.y))
      selected = await waitFor(
        async () => {
          const n = await app.browser.execute(() => window.getSelection().toString().length)
          return n > selected ? n : 0
        },
        { intervalMs: 20, what: `the selection to grow to the pointer at x ${x} (it held ${selected} characters)` },
      )
    }
    xdotool('mouseup', '1')
  }

  it('lets the text of a dialog be selected with the pointer', async () => {
    await resizeTo(app, 1024, 768)
    await click(app, '[data-testid="support"]')
    await waitShown(app, '[data-test="ticket-subject"]')
    const hint = '[data-test="ticket-email"] + p'
    const text = await app.browser.execute((s) => document.querySelector(s).textContent.trim(), hint)
    await pointerDrag(await screenPoint(hint, 2), 80)
    const selected = await waitFor(() => app.browser.execute(() => window.getSelection().toString()), { what: 'selected text' })
    assert.ok(text.includes(selected.trim()), `"${selected}" is part of "${text}"`)
    await click(app, '[data-test="support-close"]')
  })
})
