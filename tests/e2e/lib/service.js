// Starts the maker's service (kestrune-service) on a free loopback port with its own
// database and files folder, and packs this machine's FFmpeg into that folder.
import { spawn } from 'node:child_process'
import { mkdir, mkdtemp, readFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { binary, run } from './harness.js'

export const serviceBinary = process.env.KESTRUNE_SERVICE_BIN ?? path.join(path.dirname(binary), 'kestrune-service')
const packageScript = path.resolve(import.meta.dirname, '../../../scripts/make-ffmpeg-package')
// The program installs only packages signed with its build's key: the local one of its
// build folder (<build>/bin/kestrune -> <build>/signing/update.key).
export const signingKey =
  process.env.KESTRUNE_SIGNING_KEY ?? path.join(path.dirname(path.dirname(binary)), 'signing', 'update.key')

// Packs FFmpeg into `filesDir` (libs.json, the archive and its signature); answers the offered entry.
export async function makeFfmpegPackage(filesDir) {
  const r = await run(packageScript, [filesDir, signingKey], { env: process.env, timeoutMs: 60000 })
  if (r.code !== 0) throw new Error(`make-ffmpeg-package failed (${r.code}): ${r.err}`)
  const libs = JSON.parse(await readFile(path.join(filesDir, 'libs.json'), 'utf8'))
  return libs['linux-x64'][0]
}

// Start settings that run the start-up checks for real against the service at `url`.
export function checkedStartEnv(url) {
  return {
    SERVER_URL: url,
    KESTRUNE_UPDATE_FEED_URL: `${url}/front-api/check_update?app=kestrune`,
    KESTRUNE_TEST_SKIP_STARTUP_CHECKS: '0',
  }
}

// A running service below `root` (files/ and its database `db`): `url` is its base address.
// The caller removes `root` when done.
export async function startService({ root } = {}) {
  root ??= await mkdtemp(path.join(os.tmpdir(), 'kestrune-e2e-service-'))
  const filesDir = path.join(root, 'files')
  const db = path.join(root, 'service.db')
  await mkdir(filesDir, { recursive: true })
  const args = ['--listen', '127.0.0.1:0', '--db', db, '--files', filesDir, '--threads', '2']
  const child = spawn(serviceBinary, args, { stdio: ['ignore', 'pipe', 'pipe'] })
  const killChild = () => child.kill('SIGKILL')
  process.once('exit', killChild)
  let out = ''
  let err = ''
  child.stderr.on('data', (d) => (err += d))
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`kestrune-service did not start: ${err}`)), 10000)
    child.stdout.on('data', (d) => {
      out += d
      const m = /listening on (http:\/\/\S+)\n/.exec(out)
      if (m) {
        clearTimeout(timer)
        resolve(m[1])
      }
    })
    child.once('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`kestrune-service ended with ${code}: ${err}`))
    })
  })
  return {
    root,
    filesDir,
    db,
    url,
    async stop() {
      process.removeListener('exit', killChild)
      if (child.exitCode !== null || child.signalCode !== null) return
      const gone = new Promise((r) => child.once('exit', r))
      child.kill('SIGTERM')
      await gone
    },
  }
}
