import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, statSync } from 'node:fs'
import { mkdir, mkdtemp, readdir, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { answerDialog, busRoundTrip, dragFiles, linkSystemFfmpeg, startApp, waitFor, waitForPage } from '../lib/harness.js'

// A real short clip, so the real ffprobe has something to measure. The played one is
// WebM: the web view decodes VP8 and Vorbis with the GStreamer plugins this machine has.
function makeClip(file, seconds) {
  const codecs = file.endsWith('.webm')
    ? ['-c:v', 'libvpx', '-deadline', 'realtime', '-c:a', 'libvorbis']
    : ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac']
  execFileSync(
    'ffmpeg',
    ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=size=160x120:rate=10:duration=${seconds}`,
      '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, ...codecs, '-shortest', file],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  )
}

const sizeText = (file) => `${(statSync(file).size / 1024 / 1024).toFixed(2)}MB`

describe('library', () => {
  let app
  let source
  before(async () => {
    source = await mkdtemp(path.join(os.tmpdir(), 'kestrune-library-'))
    makeClip(path.join(source, 'first clip.mp4'), 2)
    makeClip(path.join(source, 'picked.webm'), 3)
    makeClip(path.join(source, 'dragged clip.mp4'), 2)
    app = await startApp({
      prepare: async (workDir) => {
        const lib = path.join(workDir, 'SrcVideos')
        await mkdir(lib, { recursive: true })
        execFileSync('cp', [path.join(source, 'first clip.mp4'), lib])
        await writeFile(path.join(lib, 'broken.mp4'), 'this is not a video')
        // The probe runs the program's own tools; the system's stand in for the package.
        await linkSystemFfmpeg(workDir)
      },
    })
    await waitForPage(app)
  })
  after(async () => {
    if (app) await app.stop()
    if (source) await rm(source, { recursive: true, force: true })
  })

  // Each row as the user reads it: name, the line under it, the duration on the thumbnail.
  const rows = () =>
    app.browser.execute(() =>
      [...document.querySelectorAll('[data-test=video-row]')].map((r) => ({
        name: r.querySelector('[data-test=name]')?.textContent.trim(),
        detail: r.querySelector('[data-test=detail]')?.textContent.trim(),
        duration: r.querySelector('[data-test=duration]')?.textContent.trim() ?? '',
        corrupted: r.getAttribute('data-corrupted'),
      })),
    )

  it('lists the files found at start through the real probe, renamed and with a damaged one marked', async () => {
    const listed = await waitFor(async () => {
      const r = await rows()
      return r.length === 2 ? r : null
    }, { what: 'two library rows' })
    const byName = Object.fromEntries(listed.map((r) => [r.name, r]))
    const lib = path.join(app.workDir, 'SrcVideos')
    assert.deepEqual(byName['first_clip.mp4'], {
      name: 'first_clip.mp4',
      detail: sizeText(path.join(lib, 'first_clip.mp4')),
      duration: '00:00:02',
      corrupted: 'false',
    })
    assert.deepEqual(byName['broken.mp4'], { name: 'broken.mp4', detail: 'File Corrupted', duration: '', corrupted: 'true' })
    assert.deepEqual((await readdir(lib)).sort(), ['broken.mp4', 'first_clip.mp4'])
  })

  it('imports a file chosen in the system dialog and lists it with its duration and size', async () => {
    await (await app.browser.$('[data-test=add]')).click()
    // The location field takes the whole path; Return (typed as a carriage return: nothing
    // chains after xdotool's type) opens it.
    const typed = path.join(source, 'picked.webm') + '\r'
    await answerDialog('Open', ['key', 'ctrl+l', 'key', 'ctrl+a', 'type', '--delay', '5', typed], { retryMs: 3000 })

    // The reload lists the rows one by one: wait for all three.
    const listed = await waitFor(async () => {
      const r = await rows()
      return r.length === 3 ? r : null
    }, { what: 'three library rows' })
    const picked = listed.find((r) => r.name === 'picked.webm')
    const copy = path.join(app.workDir, 'SrcVideos', 'picked.webm')
    assert.equal(existsSync(copy), true)
    assert.deepEqual(picked, { name: 'picked.webm', detail: sizeText(copy), duration: '00:00:03', corrupted: 'false' })
  })

  it('imports a clip dragged from a file manager onto the list; a drop beside the list changes nothing', async () => {
    const dragged = path.join(source, 'dragged clip.mp4')
    // The window sits at the screen's origin without a system title bar: page and screen
    // pixels agree.
    const area = await app.browser.execute(() => {
      const r = document.querySelector('[data-test=drop-area]').getBoundingClientRect()
      return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2), right: Math.round(r.right) }
    })
    await app.page(() => {
      window.__e2eStatus = []
      window.__KESTRUNE__.listen('PROCESS', (p) => window.__e2eStatus.push(p))
    })
    await dragFiles([dragged], { x: area.right + 200, y: area.y })
    await waitFor(async () => /1 file\(s\) dropped on the window/.test(await app.log()), { what: 'the drop beside the list' })
    // The page has had the drop event: it started no import.
    await busRoundTrip(app)
    assert.equal(await app.browser.execute(() => location.href), 'kestrune://app/index.html', 'the page stays')
    assert.deepEqual((await app.page(() => window.__e2eStatus.filter((p) => p.pending))).value, [])
    assert.equal((await rows()).length, 3)

    await dragFiles([dragged], area)
    const listed = await waitFor(async () => {
      const r = await rows()
      return r.length === 4 ? r : null
    }, { what: 'four library rows' })
    const copy = path.join(app.workDir, 'SrcVideos', 'dragged_clip.mp4')
    assert.equal(existsSync(copy), true)
    assert.deepEqual(listed.find((r) => r.name === 'dragged_clip.mp4'), {
      name: 'dragged_clip.mp4',
      detail: sizeText(copy),
      duration: '00:00:02',
      corrupted: 'false',
    })
  })

  it('previewing a row selects it and hands it to the player through the real event channel', async () => {
    const index = (await rows()).findIndex((r) => r.name === 'picked.webm')
    const buttons = await app.browser.$$('[data-test=video-row] [data-test=preview]')
    await buttons[index].click()
    const shown = await waitFor(
      () =>
        app.browser.execute(() => {
          // The selection arrives first; the preview follows with a fresh address.
          const src = document.querySelector('[data-test=player] video')?.getAttribute('src') ?? ''
          if (!src.includes('_t=')) return null
          return {
            name: document.querySelector('[data-test=shown-name]')?.textContent.trim(),
            src,
            inputs: document.querySelector('[data-test=inputs]')?.textContent.trim(),
            selected: [...document.querySelectorAll('[data-test=video-row]')].map((r) => r.getAttribute('data-selected')),
          }
        }),
      { what: 'the player to show the video' },
    )
    assert.equal(shown.name, 'picked.webm')
    assert.equal(shown.inputs, 'Input: 1')
    assert.match(shown.src, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/.*\/SrcVideos\/picked\.webm\?_t=\d+$/)
    // The real player decodes it: the first frame is there.
    await waitFor(() => app.browser.execute(() => (document.querySelector('[data-test=player] video')?.readyState ?? 0) >= 2), {
      what: 'the player to load the video',
    })
    assert.deepEqual(shown.selected.filter((s) => s === 'true').length, 1)
    assert.equal(shown.selected[index], 'true')
  })
})
