// Leaving the program while jobs run, by SIGTERM. Running
// jobs are stopped and their half-written outputs removed before the process ends; finished
// outputs and files that were there before a job stay.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { chmod, mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { binary, focusWindowNamed, linkSystemFfmpeg, startApp, waitFor, waitForPage, waitForVisible, xdotool } from '../lib/harness.js'

const exists = (p) => stat(p).then(() => true, () => false)
const size = (p) => stat(p).then((s) => s.size, () => 0)
// A killed child whose parent has gone is a zombie until whoever inherits it reaps it: it
// has ended all the same.
const alive = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z'
  } catch {
    return false
  }
}

// A short clip, and a long one made from it by stream copy (cheap to make, slow to encode).
function makeClips(dir) {
  const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] })
  const short = path.join(dir, 'short.mp4')
  const long = path.join(dir, 'long.mp4')
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=25:duration=2', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '50', short)
  ffmpeg('-stream_loop', '299', '-i', short, '-c', 'copy', long)
  return { short, long }
}

function request(clip, out, duration) {
  return {
    video: { path: clip, streams: [{ codec_type: 'video', coded_width: 64, coded_height: 48 }], format: { duration } },
    isPreview: false,
    outputPath: out,
    options: {},
  }
}

// One program run through a wrapper that records the exit code; `pid()` is the program's.
async function startRecorded(parentDir) {
  const dir = await mkdtemp(path.join(parentDir, 'run-'))
  const exitFile = path.join(dir, 'exit-code')
  const wrapperPid = path.join(dir, 'wrapper-pid')
  const wrapper = path.join(dir, 'kestrune-wrapper')
  await writeFile(wrapper, `#!/bin/sh\necho $$ > "${wrapperPid}"\n"${binary}" "$@"\necho $? > "${exitFile}"\n`)
  await chmod(wrapper, 0o755)
  const app = await startApp({ program: wrapper, prepare: (workDir) => linkSystemFfmpeg(workDir) })
  await waitForPage(app)
  await waitForVisible(app)
  const parent = (await readFile(wrapperPid, 'utf8')).trim()
  const pid = Number(execFileSync('pgrep', ['-P', parent]).toString().trim().split('\n')[0])
  app.pid = () => pid
  app.exitCode = () => waitFor(() => readFile(exitFile, 'utf8').catch(() => ''), { timeoutMs: 20000, what: 'the exit code' })
  return app
}

// Runs one job to its end in the page; answers its result.
async function finishedJob(app, clip, out) {
  const r = await app.invoke('execute_ffmpeg', { requestData: request(clip, out, 2) })
  assert.equal(r.ok, true, r.reason)
  assert.equal(r.value.code, 0, r.value.stderr)
  return size(out)
}

// Starts jobs in the page and leaves them running (a script that waits would hold up the driver).
async function startJobs(app, requests) {
  const token = (await app.invoke('ffmpeg_batch_token')).value
  await app.page(
    (rs, t) => {
      window.__e2eJobs = rs.map((r, i) => window.__KESTRUNE__.invoke('execute_ffmpeg', { requestData: r, jobId: `j${i}`, batchToken: t }))
    },
    requests,
    token,
  )
}

describe('leaving the program by SIGTERM while a batch runs', () => {
  let dir
  let clips
  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'kestrune-leave-'))
    clips = makeClips(dir)
  })
  after(async () => dir && (await rm(dir, { recursive: true, force: true })))

  it('SIGTERM stops the jobs and removes their outputs before the program ends', async () => {
    const app = await startRecorded(dir)
    try {
      const finished = path.join(dir, 'finished.mp4')
      const finishedSize = await finishedJob(app, clips.short, finished)
      const one = path.join(dir, 'portrait_1.mp4')
      const two = path.join(dir, 'portrait_2.mp4')
      const earlier = path.join(dir, 'earlier.mp4')
      await writeFile(earlier, 'there before the job')
      await startJobs(app, [request(clips.long, one, 1200), request(clips.long, two, 1200), request(clips.long, earlier, 1200)])
      await waitFor(async () => (await size(one)) > 0 && (await size(two)) > 0, { what: 'both outputs being written' })

      process.kill(app.pid(), 'SIGTERM')
      assert.equal((await app.exitCode()).trim(), '0')
      assert.equal(await exists(one), false, 'portrait_1.mp4 is gone')
      assert.equal(await exists(two), false, 'portrait_2.mp4 is gone')
      assert.equal(await exists(earlier), true, 'the file that was there before stays')
      assert.equal(await size(finished), finishedSize)
      execFileSync('ffprobe', ['-v', 'error', finished])
      const log = await app.log()
      assert.match(log, new RegExp(`Removed unfinished output "${one}"`))
      const pids = [...log.matchAll(/Stopped ffmpeg pid (\d+)/g)].map((m) => Number(m[1]))
      assert.ok(pids.length >= 3, log)
      for (const pid of pids) assert.equal(alive(pid), false, `encoder ${pid} has ended`)
    } finally {
      await app.stop()
    }
  })

})
