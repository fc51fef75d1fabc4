import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { mkdir, mkdtemp, rm, symlink, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { startApp, waitForPage } from '../lib/harness.js'

describe('local media and file-system scope', () => {
  let app
  let outside
  const bytes = Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7 + 3) & 255))

  before(async () => {
    app = await startApp()
    await waitForPage(app)
    outside = await mkdtemp(path.join(os.tmpdir(), 'kestrune-outside-'))
    await writeFile(path.join(outside, 'secret.txt'), 'keep me')
    // Not in SrcVideos: the library renames a spaced name there as soon as it loads.
    await writeFile(path.join(app.workDir, 'tmp', 'clip one.mp4'), bytes)
    await writeFile(path.join(app.workDir, 'tmp', 'clip.webm'), bytes.subarray(0, 100))
    await writeFile(path.join(outside, 'other.mp4'), bytes)
    await symlink(outside, path.join(app.workDir, 'tmp', 'escape'))
  })
  after(async () => {
    if (app) await app.stop()
    if (outside) await rm(outside, { recursive: true, force: true })
  })

  // fetch() in the page, with the body as an array of numbers.
  const fetchInPage = (url, range) =>
    app.page(
      async (u, r) => {
        const res = await fetch(u, r ? { headers: { Range: r } } : {})
        const body = Array.from(new Uint8Array(await res.arrayBuffer()))
        const h = (n) => res.headers.get(n)
        return { status: res.status, type: h('Content-Type'), range: h('Content-Range'), length: h('Content-Length'), body }
      },
      url,
      range,
    )

  const mediaUrl = (p) => app.page((f) => window.__KESTRUNE__.path.convertFileSrc(f), p).then((r) => r.value)

  it('answers a Range request with 206 and exactly those bytes', async () => {
    const url = await mediaUrl(path.join(app.workDir, 'tmp', 'clip one.mp4'))
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/.*clip%20one\.mp4$/)
    const cases = [
      ['bytes=10-19', 10, 19],
      ['bytes=4000-', 4000, 4095],
      ['bytes=-16', 4080, 4095],
      ['bytes=4090-99999', 4090, 4095],
    ]
    for (const [range, start, end] of cases) {
      const r = await fetchInPage(url, range)
      assert.equal(r.ok, true, r.reason)
      assert.equal(r.value.status, 206, range)
      assert.equal(r.value.type, 'video/mp4')
      assert.equal(r.value.range, `bytes ${start}-${end}/4096`, range)
      assert.deepEqual(r.value.body, Array.from(bytes.subarray(start, end + 1)), range)
    }
  })

  it('serves the whole file without a Range, and 416 past its end', async () => {
    const url = await mediaUrl(path.join(app.workDir, 'tmp', 'clip.webm'))
    const whole = await fetchInPage(url)
    assert.equal(whole.value.status, 200)
    assert.equal(whole.value.type, 'video/webm')
    assert.equal(whole.value.body.length, 100)
    const past = await fetchInPage(url, 'bytes=100-')
    assert.equal(past.value.status, 416)
    assert.equal(past.value.range, 'bytes */100')
  })

  it('plays a real clip in a video element', async () => {
    const clip = path.join(app.workDir, 'tmp', 'real clip.mp4')
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=2',
      '-pix_fmt', 'yuv420p', '-c:v', 'libx264', clip])
    const r = await app.page(
      (u) =>
        new Promise((resolve) => {
          const v = document.createElement('video')
          v.muted = true
          v.src = u
          v.addEventListener('loadeddata', () => resolve({ width: v.videoWidth, duration: v.duration }))
          v.addEventListener('error', () => resolve({ error: v.error && v.error.code }))
          setTimeout(() => resolve({ timeout: v.readyState }), 15000)
        }),
      await mediaUrl(clip),
    )
    assert.deepEqual(r.value, { width: 320, duration: 2 })
  })

  it('serves no media outside the readable folders, also not through a link', async () => {
    for (const p of [path.join(outside, 'other.mp4'), path.join(app.workDir, 'tmp', 'escape', 'other.mp4'),
      path.join(app.workDir, '..', path.basename(outside), 'other.mp4')]) {
      const r = await fetchInPage(await mediaUrl(p))
      assert.equal(r.value.status, 403, p)
    }
  })

  it('reads and writes below the work directory', async () => {
    const k = (cmd, args) => app.invoke(`plugin:fs|${cmd}`, args)
    const dir = path.join(app.workDir, 'tmp', 'a', 'b')
    assert.deepEqual(await k('mkdir', { path: dir, recursive: true }), { ok: true, value: null })
    assert.deepEqual(await k('write_text_file', { path: path.join(dir, 'x.txt'), contents: 'hé' }), { ok: true, value: null })
    assert.deepEqual(await k('read_text_file', { path: 'tmp/a/b/x.txt', baseDir: 'AppData' }), { ok: true, value: 'hé' })
    assert.deepEqual(await k('exists', { path: 'tmp/a/b/x.txt', baseDir: 'AppData' }), { ok: true, value: true })
    assert.deepEqual(await k('copy_file', { fromPath: path.join(dir, 'x.txt'), toPath: path.join(dir, 'y.txt') }), { ok: true, value: null })
    const list = await k('read_dir', { path: dir })
    assert.deepEqual(list.value.map((e) => e.name).sort(), ['x.txt', 'y.txt'])
    assert.deepEqual(await k('remove', { path: path.join(app.workDir, 'tmp', 'a'), recursive: true }), { ok: true, value: null })
    assert.equal(existsSync(path.join(app.workDir, 'tmp', 'a')), false)
    // Removing the link removes the link, not what it points at.
    assert.deepEqual(await k('remove', { path: path.join(app.workDir, 'tmp', 'escape') }), { ok: true, value: null })
    assert.equal(readFileSync(path.join(outside, 'secret.txt'), 'utf8'), 'keep me')
    await symlink(outside, path.join(app.workDir, 'tmp', 'escape'))
  })

  it('cannot write, copy or remove outside the work directory', async () => {
    const k = (cmd, args) => app.invoke(`plugin:fs|${cmd}`, args)
    const secret = path.join(outside, 'secret.txt')
    const viaLink = path.join(app.workDir, 'tmp', 'escape', 'secret.txt')
    const viaDots = path.join(app.workDir, 'tmp', '..', '..', path.basename(outside), 'secret.txt')
    const viaMissing = path.join(app.workDir, 'tmp', 'missing', '..', '..', '..', path.basename(outside), 'new.txt')
    const refused = /^path not allowed for writing: /
    for (const target of [secret, viaLink, viaDots, viaMissing, path.join(outside, 'new.txt')]) {
      const w = await k('write_text_file', { path: target, contents: 'x' })
      assert.equal(w.ok, false, target)
      assert.match(w.reason, refused)
      const c = await k('copy_file', { fromPath: path.join(app.workDir, 'tmp', 'clip.webm'), toPath: target })
      assert.match(c.reason, refused, target)
      const r = await k('remove', { path: target })
      assert.match(r.reason, refused, target)
      const m = await k('mkdir', { path: target, recursive: true })
      assert.match(m.reason, refused, target)
    }
    for (const whole of [app.workDir, outside]) assert.match((await k('remove', { path: whole, recursive: true })).reason, refused)
    assert.equal(readFileSync(secret, 'utf8'), 'keep me')
    assert.equal(existsSync(path.join(outside, 'new.txt')), false)
    assert.ok(existsSync(app.workDir))
    // Reading outside is refused as well, until a dialog hands the folder over.
    const read = await k('read_text_file', { path: secret })
    assert.match(read.reason, /^path not allowed for reading: /)
    assert.match((await k('read_dir', { path: outside })).reason, /^path not allowed for reading: /)
  })
})
