import assert from 'node:assert/strict'
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { answerDialog, binary, busRoundTrip, dragUris, escapeRe, startApp, waitFor, waitForPage, waitForVisible, xdotool } from '../lib/harness.js'

describe('the page frame in the real window', () => {
  let app
  before(async () => {
    app = await startApp()
    await waitForPage(app)
    await waitForVisible(app)
  })
  after(async () => app && (await app.stop()))

  it('forwards console output to the log file in one batch, without debug lines', async () => {
    const r = await app.page(() => {
      console.log('e2e console line', { n: 1 })
      console.debug('e2e debug line')
      console.warn('e2e two\nlines')
      console.error(new Error('e2e failure'))
    })
    assert.equal(r.ok, true, r.reason)
    // The batch goes out after the 3 s timer.
    const log = await waitFor(async () => {
      const text = await app.log()
      return text.includes('e2e failure') ? text : ''
    }, { timeoutMs: 15000, what: 'forwarded lines in the log' })
    assert.match(log, /\] INFO \[frontend:0\] e2e console line \{"n":1\}\n/)
    assert.match(log, new RegExp(escapeRe('] WARN [frontend:0] e2e two\\nlines\n')))
    assert.match(log, /\] ERROR \[frontend:0\] .*e2e failure/)
    assert.doesNotMatch(log, /e2e debug line/)
  })

  it('keeps the page on F5 and Ctrl+R, with the default action prevented', async () => {
    await app.page(() => {
      window.__e2eMarker = 'still here'
      window.__e2eKeys = []
      window.addEventListener('keydown', (e) => window.__e2eKeys.push([e.key, e.defaultPrevented]))
    })
    await app.browser.$('[data-testid="status-bar"]').click()
    await app.browser.keys(['F5'])
    await app.browser.keys(['Control', 'r'])
    // A last plain key: once the page has it, the two before it have been handled.
    await app.browser.keys(['x'])
    const r = await waitFor(async () => {
      const v = (await app.page(() => ({ marker: window.__e2eMarker, keys: window.__e2eKeys ?? [] }))).value
      return v?.keys.some(([k]) => k === 'x') && v
    }, { what: 'the keys to reach the page' })
    await busRoundTrip(app)
    assert.equal((await app.page(() => window.__e2eMarker)).value, 'still here')
    assert.deepEqual(r.keys.filter(([k]) => k === 'F5' || k === 'r'), [['F5', true], ['r', true]])
  })

  it('keeps the page when a link is dropped on it', async () => {
    await app.page(() => {
      window.__e2eMarker = 'still here'
    })
    // Over the player column; dragUris waits until the source has seen the drag end. The
    // window answered the drag, and refused it: a link is no file to import.
    const drop = await dragUris(['http://127.0.0.1:9/elsewhere'], { x: 600, y: 400 })
    assert.ok(drop.answers > 0, 'the window never answered the drag')
    assert.equal(drop.accepted, false)
    await busRoundTrip(app)
    const r = await app.page(() => ({ href: location.href, marker: window.__e2eMarker }))
    assert.deepEqual(r.value, { href: 'kestrune://app/index.html', marker: 'still here' })
  })

  it('shows its own edit menu on a text field, and Copy puts the selection on the clipboard', async () => {
    await app.page(() => {
      const input = document.createElement('input')
      input.id = 'e2e-field'
      input.value = 'copied words'
      input.style.cssText = 'position:fixed;top:200px;left:200px;width:200px;z-index:100'
      document.body.appendChild(input)
      input.focus()
      input.setSelectionRange(0, 6)
    })
    await app.invoke('plugin:clipboard|write_text', { text: 'before' })
    const field = await app.browser.$('#e2e-field')
    // On the selected word itself: a right-click elsewhere in the field moves the caret.
    await app.browser.action('pointer').move({ origin: field, x: -92, y: 0 }).down({ button: 2 }).up({ button: 2 }).perform()
    // The native pop-up is a window of its own; once it is mapped it takes the keyboard:
    // the first item (Cut), then down to Copy.
    await waitFor(() => {
      try {
        return xdotool('search', '--onlyvisible', '--class', 'kestrune').split('\n').length > 1
      } catch {
        return false
      }
    }, { what: 'the edit menu' })
    xdotool('key', 'Down')
    xdotool('key', 'Down')
    xdotool('key', 'Return')
    const copied = await waitFor(async () => {
      const r = await app.invoke('plugin:clipboard|read_text')
      return r.value === 'copied' ? r.value : ''
    }, { what: 'the copied text' })
    assert.equal(copied, 'copied')
    const value = await app.page(() => document.getElementById('e2e-field').value)
    assert.equal(value.value, 'copied words')
  })
})

