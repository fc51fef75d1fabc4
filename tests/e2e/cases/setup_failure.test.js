import assert from 'node:assert/strict'
import { mkdir, mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { describe, it } from 'node:test'
import { binary, run } from '../lib/harness.js'

describe('a failing setup step', () => {
  it('ends the start-up with a panic line in the log and no window', async () => {
    const dataHome = await mkdtemp(path.join(os.tmpdir(), 'kestrune-e2e-fail-'))
    try {
      const workDir = path.join(dataHome, 'com.kestrune.app')
      await mkdir(workDir)
      await writeFile(path.join(workDir, 'SrcVideos'), 'a file where a folder belongs')
      const r = await run(binary, [], { env: { ...process.env, XDG_DATA_HOME: dataHome } })
      assert.notEqual(r.code, 0)
      const log = await readFile(path.join(workDir, 'logs', 'kestrune_rCURRENT.log'), 'utf8')
      assert.match(log, /\] ERROR \[[^\]]+\] Panic at [^:]+:\d+: setup hook failed: Not a directory \(os error 20\)/)
      // The folders before the failing one exist; the ones after it were not attempted.
      for (const made of ['bin', 'logs', 'tmp']) assert.ok((await stat(path.join(workDir, made))).isDirectory(), made)
      await assert.rejects(stat(path.join(workDir, 'OutputVideos')), { code: 'ENOENT' })
    } finally {
      await rm(dataHome, { recursive: true, force: true })
    }
  })
})
