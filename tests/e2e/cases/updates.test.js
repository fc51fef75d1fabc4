import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { readdirSync, statSync } from 'node:fs'
import { copyFile, mkdir, mkdtemp, readFile, rm, symlink, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { answerDialog, escapeRe, freePort, run, sleep, startApp, updateChecked, waitFor, waitForPage } from '../lib/harness.js'
import { checkedStartEnv, makeFfmpegPackage, signingKey, startService } from '../lib/service.js'

const TOOLS = ['ffmpeg', 'ffprobe', 'ffplay']
const ARCHIVE = 'ffmpeg-linux-x64.zip'

// A PATH holding every program of /usr/bin except the FFmpeg tools, so that a job that
// runs proves the tools came from the installed package.
async function pathWithoutFfmpeg(dir) {
  await mkdir(dir, { recursive: true })
  for (const name of readdirSync('/usr/bin')) {
    if (!TOOLS.includes(name)) await symlink(path.join('/usr/bin', name), path.join(dir, name))
  }
  return dir
}

function appEnv(serviceUrl, shadowPath) {
  return { ...checkedStartEnv(serviceUrl), PATH: shadowPath }
}

// The progress dialog as the user sees it: open or not, and its title.
function progress(app) {
  return app.browser.execute(() => {
    const title = document.querySelector('[data-test=progress-title]')
    return title ? { open: title.closest('dialog').open, title: title.textContent.trim() } : null
  })
}

// Watches the progress dialog until the check has closed it; answers the titles it showed.
async function titlesUntilClosed(app, { timeoutMs = 30000 } = {}) {
  const seen = []
  let wasOpen = false
  const deadline = Date.now() + timeoutMs
  while (Date.now() < deadline) {
    const p = await progress(app)
    if (p?.open) {
      wasOpen = true
      if (seen.at(-1) !== p.title) seen.push(p.title)
    } else if (wasOpen || (await updateChecked(app))) {
      return seen
    }
    await sleep(30)
  }
  throw new Error(`the progress dialog did not close (titles: ${JSON.stringify(seen)})`)
}

const storedVersion = async (app) => (await app.page(() => localStorage.getItem('ffmpeg'))).value

// Forwarded page lines reach the log in batches; waits for one.
async function logAfter(app, offset, text) {
  return waitFor(async () => {
    const log = (await app.log()).slice(offset)
    return log.includes(text) ? log : ''
  }, { timeoutMs: 10000, what: `"${text}" in the log` })
}

const stamp = (file) => {
  const s = statSync(file)
  return { ino: s.ino, mtimeMs: s.mtimeMs }
}

describe('the update check against the maker\'s service', () => {
  let service
  let offered
  let scratch
  let shadowPath
  let clip
  let dataHome
  let app

  before(async () => {
    scratch = await mkdtemp(path.join(os.tmpdir(), 'kestrune-e2e-updates-'))
    service = await startService({ root: path.join(scratch, 'service') })
    offered = await makeFfmpegPackage(service.filesDir)
    shadowPath = await pathWithoutFfmpeg(path.join(scratch, 'path'))
    clip = path.join(scratch, 'clip.mp4')
    const made = await run('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=64x48:rate=10',
      '-f', 'lavfi', '-i', 'sine=duration=1', '-shortest', '-c:v', 'libx264', '-c:a', 'aac', clip])
    assert.equal(made.code, 0, made.err)
  })
  after(async () => {
    if (app) await app.stop()
    if (service) await service.stop()
    if (scratch) await rm(scratch, { recursive: true, force: true })
  })

  it('installs the package on the first start and runs jobs with it', async () => {
    app = await startApp({ env: appEnv(service.url, shadowPath) })
    dataHome = app.dataHome
    await waitForPage(app)
    const titles = await titlesUntilClosed(app)
    assert.ok(titles.includes('Unzipping ffmpeg.zip'), JSON.stringify(titles))
    assert.equal(titles.at(-1), 'Unzipping ffmpeg.zip')
    assert.equal((await progress(app)).open, false)
    assert.equal(await updateChecked(app), true)

    // The archive in tmp/ is the service's file, byte for byte.
    const archive = path.join(app.workDir, 'tmp', ARCHIVE)
    assert.ok((await readFile(archive)).equals(await readFile(path.join(service.filesDir, ARCHIVE))))
    for (const tool of TOOLS) {
      const file = path.join(app.workDir, 'ffmpeg', 'bin', tool)
      assert.ok(statSync(file).mode & 0o100, `${tool} is executable`)
      const r = await run(file, ['-version'])
      assert.equal(r.code, 0, `${tool} -version: ${r.err}`)
      assert.match(r.out, new RegExp(`^${tool} version ${escapeRe(offered.version)} `))
    }
    assert.equal(await storedVersion(app), offered.version)

    const log = await logAfter(app, 0, `downloading ffmpeg from ${service.url}/files/${ARCHIVE} to ${archive}`)
    assert.ok(log.includes(`Checking libraries update from: ${service.url}/front-api/check_libs_v2?beta=0&time=`))
    assert.match(log, /INFO \[frontend:0\] No update available\n/)
    await logAfter(app, 0, 'INFO [frontend:0] download finished')

    // The program has no FFmpeg on its PATH but the installed one.
    const probe = await app.invoke('probe_video', { filePath: clip, fileName: 'clip.mp4' })
    assert.equal(probe.ok, true, probe.reason)
    assert.equal(probe.value.corrupted, false, probe.value.error_message)
    assert.equal(probe.value.fps, 10)
    assert.deepEqual(probe.value.streams.map((s) => s.codec_type).sort(), ['audio', 'video'])
    assert.ok(Math.abs(Number(probe.value.format.duration) - 1) < 0.2, probe.value.format.duration)

    await app.stop({ keep: true })
    app = null
  })

  it('downloads nothing on the next start with the same package', async () => {
    assert.ok(dataHome, 'the first start ran')
    const workDir = path.join(dataHome, 'com.kestrune.app')
    const archive = path.join(workDir, 'tmp', ARCHIVE)
    const tool = path.join(workDir, 'ffmpeg', 'bin', 'ffmpeg')
    const earlier = { archive: stamp(archive), tool: stamp(tool) }
    const logFrom = (await readFile(path.join(workDir, 'logs', 'kestrune_rCURRENT.log'), 'utf8')).length

    app = await startApp({ env: appEnv(service.url, shadowPath), dataHome })
    await waitForPage(app)
    const titles = await titlesUntilClosed(app)
    assert.ok(!titles.includes('Unzipping ffmpeg.zip'), JSON.stringify(titles))
    const log = await logAfter(app, logFrom, 'ffmpeg no need to update')
    assert.ok(!log.includes('downloading ffmpeg'), 'no download line')
    assert.match(log, new RegExp(`check_file_update: ffmpeg localversion: ${escapeRe(offered.version)} remoteVersion: `))
    assert.deepEqual({ archive: stamp(archive), tool: stamp(tool) }, earlier)
    assert.equal(await storedVersion(app), offered.version)
    const probe = await app.invoke('probe_video', { filePath: clip, fileName: 'clip.mp4' })
    assert.equal(probe.value?.corrupted, false, probe.reason ?? probe.value?.error_message)
  })

  it('installs a newer package version when the user checks again', async () => {
    assert.ok(app, 'the second start runs')
    // Same archive name, new content and version: only the version tells it apart.
    const stage = path.join(scratch, 'newer')
    await mkdir(path.join(stage, 'ffmpeg', 'bin'), { recursive: true })
    for (const tool of TOOLS) await copyFile(path.join('/usr/bin', tool), path.join(stage, 'ffmpeg', 'bin', tool))
    await writeFile(path.join(stage, 'ffmpeg', 'NEWER.txt'), 'the newer package')
    const zip = path.join(scratch, ARCHIVE)
    execFileSync('cmake', ['-E', 'tar', 'cf', zip, '--format=zip', 'ffmpeg'], { cwd: stage })
    const newer = `${offered.version}.1`
    execFileSync('minisign', ['-S', '-s', signingKey, '-m', zip, '-t', `package:ffmpeg version:${newer} file:${ARCHIVE}`])
    await copyFile(`${zip}.minisig`, path.join(service.filesDir, `${ARCHIVE}.minisig`))
    await copyFile(zip, path.join(service.filesDir, ARCHIVE))
    await writeFile(path.join(service.filesDir, 'libs.json'),
      JSON.stringify({ 'linux-x64': [{ name: 'ffmpeg', version: newer, file: ARCHIVE }] }))
    const logFrom = (await app.log()).length

    await app.browser.$('[data-testid=version]').click()
    const titles = await titlesUntilClosed(app)
    assert.ok(titles.includes('Unzipping ffmpeg.zip'), JSON.stringify(titles))
    assert.ok((await readFile(path.join(app.workDir, 'tmp', ARCHIVE))).equals(await readFile(zip)))
    assert.equal(await readFile(path.join(app.workDir, 'ffmpeg', 'NEWER.txt'), 'utf8'), 'the newer package')
    assert.equal(await storedVersion(app), newer)
    const log = await logAfter(app, logFrom, 'INFO [frontend:0] download finished')
    assert.ok(log.includes(`check_file_update: ffmpeg localversion: ${offered.version} remoteVersion: ${newer}`))
    for (const tool of TOOLS) {
      const r = await run(path.join(app.workDir, 'ffmpeg', 'bin', tool), ['-version'])
      assert.equal(r.code, 0, `${tool} -version: ${r.err}`)
    }
  })
})

