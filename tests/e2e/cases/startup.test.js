import assert from 'node:assert/strict'
import { existsSync, statSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { escapeRe, sleep, startApp, waitFor, waitForPage, waitForVisible } from '../lib/harness.js'

describe('a fresh start', () => {
  let app
  let pageAt
  before(async () => {
    // A short watchdog: a page that shows its window must still get no warn line.
    app = await startApp({ env: { KESTRUNE_SHOW_WATCHDOG_MS: '6000' } })
    await waitForPage(app)
    // The watchdog starts with the window, before the page can load in it.
    pageAt = Date.now()
  })
  after(async () => app && (await app.stop()))

  it('shows the window once the page has mounted', async () => {
    const visible = await waitForVisible(app)
    assert.equal(visible, true)
    assert.equal(await app.browser.getTitle(), 'Kestrune')
  })

  it('creates the folder layout and logs the work directory', async () => {
    for (const dir of ['bin', 'logs', 'tmp', 'SrcVideos', 'OutputVideos', 'data'])
      assert.ok(statSync(path.join(app.workDir, dir)).isDirectory(), dir)
    const log = await app.log()
    assert.match(log, new RegExp(`INFO \\[main\\.cpp:\\d+\\] work_dir: ${escapeRe(app.workDir)}\\n`))
  })

  it('serves the embedded page with the right content types', async () => {
    const r = await app.page(async () => {
      const type = async (u) => {
        const res = await fetch(u)
        return [res.status, res.headers.get('Content-Type')]
      }
      const script = document.querySelector('script[type=module]').src
      const style = document.querySelector('link[rel=stylesheet]').href
      return { page: location.href, html: await type('./index.html'), script: await type(script),
        style: await type(style), missing: await type('./nothing-here.js') }
    })
    assert.equal(r.ok, true, r.reason)
    assert.equal(r.value.page, 'kestrune://app/index.html')
    assert.deepEqual(r.value.html, [200, 'text/html'])
    assert.deepEqual(r.value.script, [200, 'text/javascript'])
    assert.deepEqual(r.value.style, [200, 'text/css'])
    assert.equal(r.value.missing[0], 404)
  })

  it('answers table commands and rejects with their error texts', async () => {
    assert.deepEqual(await app.invoke('ffmpeg_batch_token'), { ok: true, value: 1 })
    assert.deepEqual(await app.invoke('check_file_exists', { path: app.workDir }), { ok: true, value: true })
    assert.deepEqual(await app.invoke('no_such_command'), { ok: false, reason: 'Command no_such_command not found' })
    assert.deepEqual(await app.invoke('plugin:nothing|here'), { ok: false, reason: 'Command plugin:nothing|here not found' })
    assert.deepEqual(await app.invoke('read_directory', {}), {
      ok: false,
      reason: 'invalid args `path` for command `read_directory`: command read_directory missing required key path',
    })
  })

  it('refuses messages that do not come through the page bridge', async () => {
    // A sub-frame (or any script without the bridge) can reach the bridge's addresses, not the
    // secret: a call is refused, the event request too, and no method but POST is taken.
    const r = await app.page(async () => {
      const base = 'kestrune://app/__bridge/'
      const answer = async (path, init) => {
        const res = await fetch(base + path, init)
        return [res.status, await res.json()]
      }
      return {
        call: await answer('call', { method: 'POST', body: JSON.stringify({ cmd: 'ffmpeg_batch_token', args: {} }) }),
        events: await answer('events', { method: 'POST', body: '{}' }),
        get: await answer('call'),
      }
    })
    assert.equal(r.ok, true, r.reason)
    assert.match(r.value.call[1].err, /^refused: the message does not come from the application page$/)
    assert.equal(r.value.events[0], 403)
    assert.match(r.value.events[1].err, /does not come from the application page/)
    assert.equal(r.value.get[0], 405)
    const framed = await app.page(
      () =>
        new Promise((resolve) => {
          const f = document.createElement('iframe')
          f.srcdoc = '<p>x</p>'
          f.onload = () => resolve(typeof f.contentWindow.__KESTRUNE_IPC__)
          document.body.appendChild(f)
        }),
    )
    assert.deepEqual(framed, { ok: true, value: 'undefined' })
  })

  it('delivers emitted events through native to every listener, until unlistened', async () => {
    const r = await app.page(async () => {
      const k = window.__KESTRUNE__
      const seen = []
      const stopA = k.listen('PING', (p) => seen.push(['a', p]))
      const stopB = k.listen('PING', (p) => seen.push(['b', p]))
      k.listen('OTHER', (p) => seen.push(['other', p]))
      const arrived = new Promise((res) => {
        const stop = k.listen('PING', () => {
          stop()
          res()
        })
      })
      await k.emit('PING', { n: 1, text: 'é\u2028"' })
      await arrived
      stopA()
      const second = new Promise((res) => {
        const stop = k.listen('PING', () => {
          stop()
          res()
        })
      })
      await k.emit('PING', 2)
      await second
      stopB()
      return seen
    })
    assert.deepEqual(r, {
      ok: true,
      value: [
        ['a', { n: 1, text: 'é\u2028"' }],
        ['b', { n: 1, text: 'é\u2028"' }],
        ['b', 2],
      ],
    })
  })

  it('has every event sent before an answer delivered by the time that answer arrives', async () => {
    // Emits in a row, awaited and not: each one's own event is there once its call settles,
    // and all of them come in the order they were sent.
    const r = await app.page(async () => {
      const k = window.__KESTRUNE__
      const seen = []
      const stop = k.listen('ORDER', (n) => seen.push(n))
      const late = []
      for (let n = 0; n < 30; n++) {
        if (n % 3) late.push(k.emit('ORDER', n).then(() => seen.includes(n)))
        else {
          await k.emit('ORDER', n)
          late.push(seen.includes(n))
        }
      }
      const settled = await Promise.all(late)
      stop()
      return { seen, settled }
    })
    assert.equal(r.ok, true, r.reason)
    assert.deepEqual(r.value.seen, [...Array(30).keys()])
    assert.deepEqual(r.value.settled, Array(30).fill(true))
  })

  it('writes forwarded page records into the log as [frontend:0]', async () => {
    const ok = await app.invoke('write_frontend_logs', {
      records: [
        { level: 'warn', message: 'page warned', extra: 1 },
        { level: 'error', message: 'a\r\nb\nc' },
        ['info', 'from an array'],
        { level: 'WARN', message: 'upper-case level' },
        { level: 'debug', message: 'debug is filtered' },
        { level: 'trace', message: 'trace is filtered' },
        { level: 'whatever', message: 'unknown level' },
      ],
    })
    assert.deepEqual(ok, { ok: true, value: null })
    const log = await waitFor(async () => ((await app.log()).includes('unknown level') ? app.log() : ''), { what: 'log lines' })
    const lines = log.split('\n')
    const line = (text) => lines.find((l) => l.endsWith(text))
    assert.match(line('page warned') ?? '', /\] WARN \[frontend:0\] page warned$/)
    assert.match(line('a\\nb\\nc') ?? '', /\] ERROR \[frontend:0\] a\\nb\\nc$/)
    assert.match(line('from an array') ?? '', /\] INFO \[frontend:0\] from an array$/)
    assert.match(line('upper-case level') ?? '', /\] INFO \[frontend:0\] upper-case level$/)
    assert.match(line('unknown level') ?? '', /\] INFO \[frontend:0\] unknown level$/)
    assert.ok(!log.includes('is filtered'))
    assert.ok(!lines.some((l) => l === 'b' || l === 'c'))
  })

  it('rejects malformed records and writes none of them', async () => {
    const prefix = 'invalid args `records` for command `write_frontend_logs`: '
    const good = ['info', 'not written']
    const cases = [
      [[good, ['info']], 'invalid length 1, expected a sequence of 2 strings'],
      [[good, { level: 'info' }], 'missing field `message`'],
      [[good, { level: 'info', message: 5 }], 'invalid type: integer `5`, expected a string'],
      [[good, 'text'], 'invalid type: string "text", expected a FrontendLogRecord (a map with level and message, or a sequence of 2 strings)'],
      ['nope', 'invalid type: string "nope", expected a sequence'],
    ]
    for (const [records, reason] of cases)
      assert.deepEqual(await app.invoke('write_frontend_logs', { records }), { ok: false, reason: prefix + reason })
    assert.deepEqual(await app.invoke('write_frontend_logs', {}), {
      ok: false,
      reason: prefix + 'command write_frontend_logs missing required key records',
    })
    assert.ok(!(await app.log()).includes('not written'))
  })

  it('logs no watchdog line when the page showed the window', async () => {
    // It says nothing when it finds the window shown: wait past its 6 s from the latest
    // moment it can have started, plus a second for it to look and write.
    await sleep(Math.max(0, pageAt + 7000 - Date.now()))
    assert.ok(!(await app.log()).includes('Frontend did not show the main window'), 'the watchdog warned although the page showed the window')
  })

  it('offers window, clipboard and os services to the page', async () => {
    const call = (cmd, args) => app.invoke(cmd, args)
    assert.deepEqual(await call('plugin:window|set_theme', { theme: 'dark' }), { ok: true, value: null })
    assert.deepEqual(await call('plugin:window|set_theme', { theme: null }), { ok: true, value: null })
    assert.match((await call('plugin:window|set_theme', { theme: 'blue' })).reason, /^invalid args `theme`/)
    assert.deepEqual(await call('plugin:window|set_background_color', { color: '#1d232a' }), { ok: true, value: null })
    assert.match((await call('plugin:window|set_background_color', { color: 'not a colour' })).reason, /^invalid args `color`/)
    assert.equal(typeof (await call('plugin:window|is_maximized')).value, 'boolean')
    assert.deepEqual(await call('plugin:clipboard|write_text', { text: 'copied ✓' }), { ok: true, value: null })
    assert.deepEqual(await call('plugin:clipboard|read_text'), { ok: true, value: 'copied ✓' })
    const info = await call('plugin:os|info')
    assert.equal(info.value.platform, 'linux')
    assert.equal(info.value.platform_id, 'linux-x64')
    assert.deepEqual(await call('plugin:path|app_data_dir'), { ok: true, value: app.workDir })
    assert.match((await call('plugin:shell|open', { path: 'javascript:alert(1)' })).reason, /^invalid args `path`/)
  })

  it('lets the page decide on a close request while it intercepts them', async () => {
    const r = await app.page(async () => {
      const k = window.__KESTRUNE__
      let asked = 0
      const stop = await k.appWindow.onCloseRequested(() => asked++)
      const seen = new Promise((res) => {
        const u = k.listen('kestrune://close-requested', () => {
          u()
          res()
        })
      })
      await k.invoke('plugin:window|close')
      await seen
      const visible = await k.appWindow.isVisible()
      stop()
      return { asked, visible }
    })
    assert.deepEqual(r, { ok: true, value: { asked: 1, visible: true } })
  })

  it('keeps the window geometry, without visibility or decorations', async () => {
    await app.invoke('plugin:window|unmaximize')
    const file = path.join(app.workDir, 'data', 'window-state.json')
    const state = await waitFor(async () => existsSync(file) && JSON.parse(await readFile(file, 'utf8')), { what: 'window-state.json' })
    assert.deepEqual(Object.keys(state.main).sort(), ['fullscreen', 'height', 'maximized', 'width', 'x', 'y'])
    assert.ok(state.main.width >= 960 && state.main.height >= 600)
  })
})
