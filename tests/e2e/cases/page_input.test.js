import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtemp, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { startApp, waitForPage, waitForVisible } from '../lib/harness.js'

// Hostile values sent through the real web view's message handler.
describe('what the page sends through the real bridge', () => {
  let app
  let dir
  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'kestrune-e2e-input-'))
    app = await startApp()
    await waitForPage(app)
    await waitForVisible(app)
  })
  after(async () => {
    if (app) await app.stop()
    if (dir) await rm(dir, { recursive: true, force: true })
  })

  // Built inside the page: WebDriver itself cannot carry such values.
  const deepCall = (levels) =>
    app.page((n) => {
      let v = 7
      for (let i = 0; i < n; i++) v = [v]
      return window.__KESTRUNE__.invoke('execute_ffmpeg', { requestData: v })
    }, levels)

  it('refuses arguments nested deeper than 512 levels and goes on answering', async () => {
    for (const levels of [1000, 100000, 1000000]) {
      const r = await deepCall(levels)
      assert.equal(r.ok, false, `${levels} levels were accepted`)
      if (levels === 1000) assert.equal(r.reason, 'refused: the message nests deeper than 512 levels')
      // The program is still there and answers.
      assert.equal((await app.invoke('check_file_exists', { path: '/' })).value, true, `after ${levels} levels`)
    }
    // 510 levels of requestData, 512 with the message and its arguments, reach the command.
    const fine = await deepCall(510)
    assert.deepEqual(fine, { ok: false, reason: 'Failed to parse request: invalid type: sequence, expected a string' })
  })

  it('reads and writes no FIFO, and a write replaces the file whole', async () => {
    const fifo = path.join(app.workDir, 'tmp', 'pipe.txt')
    execFileSync('mkfifo', [fifo])
    const started = Date.now()
    // Each call would wait for the other end of the FIFO, and the page with it.
    const read = await app.invoke('plugin:fs|read_text_file', { path: 'tmp/pipe.txt', baseDir: 'AppData' })
    assert.deepEqual(read, { ok: false, reason: `cannot read ${fifo}: not a regular file` })
    const write = await app.invoke('plugin:fs|write_text_file', { path: 'tmp/pipe.txt', contents: 'x', baseDir: 'AppData' })
    assert.deepEqual(write, { ok: false, reason: `cannot write ${fifo}: not a regular file` })
    assert.ok(Date.now() - started < 10000, 'the calls waited')
    assert.ok((await stat(fifo)).isFIFO(), 'the FIFO is still there')

    // A write goes whole to a new file renamed over the old one.
    const file = path.join(app.workDir, 'tmp', 'note.txt')
    await writeFile(file, 'old text')
    const before = await stat(file)
    const ok = await app.invoke('plugin:fs|write_text_file', { path: 'tmp/note.txt', contents: 'new text', baseDir: 'AppData' })
    assert.equal(ok.ok, true, ok.reason)
    assert.equal(await readFile(file, 'utf8'), 'new text')
    assert.notEqual((await stat(file)).ino, before.ino, 'the old file was written in place')
    assert.deepEqual((await readdir(path.join(app.workDir, 'tmp'))).sort(), ['note.txt', 'pipe.txt'])
  })

  it('refuses paths holding a NUL in commands and services and touches nothing', async () => {
    const want = (shown) => `invalid value: string "${shown}", expected a path without NUL characters`
    const cases = [
      ['check_file_exists', { path: '/etc/passwd\u0000nothere' }, 'invalid args `path` for command `check_file_exists`: ' + want('/etc/passwd\\0nothere')],
      ['unzip_file', { zipPath: '/x.zip', destDir: dir + '/made\u0000x' }, 'invalid args `destDir` for command `unzip_file`: ' + want(dir + '/made\\0x')],
      ['plugin:fs|exists', { path: '/etc/passwd\u0000x' }, 'invalid args `path`: ' + want('/etc/passwd\\0x')],
      ['plugin:fs|mkdir', { path: 'made\u0000x', baseDir: 'AppData' }, 'invalid args `path`: ' + want('made\\0x')],
      ['plugin:fs|remove', { path: 'logs\u0000x', baseDir: 'AppData', recursive: true }, 'invalid args `path`: ' + want('logs\\0x')],
      ['plugin:shell|open', { path: dir + '\u0000x' }, 'invalid args `path`: ' + want(dir + '\\0x')],
      ['plugin:dialog|open', { defaultPath: dir + '\u0000x' }, 'invalid args `defaultPath`: ' + want(dir + '\\0x')],
    ]
    for (const [cmd, args, reason] of cases) {
      assert.deepEqual(await app.invoke(cmd, args), { ok: false, reason }, cmd)
    }
    await assert.rejects(stat(path.join(dir, 'made')))
    await assert.rejects(stat(path.join(app.workDir, 'made')))
    assert.ok((await stat(path.join(app.workDir, 'logs'))).isDirectory())
  })
})
