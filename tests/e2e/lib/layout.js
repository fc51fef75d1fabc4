// One window size of the layout check: the page as the real web view lays it out, in
// languages with long words and in other scripts, with every option tab, the support dialog
// and the update dialog. Nothing may be cut off or push a column sideways, and at the
// default window size the library shows at least 12 characters of each name. Screenshots
// stay in build/e2e-screens/ for a person to look at: the window once a language and each
// dialog, and with E2E_SCREENS=all every tab's column as well.
import assert from 'node:assert/strict'
import { readdir, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { linkSystemFfmpeg, startApp, waitFor, waitForPage } from './harness.js'
import { startService } from './service.js'
import { chooseLanguage, click, focusProgram, keepScreenshot, layoutFaults, nameRoom, putVideos, resizeTo, screensDir, startAtSize, waitShown } from './ui.js'

const LANGUAGES = ['en', 'de', 'ru', 'ar', 'hi', 'th', 'zh-CN']
const TABS = ['effects', 'speed', 'randomScaling', 'concat', 'audio', 'watermark', 'scrollingText', 'metadata', 'output']
const GOOD = ['holiday_trip_beach_sunset.mp4', 'Geburtstagsfeier_im_Garten_2024.mp4']
const BROKEN = 'damaged_recording_from_phone.mp4'
const everyScreen = process.env.E2E_SCREENS === 'all'

export function layoutCase(width, height, { nameCharacters = 0 } = {}) {
  const size = `${width}x${height}`
  describe(`layout at ${width} x ${height}`, () => {
    let app
    let service
    before(async () => {
      // The real service offers a newer release, so the version control opens the update dialog.
      service = await startService()
      await writeFile(
        path.join(service.filesDir, 'releases.json'),
        JSON.stringify({
          kestrune: {
            version: '99.0.0',
            notes: 'Faster batches.\nA much longer line of release notes that has to wrap inside the dialog box without pushing it wider.',
            platforms: { 'linux-x64': { file: 'kestrune-99.0.0.tar.gz' } },
          },
        }),
      )
      await writeFile(path.join(service.filesDir, 'kestrune-99.0.0.tar.gz'), 'package')
      await writeFile(path.join(service.filesDir, 'kestrune-99.0.0.tar.gz.minisig'), 'signature')
      app = await startApp({
        env: { SERVER_URL: service.url, KESTRUNE_UPDATE_FEED_URL: `${service.url}/front-api/check_update?app=kestrune` },
        prepare: async (workDir) => {
          await startAtSize(workDir, width, height)
          await putVideos(workDir, GOOD, BROKEN)
          await linkSystemFfmpeg(workDir)
        },
      })
      await waitForPage(app)
      await focusProgram(app)
      await resizeTo(app, width, height)
      await waitFor(
        () =>
          app.browser.execute(
            () =>
              [...document.querySelectorAll('[data-test=video-row] [data-test=detail]')].filter((d) => d.textContent.trim() !== '').length === 3,
          ),
        { what: 'three probed videos', timeoutMs: 20000 },
      )
      // Both good videos selected by their own buttons, so the option tabs show.
      for (const i of [0, 1]) {
        const buttons = await app.browser.$$('[data-test=video-row][data-corrupted=false] [data-test=select]')
        await buttons[i].click()
      }
      // The optional parts of the panels, shown for the measurements.
      await click(app, '[data-testid="tab-scrollingText"]')
      await click(app, '[data-testid="panel-scrollingText"] [data-testid="enableBackground"]')
      await click(app, '[data-testid="tab-watermark"]')
      await (await app.browser.$('[data-testid="watermarkPosition"]')).selectByAttribute('value', 'custom')
      await click(app, '[data-testid="tab-metadata"]')
      await click(app, '[data-testid="metadataMode-custom"]')
      await click(app, '[data-testid="advancedMetadata"]')
      await click(app, '[data-testid="addCustomField"]')
      // Screenshots of an earlier run at this size go, so that every one left is of this run.
      for (const f of await readdir(screensDir).catch(() => [])) if (f.startsWith(`${size}-`)) await rm(path.join(screensDir, f))
    })
    after(async () => {
      if (app) await app.stop()
      if (service) {
        await service.stop()
        await rm(service.root, { recursive: true, force: true })
      }
    })

    const noDialogOpen = () => app.browser.execute(() => ![...document.querySelectorAll('dialog')].some((d) => d.open))

    it(`fits in ${LANGUAGES.join(', ')}`, async () => {
      const faults = {}
      const note = (state, list) => {
        if (list.length > 0) faults[state] = list
      }
      // The tab elements stay while the texts change; clicked through the protocol directly.
      const tabs = {}
      for (const tab of TABS) tabs[tab] = (await app.browser.$(`[data-testid="tab-${tab}"]`)).elementId
      const column = await app.browser.$('[data-testid="column-actions"]')
      for (const lang of LANGUAGES) {
        await chooseLanguage(app, lang)
        for (const [i, tab] of TABS.entries()) {
          await app.browser.elementClick(tabs[tab])
          await waitShown(app, `[data-testid="panel-${tab}"]`)
          const state = `${size}-${lang}-${tab}`
          note(state, await layoutFaults(app))
          // The whole window once a language; the other tabs change only their column, kept
          // only when asked for (E2E_SCREENS=all): the pictures are for a person, not checks.
          if (i === 0) await keepScreenshot(app, state)
          else if (everyScreen) await keepScreenshot(app, state, column)
        }
        if (nameCharacters > 0) {
          const short = (await nameRoom(app)).filter((n) => n.fits < nameCharacters)
          note(`${size}-${lang}-names`, short.map((n) => `${n.name}: only ${n.fits} characters shown`))
        }

        await click(app, '[data-testid="support"]')
        await waitShown(app, '[data-test="ticket-subject"]')
        note(`${size}-${lang}-support`, await layoutFaults(app))
        await keepScreenshot(app, `${size}-${lang}-support`)
        await click(app, '[data-test="support-close"]')
        await waitFor(noDialogOpen, { what: 'the support dialog closed', intervalMs: 25 })

        await click(app, '[data-testid="version"]')
        await waitShown(app, '[data-test="update-cancel"]', { timeoutMs: 20000 })
        note(`${size}-${lang}-update`, await layoutFaults(app))
        await keepScreenshot(app, `${size}-${lang}-update`)
        await click(app, '[data-test="update-cancel"]')
        // Declining goes on with the package check, which finds nothing to install.
        await waitFor(noDialogOpen, { what: 'the update check finished', timeoutMs: 20000, intervalMs: 25 })
      }
      assert.deepEqual(faults, {})
    })
  })
}
