// Batches through the real program: the options column (ActionPane) gets its selection and
// its start and stop requests as bus events, the way the library and the player send them.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { chmod, mkdir, readdir, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { busRoundTrip, escapeRe, linkSystemFfmpeg, startApp, waitFor, waitForPage } from '../lib/harness.js'

function clip(file, seconds, size) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=25:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=duration=${seconds}`, '-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', file])
}

// The program's ffmpeg: while tmp/overlap exists, each job waits (at most 5 s) until two jobs
// have started before it encodes, so a batch of two workers certainly runs two at once and a
// single worker sits out the wait alone.
async function overlapFfmpeg(workDir) {
  const real = execFileSync('which', ['ffmpeg']).toString().trim()
  const script = `#!/bin/sh
marks="$(dirname "$0")/../../tmp"
if [ -e "$marks/overlap" ]; then
  : > "$marks/started.$$"
  i=0
  while [ "$(ls "$marks" | grep -c '^started\\.')" -lt 2 ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
fi
exec "${real}" "$@"
`
  const bin = path.join(workDir, 'ffmpeg', 'bin')
  await writeFile(path.join(bin, 'ffmpeg'), script)
  await chmod(path.join(bin, 'ffmpeg'), 0o755)
}

async function prepare(workDir) {
  await linkSystemFfmpeg(workDir, ['ffprobe'])
  await overlapFfmpeg(workDir)
  const src = path.join(workDir, 'SrcVideos')
  await mkdir(src, { recursive: true })
  clip(path.join(src, 'a.mp4'), 1, '160x120')
  clip(path.join(src, 'b.mov'), 1, '160x120')
  clip(path.join(src, 'long.mp4'), 30, '640x480')
  const pool = path.join(workDir, 'tmp', 'pool')
  const marks = path.join(workDir, 'tmp', 'marks')
  await mkdir(pool, { recursive: true })
  await mkdir(marks, { recursive: true })
  clip(path.join(pool, 'other.MP4'), 1, '160x120')
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=red:s=32x32', '-frames:v', '1', path.join(marks, 'logo.png')])
}

// Records bus events in the page and selects videos the way the library does: a probed
// record per file, sent with SELECTVIDEOS.
async function selectInPage(app, names) {
  const r = await app.page(async (workDir, list) => {
    const k = window.__KESTRUNE__
    if (!window.__seen) {
      window.__seen = []
      for (const name of ['PROCESS', 'NOTIFY', 'FFMPEG_PROGRESS']) k.listen(name, (p) => window.__seen.push([name, p]))
    }
    window.__seen.length = 0
    const records = []
    for (const name of list) {
      const file = `${workDir}/SrcVideos/${name}`
      const info = await k.invoke('probe_video', { filePath: file, fileName: name })
      const rec = { name, path: file, url: k.path.convertFileSrc(file), corrupted: info.corrupted }
      for (const key of ['format', 'fps', 'streams']) if (info[key] !== undefined) rec[key] = info[key]
      records.push(rec)
    }
    await k.emit('SELECTVIDEOS', records)
    return records.map((x) => x.corrupted)
  }, app.workDir, names)
  assert.equal(r.ok, true, r.reason)
  assert.deepEqual(r.value, names.map(() => false))
}

const seen = async (app) => (await app.page(() => window.__seen)).value
const emit = (app, name) => app.page((n) => window.__KESTRUNE__.emit(n), name)

async function setOutputCount(app, count) {
  const tab = await app.browser.$('[data-testid="tab-output"]')
  await tab.waitForExist({ timeout: 10000 })
  await tab.click()
  // The panel fills in its output folder and detected encoders when it opens, and each of
  // those renders the box again from the form: a value the driver empties without an input
  // event would come back before the new one is typed after it.
  await waitFor(
    () =>
      app.browser.execute(
        () =>
          !!document.querySelector('[data-testid="outputDirectory"]') &&
          !/…/.test(document.querySelector('[data-testid="encoderStatus"]')?.textContent ?? '…'),
      ),
    { what: 'the output panel settled' },
  )
  const box = await app.browser.$('[data-testid="outputCount"]')
  await box.setValue(String(count))
  assert.equal(await box.getValue(), String(count))
}

describe('batches through the real program', () => {
  let app
  before(async () => {
    app = await startApp({ prepare })
    await waitForPage(app)
    await waitFor(() => app.browser.execute(() => !!document.querySelector('[data-testid="actionPane"]')), {
      what: 'the options column',
    })
  })
  after(async () => app && (await app.stop()))

  it('makes two outputs of each of two clips, two at a time, with progress on the bus', async () => {
    await selectInPage(app, ['a.mp4', 'b.mov'])
    await setOutputCount(app, 2)
    // A few options away from their defaults, so the real reader and builder see the page's forms.
    await (await app.browser.$('[data-testid="tab-speed"]')).click()
    await (await app.browser.$('[data-testid="adjustSpeed"]')).click()
    await (await app.browser.$('[data-testid="tab-metadata"]')).click()
    await (await app.browser.$('[data-testid="metadataMode-custom"]')).click()
    await (await app.browser.$('[data-testid="meta-title"]')).setValue('Batch title')
    const overlap = path.join(app.workDir, 'tmp', 'overlap')
    await writeFile(overlap, '')
    await emit(app, 'START_PROCESS')
    const events = await waitFor(async () => {
      const s = await seen(app)
      return s.some(([n]) => n === 'NOTIFY') && s
    }, { timeoutMs: 60000, what: 'the end of the batch' })
    await rm(overlap)
    const out = path.join(app.workDir, 'OutputVideos')
    const notices = events.filter(([n]) => n === 'NOTIFY').map(([, p]) => p)
    assert.deepEqual(notices, [{ type: 'success', message: `Successfully processed 4 videos! Files saved to: ${out}`, timeout: 8000 }])
    assert.deepEqual((await readdir(out)).sort(), ['a_1.mp4', 'a_2.mp4', 'b_1.mp4', 'b_2.mp4'])
    const status = events.filter(([n]) => n === 'PROCESS').map(([, p]) => p)
    assert.deepEqual(status[0], { pending: 'Generating videos 0/4', progress: 0 })
    assert.deepEqual(status.at(-2), { pending: 'Generating videos 4/4', progress: 1 })
    assert.deepEqual(status.at(-1), { completed: true })
    const fractions = status.slice(0, -1).map((p) => p.progress)
    assert.deepEqual([...fractions].sort((x, y) => x - y), fractions, 'progress never falls back')
    // Native progress events of this batch's jobs reached the runner.
    assert.ok(events.some(([n]) => n === 'FFMPEG_PROGRESS'))
    // The runner's log shows each job's start and end: two at once, never more.
    let running = 0
    let peak = 0
    for (const line of (await app.log()).split('\n')) {
      if (/FFmpeg arguments: /.test(line)) peak = Math.max(peak, ++running)
      else if (/FFmpeg (finished|failed)/.test(line)) running--
    }
    assert.equal(peak, 2)
    const probe = execFileSync('ffprobe', ['-v', 'quiet', '-show_entries', 'format_tags=title', '-of', 'csv=p=0', path.join(out, 'a_1.mp4')])
    assert.equal(probe.toString().trim(), 'Batch title')
  })

  // Stored groups in the forms the panels write (slider texts, emptied number boxes, picked
  // folders), read by the real request reader and built into a real FFmpeg run.
  const tmp = (app, name) => path.join(app.workDir, 'tmp', name)
  const settings = [
    ['moved sliders and an emptied number box', () => ({
      videoEffectsOptions: { videoFadeEffect: true, fadeInDurationMin: '0.3', fadeInDurationMax: '0.3', fadeOutDurationMin: 1, fadeOutDurationMax: '1.5' },
      videoSpeedOptions: { adjustSpeed: true, speedMin: '0.9', speedMax: '1.35' },
      randomScalingOptions: { enableRandomScaling: true, segmentCount: '2', scaleMin: '1.1', scaleMax: '1.4', segmentDurationMin: '0.2', segmentDurationMax: '0.4' },
      scrollingTextOptions: { enable: true, text: 'Hello', fontColor: '#a3ff7f', fontSize: '', scrolling: true, scrollSpeedMin: '12',
        scrollSpeedMax: '15', scrollDirection: 'up', enableBackground: true, backgroundColor: '#112233', backgroundOpacity: '0.3' },
    }), ['zoompan', 'drawtext']],
    ['folders to draw the second video and the watermark from', (app) => ({
      videoConcatOptions: { enableConcat: true, concatMode: 'vertical', concatVideoPath: tmp(app, 'pool') },
      watermarkOptions: { mediaWatermark: true, watermarkFile: tmp(app, 'marks'), watermarkPosition: 'custom', customX: '', customY: 40,
        watermarkOpacity: '0.5', watermarkSize: '20' },
      audioOptions: { adjustVolume: true, volumeLevelMin: '90', volumeLevelMax: '150', addBackgroundMusic: false, musicFile: '',
        backgroundMusicVolumeMin: 20, backgroundMusicVolumeMax: 40 },
    }), ['pool/other.MP4', 'marks/logo.png']],
    ['custom metadata with an empty extra field, encoder cpu', () => ({
      metadataOptions: { metadataMode: 'custom', customMetadata: { title: 'T', artist: '', album: '', date: '5/1/2024', comment: '',
        genre: '', copyright: '© 2024', language: 'eng' }, customFields: [{ key: 'k', value: 'v' }, { key: '', value: '' }] },
      outputOptions: { encoder: 'cpu' },
    }), ['title=T', 'k=v']],
  ]
  // The column reads its groups once, when the page starts.
  async function restart(app, stored) {
    await app.browser.execute((all) => {
      localStorage.clear()
      for (const [k, v] of Object.entries(all)) localStorage.setItem(k, JSON.stringify(v))
    }, stored)
    await app.browser.refresh()
    await waitForPage(app)
    await waitFor(() => app.browser.execute(() => !!document.querySelector('[data-testid="actionPane"]')), { what: 'the options column' })
  }
  for (const [name, groups, inArgs] of settings)
    it(`runs a job with ${name}`, async () => {
      const stored = { outputOptions: {}, ...groups(app) }
      stored.outputOptions = { outputCount: 1, concurrency: 1, outputDirectory: tmp(app, 'out'), ...stored.outputOptions }
      await mkdir(tmp(app, 'out'), { recursive: true })
      await restart(app, stored)
      const logBefore = (await app.log()).length
      await selectInPage(app, ['a.mp4'])
      await emit(app, 'START_PROCESS')
      const events = await waitFor(async () => {
        const s = await seen(app)
        return (s.some(([n]) => n === 'NOTIFY') || (await app.browser.execute(() => !!document.querySelector('[data-testid="batchResult"]')))) && s
      }, { timeoutMs: 60000, what: 'the end of the job' })
      const failure = await app.browser.execute(() => document.querySelector('[data-testid="failureDetails"]')?.textContent ?? '')
      assert.equal(failure, '')
      assert.equal(events.find(([n]) => n === 'NOTIFY')[1].type, 'success')
      const outputs = await readdir(tmp(app, 'out'))
      assert.ok(outputs.includes('a_1.mp4'), outputs.join(', '))
      const args = (await app.log()).slice(logBefore).split('\n').find((l) => l.includes('FFmpeg arguments: ')) ?? ''
      for (const part of inArgs) assert.ok(args.includes(part), `${part} in ${args}`)
      await rm(tmp(app, 'out'), { recursive: true })
      await restart(app, {})
    })

  it('says so when the output folder cannot be opened (no file manager here)', async () => {
    await selectInPage(app, ['a.mp4'])
    const tab = await app.browser.$('[data-testid="tab-output"]')
    await tab.waitForExist({ timeout: 10000 })
    await tab.click()
    const link = await app.browser.$('[data-testid="outputDirectory"]')
    await link.waitForExist({ timeout: 10000 })
    const folder = (await link.getAttribute('title')).trim()
    await link.click()
    const toast = await waitFor(() => app.browser.execute(() => {
      const t = [...document.querySelectorAll('[data-testid=toast]')].find((x) => x.dataset.type === 'error')
      return t ? t.querySelector('[data-testid=toast-message]').textContent.trim() : ''
    }), { what: 'the error toast' })
    assert.equal(toast, `Could not open ${folder}`)
    await waitFor(async () => (await app.log()).includes(`WARN [shell_open.cpp`), { what: 'the failure in the log' })
    assert.match(await app.log(), new RegExp(`\\] WARN \\[shell_open\\.cpp:\\d+\\] cannot open ${escapeRe(folder)}: .+\\n`))
  })

  it('stops mid-batch: idle at once, no further jobs, the stop notice', async () => {
    await selectInPage(app, ['long.mp4'])
    await setOutputCount(app, 6)
    await emit(app, 'START_PROCESS')
    await waitFor(async () => (await seen(app)).some(([n]) => n === 'FFMPEG_PROGRESS'), { timeoutMs: 30000, what: 'a running job' })
    await emit(app, 'STOP_PROCESS')
    const events = await waitFor(async () => {
      const s = await seen(app)
      return s.some(([n]) => n === 'NOTIFY') && s
    }, { timeoutMs: 30000, what: 'the stop notice' })
    const names = events.map(([n, p]) => (n === 'PROCESS' && p.completed ? 'completed' : n))
    assert.ok(names.indexOf('completed') < names.indexOf('NOTIFY'), 'the status bar went idle before the notice')
    const notice = events.find(([n]) => n === 'NOTIFY')[1]
    assert.equal(notice.type, 'info')
    assert.equal(notice.timeout, 5000)
    const done = Number(/^Stopped\. (\d+) videos were generated\.$/.exec(notice.message)?.[1])
    assert.ok(done < 6, notice.message)
    // Only the jobs that were running when the stop came had started; no later job ran.
    const started = (await readdir(path.join(app.workDir, 'OutputVideos'))).filter((f) => f.startsWith('long_'))
    assert.ok(started.length <= 2, started.join(', '))
    assert.equal(existsSync(path.join(app.workDir, 'OutputVideos', 'long_6.mp4')), false)
    const pending = (list) => list.filter(([n, p]) => n === 'PROCESS' && p.pending).length
    // Whatever the runner sent after the notice has reached the page by now.
    await busRoundTrip(app)
    const later = await seen(app)
    assert.equal(pending(later), pending(events), 'no progress after the stop')
    assert.equal(later.filter(([n, p]) => n === 'PROCESS' && p.completed).length, 1)
  })
})
