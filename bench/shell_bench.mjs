// Window and bridge benchmarks in the real program under X:
// - command round trip page -> native -> page (ffmpeg_batch_token), median of 1,000 calls, target < 1 ms
// - start-up, process start to window shown, median of 7 starts, target < 1 s
// - resident memory of the native process after start, target < 60 MB (web process shown apart)
import { spawn, execFileSync } from 'node:child_process'
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { binary, quietStartEnv, sleep, startApp, waitFor, waitForPage } from '../tests/e2e/lib/harness.js'

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}
const results = []
const report = (name, value, unit, target) => {
  const pass = value < target
  results.push(pass)
  console.log(`${name}: ${value.toFixed(3)} ${unit} (target < ${target} ${unit}) ${pass ? 'ok' : 'OVER TARGET'}`)
}

async function roundTrip() {
  const app = await startApp()
  try {
    await waitForPage(app)
    // performance.now() is coarsened to 1 ms in the web view: time batches of 20 calls and
    // take each batch's mean as the time of its calls (50 batches, 1,000 calls).
    const r = await app.page(async () => {
      const k = window.__KESTRUNE__
      for (let i = 0; i < 50; i++) await k.invoke('ffmpeg_batch_token')
      const batches = []
      for (let b = 0; b < 50; b++) {
        const t0 = performance.now()
        for (let i = 0; i < 20; i++) await k.invoke('ffmpeg_batch_token')
        batches.push((performance.now() - t0) / 20)
      }
      return batches
    })
    if (!r.ok) throw new Error(r.reason)
    const t = r.value
    report('round trip ffmpeg_batch_token, median over 1000 calls', median(t), 'ms', 1)
    console.log(`  batch means: min ${Math.min(...t).toFixed(3)} ms, max ${Math.max(...t).toFixed(3)} ms`)
  } finally {
    await app.stop()
  }
}

// The window titled Kestrune is mapped. xwininfo names the first window with that title, so
// the runs make sure no other one exists (see below).
function viewable() {
  try {
    return /Map State: IsViewable/.test(
      execFileSync('xwininfo', ['-name', 'Kestrune'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString(),
    )
  } catch {
    return false
  }
}

function anyWindow() {
  try {
    execFileSync('xwininfo', ['-name', 'Kestrune'], { stdio: 'ignore' })
    return true
  } catch {
    return false
  }
}

async function rssKiB(pid) {
  // VmRSS, in KiB
  const status = await readFile(`/proc/${pid}/status`, 'utf8')
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1])
}

async function children(pid) {
  const out = []
  for (const d of await readdir('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const stat = await readFile(`/proc/${d}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (ppid === pid) out.push({ pid: Number(d), name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) })
    } catch {
      // gone meanwhile
    }
  }
  return out
}

async function startUpAndMemory() {
  const times = []
  await waitFor(async () => !anyWindow(), { timeoutMs: 10000, what: 'no window left from before' })
  let memory
  for (let run = 0; run < 7; run++) {
    const dataHome = await mkdtemp(path.join(os.tmpdir(), 'kestrune-bench-'))
    const t0 = performance.now()
    // The harness's start settings, as in the round-trip run: no sign-in to the default
    // service address and no start-up checks, which would otherwise weigh on these starts only.
    const p = spawn(binary, [], { env: { ...process.env, XDG_DATA_HOME: dataHome, ...quietStartEnv }, stdio: 'ignore' })
    try {
      // Polled every 20 ms: each poll costs CPU the program would otherwise get.
      await waitFor(async () => viewable(), { timeoutMs: 15000, intervalMs: 20, what: 'window shown' })
      times.push(performance.now() - t0)
      if (run === 0) {
        await sleep(2000)
        const kids = await children(p.pid)
        const web = kids.filter((k) => k.name.startsWith('WebKitWebProces'))
        const net = kids.filter((k) => k.name.startsWith('WebKitNetworkPr'))
        const rollup = await readFile(`/proc/${p.pid}/smaps_rollup`, 'utf8')
        const field = (n) => Number(new RegExp(`^${n}:\\s+(\\d+)`, 'm').exec(rollup)[1]) / 1024
        memory = {
          native: (await rssKiB(p.pid)) / 1024,
          pss: field('Pss'),
          anon: field('Anonymous'),
          web: web.length ? (await rssKiB(web[0].pid)) / 1024 : NaN,
          network: net.length ? (await rssKiB(net[0].pid)) / 1024 : NaN,
        }
      }
    } finally {
      p.kill('SIGTERM')
      await new Promise((r) => (p.exitCode !== null ? r() : p.once('exit', r)))
      await waitFor(async () => !anyWindow(), { timeoutMs: 5000, what: 'window gone' })
      await rm(dataHome, { recursive: true, force: true })
    }
  }
  report('start-up to window shown, median of 7', median(times), 'ms', 1000)
  console.log(`  runs: ${times.map((t) => t.toFixed(0)).join(', ')} ms`)
  report('resident memory of the native process after start', memory.native, 'MB', 60)
  console.log(`  of it: proportional share ${memory.pss.toFixed(1)} MB, anonymous ${memory.anon.toFixed(1)} MB (the rest is shared library pages)`)
  console.log(`  web process ${memory.web.toFixed(1)} MB, network process ${memory.network.toFixed(1)} MB (not counted)`)
}

await roundTrip()
await startUpAndMemory()
// A number over its target is reported, not fatal: the other benchmarks still run.
if (!results.every(Boolean)) console.log("shell_bench: some numbers are over their targets")
