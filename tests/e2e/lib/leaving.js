// Steps shared by the cases that leave the program while jobs run: clips, job requests, a
// program run whose exit code is recorded, and jobs started in the page.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { chmod, mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { after, before } from 'node:test'
import { binary, linkSystemFfmpeg, startApp, waitFor, waitForPage, waitForVisible } from './harness.js'

export const exists = (p) => stat(p).then(() => true, () => false)
export const size = (p) => stat(p).then((s) => s.size, () => 0)
// A killed child whose parent has gone is a zombie until whoever inherits it reaps it: it
// has ended all the same.
export const alive = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z'
  } catch {
    return false
  }
}

// A short clip, and a long one made from it by stream copy (cheap to make, slow to encode).
export function makeClips(dir) {
  const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] })
  const short = path.join(dir, 'short.mp4')
  const long = path.join(dir, 'long.mp4')
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=25:duration=2', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '50', short)
  ffmpeg('-stream_loop', '299', '-i', short, '-c', 'copy', long)
  return { short, long }
}

export function request(clip, out, duration) {
  return {
    video: { path: clip, streams: [{ codec_type: 'video', coded_width: 64, coded_height: 48 }], format: { duration } },
    isPreview: false,
    outputPath: out,
    options: {},
  }
}

// One program run through a wrapper that records the exit code; `pid()` is the program's.
export async function startRecorded(parentDir) {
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
export async function finishedJob(app, clip, out) {
  const r = await app.invoke('execute_ffmpeg', { requestData: request(clip, out, 2) })
  assert.equal(r.ok, true, r.reason)
  assert.equal(r.value.code, 0, r.value.stderr)
  return size(out)
}

// Starts jobs in the page and leaves them running (a script that waits would hold up the driver).
export async function startJobs(app, requests) {
  const token = (await app.invoke('ffmpeg_batch_token')).value
  await app.page(
    (rs, t) => {
      window.__e2eJobs = rs.map((r, i) => window.__KESTRUNE__.invoke('execute_ffmpeg', { requestData: r, jobId: `j${i}`, batchToken: t }))
    },
    requests,
    token,
  )
}

// A folder with the clips for the cases of one describe block, made before them and removed
// after them; `dir` and `clips` are set once the block's cases run.
export function clipFolder() {
  const folder = { dir: null, clips: null }
  before(async () => {
    folder.dir = await mkdtemp(path.join(os.tmpdir(), 'kestrune-leave-'))
    folder.clips = makeClips(folder.dir)
  })
  after(async () => folder.dir && (await rm(folder.dir, { recursive: true, force: true })))
  return folder
}