describe('the update check while the service is down', () => {
  let app
  let scratch
  before(async () => {
    scratch = await mkdtemp(path.join(os.tmpdir(), 'kestrune-e2e-updates-down-'))
    const shadowPath = await pathWithoutFfmpeg(path.join(scratch, 'path'))
    // A loopback port nobody listens on: every request is refused at once.
    const url = `http://127.0.0.1:${await freePort()}`
    app = await startApp({ env: appEnv(url, shadowPath) })
    await waitForPage(app)
  })
  after(async () => {
    if (app) await app.stop()
    if (scratch) await rm(scratch, { recursive: true, force: true })
  })

  // The error message is a native dialog titled "Error"; Return dismisses it.
  async function dismissError() {
    await answerDialog('Error', 'Return')
  }

  it('shows the check error and stays usable', async () => {
    await dismissError()
    await waitFor(async () => (await progress(app))?.open === false, { what: 'the progress dialog to close' })
    const log = await logAfter(app, 0, 'Failed to fetch update info: ')
    assert.match(log, /ERROR \[[^\]]+\] Failed to check for updates: /)
    assert.match(log, /WARN \[frontend:0\] Application update check skipped: /)
    assert.equal(await updateChecked(app), false)
    assert.equal(await storedVersion(app), null)
    assert.throws(() => statSync(path.join(app.workDir, 'ffmpeg', 'bin', 'ffmpeg')), { code: 'ENOENT' })

    // The page still answers: a job reports the missing tool instead of hanging.
    const probe = await app.invoke('probe_video', { filePath: path.join(scratch, 'none.mp4'), fileName: 'none.mp4' })
    assert.equal(probe.value?.corrupted, true, probe.reason)
    assert.match(probe.value.error_message, /^ffprobe binary not found at: /)

    // The version control runs the whole check again and meets the same error.
    const failures = async () => (await app.log()).split('Failed to fetch update info: ').length - 1
    const before = await failures()
    await app.browser.$('[data-testid=version]').click()
    await dismissError()
    await waitFor(async () => (await failures()) > before, { timeoutMs: 10000, what: 'a second failed check in the log' })
    await waitFor(async () => (await progress(app))?.open === false, { what: 'the progress dialog to close again' })
  })
})
