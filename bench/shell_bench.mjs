// Window and bridge benchmarks in the real program under X:
// - command round trip page -> native -> page (ffmpeg_batch_token), median of 1,000 calls, target < 1 ms
// - start-up, process start to window shown, median of 7 starts alternating with a bare
//   web-view window: at most 1.15 x the bare window (and < 1 s)
// - resident memory of the native process 2 s after showing: at most 1.10 x the bare window
//   (web and network processes shown apart)
// - a start-up trace of both (KESTRUNE_STARTUP_TRACE stamps), from separate starts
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

// Whether a window with this title is mapped. xwininfo names the first window with that
// title, so the runs make sure no other one exists (see below).
function viewable(title) {
  try {
    return /Map State: IsViewable/.test(
      execFileSync('xwininfo', ['-name', title], { stdio: ['ignore', 'pipe', 'ignore'] }).toString(),
    )
  } catch {
    return false
  }
}

function anyWindow(title) {
  try {
    execFileSync('xwininfo', ['-name', title], { stdio: 'ignore' })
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

// The yardstick: a bare GTK + WebKitGTK window that loads a one-line page and shows itself
// when the load has finished (bench/bare_webkit_window.c).
const bareBinary = process.env.KESTRUNE_BARE_BIN ?? path.join(path.dirname(binary), 'bare_webkit_window')
const programs = [
  { name: 'bare web view window', bin: bareBinary, title: 'Bare WebKit window' },
  { name: 'Kestrune', bin: binary, title: 'Kestrune' },
]

// One start to the shown window, with a fresh data folder. Both programs get the harness's
// start settings (no sign-in to the default service address, no start-up checks).
// `measure` also reads the memory 2 s after showing; `trace` collects the start-up stamps
// (milliseconds after the spawn, by name).
async function startOnce(prog, { measure = false, trace = false } = {}) {
  const dataHome = await mkdtemp(path.join(os.tmpdir(), 'kestrune-bench-'))
  const env = { ...process.env, XDG_DATA_HOME: dataHome, ...quietStartEnv }
  if (trace) env.KESTRUNE_STARTUP_TRACE = '1'
  else delete env.KESTRUNE_STARTUP_TRACE
  const t0 = process.hrtime.bigint()
  const p = spawn(prog.bin, [], { env, stdio: ['ignore', 'ignore', trace ? 'pipe' : 'ignore'] })
  let err = ''
  if (trace) p.stderr.on('data', (d) => (err += d))
  const out = {}
  try {
    // Polled every 20 ms: each poll costs CPU the program would otherwise get.
    await waitFor(async () => viewable(prog.title), { timeoutMs: 40000, intervalMs: 20, what: `${prog.name} shown` })
    out.ms = Number(process.hrtime.bigint() - t0) / 1e6
    if (measure) {
      await sleep(2000)
      const kids = await children(p.pid)
      const web = kids.filter((k) => k.name.startsWith('WebKitWebProces'))
      const net = kids.filter((k) => k.name.startsWith('WebKitNetworkPr'))
      const rollup = await readFile(`/proc/${p.pid}/smaps_rollup`, 'utf8')
      const field = (n) => Number(new RegExp(`^${n}:\\s+(\\d+)`, 'm').exec(rollup)[1]) / 1024
      out.memory = {
        native: (await rssKiB(p.pid)) / 1024,
        pss: field('Pss'),
        anon: field('Anonymous'),
        web: web.length ? (await rssKiB(web[0].pid)) / 1024 : NaN,
        network: net.length ? (await rssKiB(net[0].pid)) / 1024 : NaN,
      }
    }
    if (trace) await sleep(300) // the last stamps (window mapped) may trail the poll
  } finally {
    p.kill('SIGTERM')
    await new Promise((r) => (p.exitCode !== null || p.signalCode !== null ? r() : p.once('exit', r)))
    await waitFor(async () => !anyWindow(prog.title), { timeoutMs: 15000, what: `${prog.name} gone` })
    await rm(dataHome, { recursive: true, force: true })
  }
  if (trace) {
    out.stamps = new Map()
    for (const m of err.matchAll(/^startup-trace (\d+) (.+)$/gm)) {
      // The first stamp of a name counts (an asset or a show may come again later).
      if (!out.stamps.has(m[2])) out.stamps.set(m[2], Number(BigInt(m[1]) - t0) / 1e6)
    }
  }
  return out
}

const ratio = (name, ours, yardstick, unit, target) => {
  const r = ours / yardstick
  const pass = r <= target
  results.push(pass)
  console.log(
    `${name}: ${ours.toFixed(unit === 'ms' ? 0 : 1)} ${unit} against ${yardstick.toFixed(unit === 'ms' ? 0 : 1)} ${unit}, ` +
      `ratio ${r.toFixed(2)} (target <= ${target.toFixed(2)}) ${pass ? 'ok' : 'OVER TARGET'}`,
  )
}

async function startUpAndMemory() {
  for (const prog of programs)
    await waitFor(async () => !anyWindow(prog.title), { timeoutMs: 10000, what: `no ${prog.name} left from before` })
  const runs = Number(process.env.SHELL_BENCH_STARTS ?? 7)
  const times = programs.map(() => [])
  const memory = programs.map(() => [])
  // Alternating, and the order flips every run, so that drift on a shared machine and the
  // warm caches of the run before hit both alike.
  for (let run = 0; run < runs; run++) {
    const order = run % 2 ? [1, 0] : [0, 1]
    for (const i of order) {
      const r = await startOnce(programs[i], { measure: true })
      times[i].push(r.ms)
      memory[i].push(r.memory)
    }
  }
  const [bare, ours] = [0, 1]
  const rss = (i, key) => median(memory[i].map((m) => m[key]))
  console.log(`start-up to the window shown, median of ${runs} alternating starts each`)
  for (const i of [bare, ours]) console.log(`  ${programs[i].name}: runs ${times[i].map((t) => t.toFixed(0)).join(', ')} ms`)
  ratio('start-up to window shown, Kestrune / bare window', median(times[ours]), median(times[bare]), 'ms', 1.15)
  console.log(`native resident memory 2 s after showing, median of ${runs}`)
  for (const i of [bare, ours])
    console.log(
      `  ${programs[i].name}: ${rss(i, 'native').toFixed(1)} MB (proportional share ${rss(i, 'pss').toFixed(1)} MB, ` +
        `anonymous ${rss(i, 'anon').toFixed(1)} MB); web process ${rss(i, 'web').toFixed(1)} MB, network process ${rss(i, 'network').toFixed(1)} MB (not counted)`,
    )
  ratio('native resident memory, Kestrune / bare window', rss(ours, 'native'), rss(bare, 'native'), 'MB', 1.1)
  report('start-up to window shown, absolute', median(times[ours]), 'ms', 1000)
}

// Where the time goes: separate starts with the stamps on (they are off in the timed runs).
async function startUpTrace() {
  const runs = Number(process.env.SHELL_BENCH_TRACE_STARTS ?? 5)
  const stamps = programs.map(() => [])
  for (let run = 0; run < runs; run++) {
    const order = run % 2 ? [1, 0] : [0, 1]
    for (const i of order) stamps[i].push((await startOnce(programs[i], { trace: true })).stamps)
  }
  for (const [i, prog] of programs.entries()) {
    const names = [...new Set(stamps[i].flatMap((m) => [...m.keys()]))]
    const rows = names
      .map((name) => ({ name, ms: median(stamps[i].filter((m) => m.has(name)).map((m) => m.get(name))) }))
      .sort((a, b) => a.ms - b.ms)
    console.log(`start-up trace of the ${prog.name}, ms after the spawn, median of ${runs} starts (step: time since the stamp before)`)
    let before = 0
    for (const r of rows) {
      console.log(`  ${r.ms.toFixed(1).padStart(7)}  +${(r.ms - before).toFixed(1).padStart(6)}  ${r.name}`)
      before = r.ms
    }
  }
}

console.log(`machine load (uptime): ${execFileSync('uptime').toString().trim()}`)
await roundTrip()
await startUpAndMemory()
await startUpTrace()
console.log(`machine load (uptime): ${execFileSync('uptime').toString().trim()}`)
// A number over its target is reported, not fatal: the other benchmarks still run.
if (!results.every(Boolean)) console.log("shell_bench: some numbers are over their targets")
