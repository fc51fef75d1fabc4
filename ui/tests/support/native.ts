// A stand-in for the native side, installed where the bridge looks for it. Every call is
// recorded; a command answers with a value or a handler of its arguments (what a handler
// throws is the command's error text); "plugin:event|emit" comes back to every listener as
// an event, the way native sends it.
import { resetListeners, type NativeIpc } from '../../src/native/bridge'

export type Args = Record<string, unknown>
export type Handler = (args: Args) => unknown
// A plain value is the answer; a function is called with the arguments.
export type Answer = Handler | string | number | boolean | null | object

export interface FakeOptions {
  answers?: Record<string, Answer>
  config?: Record<string, unknown>
  // Native answers an unknown command with an error; most tests prefer a quiet null.
  strict?: boolean
}

interface Failure {
  cmd: string
  error: unknown
  path?: string
}

export function fakeNative(opts: FakeOptions = {}) {
  // A fresh native side is a fresh page: listeners of an earlier test are gone.
  resetListeners()
  const calls: Array<[string, Args]> = []
  const events: Array<[string, unknown]> = []
  const sinks: Array<(e: string, p: unknown) => void> = []
  const answers = new Map<string, Answer>(Object.entries(opts.answers ?? {}))
  const failures: Failure[] = []

  const failureFor = (cmd: string, args: Args) =>
    failures.find(
      (f) =>
        f.cmd === cmd &&
        (f.path === undefined || [args.path, args.fromPath, args.toPath, args.filePath].includes(f.path)),
    )

  const ipc: NativeIpc = {
    async invoke(cmd, raw) {
      // The web view's message channel clones its argument: what cannot be cloned fails here too.
      const args = structuredClone(raw ?? {}) as Args
      calls.push([cmd, args])
      const failure = failureFor(cmd, args)
      if (failure) throw failure.error
      if (cmd === 'plugin:event|emit') {
        const { event, payload } = args as { event: string; payload: unknown }
        events.push([event, payload])
        queueMicrotask(() => ipc.deliver(event, payload))
        return null
      }
      if (!answers.has(cmd)) {
        if (opts.strict) throw `Command ${cmd} not found`
        return null
      }
      const a = answers.get(cmd)
      return typeof a === 'function' ? await a(args) : a
    },
    subscribe(sink) {
      sinks.push(sink)
      return () => sinks.splice(sinks.indexOf(sink), 1)
    },
    // The real channel carries JSON: listeners get a copy, and undefined arrives as null.
    deliver(event, payload) {
      const sent = JSON.parse(JSON.stringify(payload ?? null))
      for (const s of [...sinks]) s(event, sent)
    },
    config: opts.config ?? {},
  }
  window.__KESTRUNE_IPC__ = ipc

  return {
    ipc,
    calls,
    events,
    sinks,
    on(cmd: string, answer: Answer) {
      answers.set(cmd, answer)
    },
    // The current answer as a handler, for a test that wraps it.
    handlerOf(cmd: string): Handler {
      const a = answers.get(cmd)
      return typeof a === 'function' ? (a as Handler) : () => a ?? null
    },
    // `cmd` rejects with `error`; with a path, only calls that name that path.
    fail(cmd: string, error: unknown, path?: string) {
      failures.push({ cmd, error, path })
    },
    deliver(event: string, payload: unknown) {
      ipc.deliver(event, payload)
    },
    callsOf(cmd: string): Args[] {
      return calls.filter(([c]) => c === cmd).map(([, a]) => a)
    },
    // Command names in call order, framework services left out unless asked for.
    names(withPlugins = false): string[] {
      return calls.map(([c]) => c).filter((c) => withPlugins || !c.startsWith('plugin:'))
    },
    eventsOf(name: string): unknown[] {
      return events.filter(([e]) => e === name).map(([, p]) => p)
    },
    clearEvents() {
      events.length = 0
    },
  }
}

export type FakeNative = ReturnType<typeof fakeNative>

export const WORK = '/home/u/.local/share/com.kestrune.app'
export const LIB = `${WORK}/SrcVideos`

export interface FakeFile {
  data: string
  dir?: boolean
}

export interface Probe {
  corrupted: boolean
  format?: Record<string, unknown>
  fps?: number
  streams?: unknown[]
}

// A small file system under the work directory, served through the fs, path and probe
// commands of `n`. A file whose data is "junk" probes as damaged.
export function memoryFs(n: FakeNative) {
  // Insertion order is the listing order, as a directory keeps it.
  const files = new Map<string, FakeFile>()
  const probes = new Map<string, Probe>()

  n.on('plugin:path|app_data_dir', WORK)
  n.on('plugin:fs|read_dir', (args) => {
    const dir = args.baseDir === 'AppData' ? `${WORK}/${args.path}` : String(args.path)
    const out = []
    for (const [p, f] of files) {
      if (p.slice(0, p.lastIndexOf('/')) !== dir) continue
      out.push({ name: p.slice(p.lastIndexOf('/') + 1), isDirectory: !!f.dir, isFile: !f.dir, isSymlink: false })
    }
    return out
  })
  n.on('plugin:fs|copy_file', (args) => {
    const from = files.get(String(args.fromPath))
    if (!from || from.dir) throw `cannot copy to ${args.toPath}: No such file or directory`
    const existing = files.get(String(args.toPath))
    if (existing) existing.data = from.data
    else files.set(String(args.toPath), { data: from.data })
    return null
  })
  n.on('plugin:fs|remove', (args) => {
    const p = String(args.path)
    if (!files.has(p)) throw `cannot remove ${p}: No such file or directory`
    if (files.get(p)?.dir && !args.recursive) throw `cannot remove ${p}: Directory not empty`
    files.delete(p)
    return null
  })
  n.on('probe_video', (args) => {
    const p = String(args.filePath)
    const f = files.get(p)
    const probe = probes.get(String(args.fileName))
    const base = { name: args.fileName, path: p, error_message: '' }
    if (probe) return { ...base, ...probe }
    if (!f || f.dir || f.data === 'junk') return { ...base, corrupted: true, error_message: 'Invalid data found' }
    return {
      ...base,
      corrupted: false,
      format: { duration: '3725.500000', size: String(f.data.length) },
      fps: 25,
      streams: [{ codec_type: 'video', coded_width: 320, coded_height: 240 }],
    }
  })

  return {
    files,
    probes,
    // A library entry; entries list in the order they were added.
    add(name: string, data = 'video', dir = false) {
      files.set(`${LIB}/${name}`, { data, dir })
    },
    libraryNames(): string[] {
      return [...files.keys()].filter((p) => p.startsWith(`${LIB}/`)).map((p) => p.slice(LIB.length + 1))
    },
  }
}

export type MemoryFs = ReturnType<typeof memoryFs>

// Lets queued promise chains and echoed events run.
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0))
}

export async function until(cond: () => boolean, what = 'condition', ms = 2000): Promise<void> {
  const end = Date.now() + ms
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 1))
  }
}

export function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

// A probed video record as the library hands it on.
export function video(name: string, extra: Record<string, unknown> = {}) {
  return {
    name,
    path: `/w/SrcVideos/${name}`,
    url: `http://127.0.0.1:4000/s/w/SrcVideos/${name}`,
    corrupted: false,
    format: { duration: '2.000000', size: '1000' },
    fps: 25,
    streams: [{ codec_type: 'video', coded_width: 160, coded_height: 120 }],
    ...extra,
  }
}
