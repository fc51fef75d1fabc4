// Starts the real program through WebKitWebDriver with a fresh data folder and drives it
// with webdriverio. DISPLAY must point at a running X server (run.sh starts Xvfb).
import { execFileSync, spawn } from 'node:child_process'
import { mkdir, mkdtemp, readFile, rm, symlink } from 'node:fs/promises'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { remote } from 'webdriverio'

export const binary = process.env.KESTRUNE_BIN ?? path.resolve(import.meta.dirname, '../../../build/bin/kestrune')

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer()
    srv.unref()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

async function waitForPort(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs
  while (Date.now() < deadline) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => {
        s.end()
        resolve(true)
      })
      s.on('error', () => resolve(false))
    })
    if (ok) return
    await sleep(50)
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`)
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// `s` as a regular expression that matches it literally.
export const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

export async function waitFor(fn, { timeoutMs = 10000, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs
  let last
  while (Date.now() < deadline) {
    last = await fn()
    if (last) return last
    await sleep(intervalMs)
  }
  throw new Error(`timed out waiting for ${what} (last value: ${JSON.stringify(last)})`)
}

// Start-up update and support checks stay off unless a run asks for them.
// Nothing listens on port 9: the sign-in at start and any update check fail at once unless a
// run names a service.
export const quietStartEnv = {
  KESTRUNE_TEST_SKIP_STARTUP_CHECKS: '1',
  SERVER_URL: 'http://127.0.0.1:9',
  KESTRUNE_UPDATE_FEED_URL: 'http://127.0.0.1:9/front-api/check_update?app=kestrune',
}

// One program run: its own data folder and its own driver (the driver passes its
// environment to the program, and each run needs its own).
// `prepare(workDir)` may put files in place before the program starts; `program` replaces
// the binary the driver starts (a wrapper that records the exit code, for instance).
// `dataHome` reuses the data folder of an earlier run (stopped with `keep`), for a restart.
export async function startApp({ env = {}, prepare, program = binary, dataHome: reuse } = {}) {
  const dataHome = reuse ?? (await mkdtemp(path.join(os.tmpdir(), 'kestrune-e2e-')))
  const workDir = path.join(dataHome, 'com.kestrune.app')
  if (prepare) await prepare(workDir)
  const port = await freePort()
  const appEnv = { ...process.env, XDG_DATA_HOME: dataHome, ...quietStartEnv, ...env }
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env: appEnv,
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  let driverErr = ''
  // A test that dies must not leave its driver behind.
  const killDriver = () => driver.kill('SIGKILL')
  process.once('exit', killDriver)
  driver.stderr.on('data', (d) => (driverErr += d))
  await waitForPort(port, 10000)
  const startedAt = Date.now()
  let browser
  try {
    browser = await remote({
      hostname: '127.0.0.1',
      port,
      logLevel: 'error',
      connectionRetryCount: 0,
      capabilities: {
        'wdio:enforceWebDriverClassic': true,
        'webkitgtk:browserOptions': { binary: program, args: ['--automation'] },
      },
    })
  } catch (e) {
    driver.kill('SIGKILL')
    throw new Error(`no session: ${e.message}\n${driverErr}`)
  }
  const app = {
    browser,
    dataHome,
    workDir,
    env: appEnv,
    startedAt,
    logFile: path.join(workDir, 'logs', 'kestrune_rCURRENT.log'),
    async log() {
      return readFile(app.logFile, 'utf8').catch(() => '')
    },
    // Runs an async function in the page: {ok: true, value} or {ok: false, reason}.
    async page(fn, ...args) {
      // Settled inside the page. The rejection text is `reason`: a result object with an
      // `error` key would read as a WebDriver error.
      const script =
        'const args = arguments; return new Promise((r) => r((' + fn.toString() + ')(...args))).then(' +
        '(value) => ({ ok: true, value }), (error) => ({ ok: false, reason: String(error) }));'
      return browser.execute(script, ...args)
    },
    async invoke(cmd, args = {}) {
      return app.page((c, a) => window.__KESTRUNE__.invoke(c, a), cmd, args)
    },
    async stop({ keep = false } = {}) {
      try {
        await browser.deleteSession()
      } catch {
        // the program may be gone already
      }
      process.removeListener('exit', killDriver)
      if (driver.exitCode === null && driver.signalCode === null) {
        const gone = new Promise((r) => driver.once('exit', r))
        driver.kill('SIGTERM')
        await gone
      }
      if (!keep) await rm(dataHome, { recursive: true, force: true })
    },
  }
  return app
}

// Links this machine's FFmpeg tools into the program's own tool folder, standing in for the
// installed package (for `prepare`).
export async function linkSystemFfmpeg(workDir, tools = ['ffmpeg', 'ffprobe']) {
  const bin = path.join(workDir, 'ffmpeg', 'bin')
  await mkdir(bin, { recursive: true })
  for (const tool of tools) await symlink(execFileSync('which', [tool]).toString().trim(), path.join(bin, tool))
}

// Waits until the page's bridge exists (the page has loaded).
export async function waitForPage(app) {
  await waitFor(() => app.browser.execute(() => typeof window.__KESTRUNE__ === 'object'), { what: 'the page' })
}

// Whether the page has finished its start-up update check in this run.
export async function updateChecked(app) {
  return (await app.page(() => sessionStorage.getItem('hasCheckedUpdate'))).value === 'true'
}

// Waits until the program's window is shown (by the page or by the watchdog).
export function waitForVisible(app, options = {}) {
  return waitFor(async () => (await app.invoke('plugin:window|is_visible')).value, { what: 'visible window', ...options })
}

export function run(cmd, args, { env, timeoutMs = 20000 } = {}) {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    let err = ''
    p.stdout.on('data', (d) => (out += d))
    p.stderr.on('data', (d) => (err += d))
    const t = setTimeout(() => {
      p.kill('SIGKILL')
      reject(new Error(`${cmd} did not end within ${timeoutMs} ms`))
    }, timeoutMs)
    p.on('exit', (code) => {
      clearTimeout(t)
      resolve({ code, out, err })
    })
  })
}

// Drives native dialogs by keyboard (xdotool, through XTEST), as a user would.
export function xdotool(...args) {
  return execFileSync('xdotool', args, { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim()
}

// The ids of the shown windows titled `title` (none: xdotool fails).
function shownWindows(title) {
  try {
    return xdotool('search', '--onlyvisible', '--name', `^${escapeRe(title)}$`).split('\n')
  } catch {
    return []
  }
}

// The id of the first shown window titled `title`, or ''.
const shownWindowNamed = (title) => shownWindows(title)[0] ?? ''

function holdsFocus(id) {
  try {
    return xdotool('getwindowfocus') === id
  } catch {
    return false
  }
}

// Answers the dialog titled `title` with `keys` (a key name, or xdotool commands chained in
// one call) until the dialog is gone: the sign that it took the answer. The keys go only
// once the dialog is shown and holds the input focus; when the dialog is still there a while
// later (the keys came before it listened), it gets the focus and the keys again.
export async function answerDialog(title, keys, { timeoutMs = 10000, retryMs = 1500 } = {}) {
  const chain = Array.isArray(keys) ? keys : ['key', keys]
  const id = await waitFor(() => shownWindowNamed(title), { what: `a window named ${title}` })
  const shown = () => shownWindowNamed(title) === id
  const deadline = Date.now() + timeoutMs
  while (shown()) {
    if (Date.now() > deadline) throw new Error(`the dialog ${title} did not take ${chain.join(' ')}`)
    try {
      xdotool('windowfocus', '--sync', id)
    } catch {
      continue // gone meanwhile, or not ready for the focus yet
    }
    if (!(await waitFor(() => holdsFocus(id), { timeoutMs: 1000, intervalMs: 20 }).catch(() => false))) continue
    xdotool(...chain)
    await waitFor(() => !shown(), { timeoutMs: retryMs, intervalMs: 50 }).catch(() => {})
  }
}

// Sends an event through native to the page and waits until the page has it: whatever
// native sent the page before has been handled by then.
export async function busRoundTrip(app) {
  const token = `${Date.now()}-${Math.random()}`
  const r = await app.page((t) => {
    window.__e2eTrips ??= new Set()
    const stop = window.__KESTRUNE__.listen('E2E_ROUND_TRIP', (p) => {
      window.__e2eTrips.add(p)
      stop()
    })
    return window.__KESTRUNE__.emit('E2E_ROUND_TRIP', t)
  }, token)
  if (!r.ok) throw new Error(`round trip: ${r.reason}`)
  await waitFor(async () => (await app.page((t) => window.__e2eTrips.has(t), token)).value, { intervalMs: 20, what: 'the round trip' })
}

// Drags `files` from a small drag-source window (as a file manager offers them) and drops
// them at screen point `to`, moving the real pointer through XTEST.
export function dragFiles(files, to) {
  return dragUris(files.map((f) => 'file://' + f.split('/').map(encodeURIComponent).join('/')), to)
}

// The same for any addresses (a link dragged out of a browser). Resolves to whether the
// target's last answer took the drop, and how many answers it gave.
// The toolkit keeps one position on its way to the drop target at a time: a pointer move
// while one is unanswered is not sent at all, and letting go drops only at the last point
// the target heard of, and only if its last answer took the drop. So after each move over
// the program's window the drag waits until the source has handled the pointer there and
// the target has answered since; the button goes up only after the answer to the last point.
export async function dragUris(uris, to, { timeoutMs = 10000 } = {}) {
  const source = path.join(path.dirname(binary), 'kestrune_drag_source')
  const from = { x: 1180, y: 940 }
  const p = spawn(source, [String(from.x - 60), String(from.y - 40), ...uris], { stdio: ['ignore', 'pipe', 'pipe'] })
  const lines = []
  let partial = ''
  p.stdout.on('data', (d) => {
    const parts = (partial + d).split('\n')
    partial = parts.pop()
    lines.push(...parts)
  })
  let err = ''
  p.stderr.on('data', (d) => (err += d))
  const said = () => `(the drag source said: ${lines.join(', ') || 'nothing'}${err ? `; ${err.trim()}` : ''})`
  // The index after the first line from `since` on that passes `test`.
  const waitLine = async (test, since, what) => {
    try {
      return await waitFor(() => lines.findIndex((l, n) => n >= since && test(l)) + 1, { timeoutMs, intervalMs: 20, what })
    } catch (e) {
      throw new Error(`${e.message} ${said()}`)
    }
  }
  try {
    await waitFor(() => lines.includes('ready') || p.exitCode !== null, { intervalMs: 20, what: 'the drag source' })
    if (!lines.includes('ready')) throw new Error(`the drag source ended ${said()}`)
    const target = shownWindowRect('Kestrune')
    const sourceRect = shownWindowRect('drag source')
    // The source window lies over the program's and takes no drops.
    const overTarget = (pt) => inside(pt, target) && !inside(pt, sourceRect)
    xdotool('mousemove', '--sync', String(from.x), String(from.y))
    xdotool('mousedown', '1')
    // Past the drag threshold, still inside the source window.
    xdotool('mousemove', '--sync', String(from.x - 20), String(from.y - 10))
    await waitLine((l) => l === 'begin', 0, 'the drag to begin')
    const steps = 8
    for (let i = 1; i <= steps; i++) {
      const pt = { x: Math.round(from.x + ((to.x - from.x) * i) / steps), y: Math.round(from.y + ((to.y - from.y) * i) / steps) }
      const mark = lines.length
      xdotool('mousemove', '--sync', String(pt.x), String(pt.y))
      const moved = await waitLine((l) => l === `icon ${pt.x} ${pt.y}`, mark, `the drag source to follow the pointer to ${pt.x},${pt.y}`)
      if (overTarget(pt)) await waitLine((l) => l.startsWith('status '), moved, `the drop target to answer the pointer at ${pt.x},${pt.y}`)
    }
    xdotool('mouseup', '1')
    await waitLine((l) => l === 'end', 0, 'the end of the drag')
    // The target's last answer: whether it took the drop.
    const answers = lines.filter((l) => l.startsWith('status '))
    return { accepted: answers.at(-1) === 'status 1', answers: answers.length }
  } finally {
    p.kill()
  }
}

const inside = (pt, r) => pt.x >= r.x && pt.x < r.x + r.width && pt.y >= r.y && pt.y < r.y + r.height

// The screen rectangle of the largest shown window titled `title`.
function shownWindowRect(title) {
  const rects = shownWindows(title).map((id) => {
    const g = Object.fromEntries(xdotool('getwindowgeometry', '--shell', id).split('\n').map((l) => l.split('=')))
    return { x: Number(g.X), y: Number(g.Y), width: Number(g.WIDTH), height: Number(g.HEIGHT) }
  })
  return rects.reduce((a, b) => (b.width * b.height > a.width * a.height ? b : a))
}