describe('leaving the program', () => {
  let app
  let dir
  let exitFile
  let pidFile
  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'kestrune-exit-'))
    exitFile = path.join(dir, 'exit-code')
    pidFile = path.join(dir, 'ffmpeg-pid')
    const wrapper = path.join(dir, 'kestrune-wrapper')
    // Records the program's exit code for the test; the driver starts this instead.
    await writeFile(wrapper, `#!/bin/sh\n"${binary}" "$@"\necho $? > "${exitFile}"\n`)
    await chmod(wrapper, 0o755)
    // An encoder that runs until it is stopped, found first on the program's PATH.
    const prepare = async (workDir) => {
      const bin = path.join(workDir, 'ffmpeg', 'bin')
      await mkdir(bin, { recursive: true })
      await writeFile(path.join(bin, 'ffmpeg'), `#!/bin/sh\necho $$ > "${pidFile}"\nexec sleep 60\n`)
      await chmod(path.join(bin, 'ffmpeg'), 0o755)
    }
    app = await startApp({ program: wrapper, prepare })
    await waitForPage(app)
    await waitForVisible(app)
  })
  after(async () => {
    if (app) await app.stop()
    if (dir) await rm(dir, { recursive: true, force: true })
  })

  it('asks first: No keeps the window and the running job, Yes stops the job and exits with 0', async () => {
    const requestData = {
      video: { path: path.join(dir, 'in.mp4'), streams: [{ codec_type: 'video', coded_width: 64, coded_height: 48 }], format: { duration: 2 } },
      isPreview: false,
      outputPath: path.join(dir, 'out.mp4'),
      options: {},
    }
    // Started and left running in the page: a script that waits would hold up the driver.
    await app.page((r) => {
      window.__e2eJob = window.__KESTRUNE__.invoke('execute_ffmpeg', { requestData: r, jobId: 'j1', batchToken: 1 })
    }, requestData)
    const pid = Number(await waitFor(() => readFile(pidFile, 'utf8').catch(() => ''), { what: 'the running encoder' }))
    const alive = () => {
      try {
        process.kill(pid, 0)
        return true
      } catch {
        return false
      }
    }

    await app.browser.$('[data-testid="close"]').click()
    // The question is gone: the page has its No, and goes no further.
    await answerDialog('Confirm', 'alt+n')
    await busRoundTrip(app)
    assert.deepEqual(await app.invoke('plugin:window|is_visible'), { ok: true, value: true })
    assert.equal(await readFile(exitFile, 'utf8').catch(() => null), null)
    assert.equal(alive(), true, 'the job still runs')

    // A close request of the window itself asks the same question.
    app.invoke('plugin:window|close').catch(() => {})
    await answerDialog('Confirm', 'alt+y')
    const code = await waitFor(() => readFile(exitFile, 'utf8').catch(() => ''), { timeoutMs: 15000, what: 'the exit code' })
    assert.equal(code.trim(), '0')
    assert.match(await app.log(), new RegExp(`INFO \\[attempt\\.cpp:\\d+\\] Stopped ffmpeg pid ${pid}\\n`))
  })
})
