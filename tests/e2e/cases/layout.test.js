// The page as laid out by the real web view at the window sizes the program allows and on
// wide screens, in languages with long words and in other scripts: nothing may be cut off or
// push a column sideways. A screenshot of every state stays in build/e2e-screens/.
import assert from 'node:assert/strict'
import { mkdir, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { linkSystemFfmpeg, startApp, waitFor, waitForPage } from '../lib/harness.js'
import { startService } from '../lib/service.js'
import { chooseLanguage, click, keepScreenshot, layoutFaults, nameRoom, putVideos, resizeTo, startAtSize } from '../lib/ui.js'

const SIZES = [
  [960, 600],
  [1024, 768],
  [1366, 768],
  [1920, 1080],
]
const LANGUAGES = ['en', 'de', 'ru', 'ar', 'hi', 'th', 'zh-CN']
const TABS = ['effects', 'speed', 'randomScaling', 'concat', 'audio', 'watermark', 'scrollingText', 'metadata', 'output']
const GOOD = ['holiday_trip_beach_sunset.mp4', 'Geburtstagsfeier_im_Garten_2024.mp4']
const BROKEN = 'damaged_recording_from_phone.mp4'

describe('layout', () => {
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
        await startAtSize(workDir, ...SIZES[0])
        await putVideos(workDir, GOOD, BROKEN)
        await linkSystemFfmpeg(workDir)
      },
    })
    await waitForPage(app)
    await rm(path.join(import.meta.dirname, '../../../build/e2e-screens'), { recursive: true, force: true })
    await mkdir(path.join(import.meta.dirname, '../../../build/e2e-screens'), { recursive: true })
    await waitFor(
      () =>
        app.browser.execute(
          () => [...document.querySelectorAll('[data-test=video-row]')].filter((r) => r.querySelector('[data-test=detail]').textContent.trim() !== '').length === 3,
        ),
      { what: 'three probed videos', timeoutMs: 20000 },
    )
    // Both good videos selected by their own buttons, so the option tabs show.
    for (const i of [0, 1]) {
      const rows = await app.browser.$$('[data-test=video-row][data-corrupted=false] [data-test=select]')
      await rows[i].click()
    }
    await waitFor(() => app.browser.$('[data-testid="tab-effects"]').isDisplayed(), { what: 'the option tabs' })
    // The optional parts of the panels, shown for the measurements.
    await click(app, '[data-testid="tab-scrollingText"]')
    await click(app, '[data-testid="panel-scrollingText"] [data-testid="enableBackground"]')
    await click(app, '[data-testid="tab-watermark"]')
    await (await app.browser.$('[data-testid="watermarkPosition"]')).selectByAttribute('value', 'custom')
    await click(app, '[data-testid="tab-metadata"]')
    await click(app, '[data-testid="metadataMode-custom"]')
    await click(app, '[data-testid="advancedMetadata"]')
    await click(app, '[data-testid="addCustomField"]')
  })
  after(async () => {
    if (app) await app.stop()
    if (service) {
      await service.stop()
      await rm(service.root, { recursive: true, force: true })
    }
  })

  const noDialogOpen = () => app.browser.execute(() => ![...document.querySelectorAll('dialog')].some((d) => d.open))

  // Every state of one window size in every language: the faults found, by state.
  async function measure(width, height) {
    const faults = {}
    const note = (state, list) => {
      if (list.length > 0) faults[state] = list
    }
    for (const lang of LANGUAGES) {
      await chooseLanguage(app, lang)
      for (const tab of TABS) {
        await click(app, `[data-testid="tab-${tab}"]`)
        await waitFor(() => app.browser.$(`[data-testid="panel-${tab}"]`).isDisplayed(), { what: `the ${tab} panel` })
        const state = `${width}x${height}-${lang}-${tab}`
        note(state, await layoutFaults(app))
        await keepScreenshot(app, state)
      }
      if (width === 1024 && height === 768) {
        const short = (await nameRoom(app)).filter((n) => n.fits < 12)
        if (short.length > 0) note(`${width}x${height}-${lang}-names`, short.map((n) => `${n.name}: ${n.fits} characters shown`))
      }

      await click(app, '[data-testid="support"]')
      await waitFor(() => app.browser.$('[data-test="ticket-subject"]').isDisplayed(), { what: 'the support dialog' })
      note(`${width}x${height}-${lang}-support`, await layoutFaults(app))
      await keepScreenshot(app, `${width}x${height}-${lang}-support`)
      await click(app, '[data-test="support-close"]')
      await waitFor(noDialogOpen, { what: 'the support dialog closed' })

      await click(app, '[data-testid="version"]')
      await waitFor(() => app.browser.$('[data-test="update-cancel"]').isDisplayed(), { what: 'the update dialog', timeoutMs: 20000 })
      note(`${width}x${height}-${lang}-update`, await layoutFaults(app))
      await keepScreenshot(app, `${width}x${height}-${lang}-update`)
      await click(app, '[data-test="update-cancel"]')
      // Declining goes on with the package check, which finds nothing to install.
      await waitFor(noDialogOpen, { what: 'the update check finished', timeoutMs: 20000 })
    }
    return faults
  }

  for (const [width, height] of SIZES) {
    it(`fits at ${width} x ${height}`, async () => {
      await resizeTo(app, width, height)
      assert.deepEqual(await measure(width, height), {})
    })
  }
})
