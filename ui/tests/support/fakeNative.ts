// A stand-in for the native side with a small in-memory file system under one work
// directory: enough of the fs, path, dialog and event services for the library to run.
import type { NativeIpc } from '../../src/native/bridge'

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

export interface SentEvent {
  event: string
  payload: unknown
}

export function fakeNative() {
  // Insertion order is the listing order, as a directory keeps it.
  const files = new Map<string, FakeFile>()
  const calls: Array<[string, Record<string, unknown>]> = []
  const events: SentEvent[] = []
  const sinks: Array<(e: string, p: unknown) => void> = []
  // Commands that fail, by command name, optionally only for one path.
  const failures: Array<{ cmd: string; path?: string; error: string }> = []
  const probes = new Map<string, Probe>()
  let openAnswer: string | string[] | null | Error = null
  let askAnswer = true

  const fail = (cmd: string, args: Record<string, unknown>) => {
    for (const f of failures) {
      if (f.cmd !== cmd) continue
      if (f.path === undefined || f.path === args.path || f.path === args.fromPath || f.path === args.toPath || f.path === args.filePath)
        throw f.error
    }
  }

  const ipc: NativeIpc = {
    async invoke(cmd, rawArgs) {
      const args = (rawArgs ?? {}) as Record<string, unknown>
      calls.push([cmd, args])
      fail(cmd, args)
      switch (cmd) {
        case 'plugin:event|emit': {
          const { event, payload } = args as { event: string; payload: unknown }
          // What crosses the bridge is JSON, so a copy reaches the listeners.
          const copy = JSON.parse(JSON.stringify(payload))
          events.push({ event, payload: copy })
          queueMicrotask(() => ipc.deliver(event, copy))
          return null
        }
        case 'plugin:path|app_data_dir':
          return WORK
        case 'plugin:fs|read_dir': {
          const dir = args.baseDir === 'AppData' ? `${WORK}/${args.path}` : String(args.path)
          const out = []
          for (const [p, f] of files) {
            if (p.slice(0, p.lastIndexOf('/')) !== dir) continue
            out.push({ name: p.slice(p.lastIndexOf('/') + 1), isDirectory: !!f.dir, isFile: !f.dir, isSymlink: false })
          }
          return out
        }
        case 'plugin:fs|copy_file': {
          const from = files.get(String(args.fromPath))
          if (!from || from.dir) throw `cannot copy to ${args.toPath}: No such file or directory`
          const existing = files.get(String(args.toPath))
          if (existing) existing.data = from.data
          else files.set(String(args.toPath), { data: from.data })
          return null
        }
        case 'plugin:fs|remove': {
          const p = String(args.path)
          if (!files.has(p)) throw `cannot remove ${p}: No such file or directory`
          if (files.get(p)?.dir && !args.recursive) throw `cannot remove ${p}: Directory not empty`
          files.delete(p)
          return null
        }
        case 'plugin:dialog|open':
          if (openAnswer instanceof Error) throw openAnswer.message
          return openAnswer
        case 'plugin:dialog|message':
          return askAnswer
        case 'probe_video': {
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
        }
        default:
          return null
      }
    },
    subscribe(sink) {
      sinks.push(sink)
      return () => sinks.splice(sinks.indexOf(sink), 1)
    },
    deliver(event, payload) {
      for (const s of [...sinks]) s(event, payload)
    },
    config: { mediaBase: 'http://127.0.0.1:4000/s' },
  }
  window.__KESTRUNE_IPC__ = ipc

  return {
    ipc,
    files,
    calls,
    events,
    failures,
    probes,
    // Library files in listing order.
    addLibraryFile(name: string, data = 'video', dir = false) {
      files.set(`${LIB}/${name}`, { data, dir })
    },
    libraryNames() {
      return [...files.keys()].filter((p) => p.startsWith(`${LIB}/`)).map((p) => p.slice(LIB.length + 1))
    },
    answerOpen(answer: string | string[] | null | Error) {
      openAnswer = answer
    },
    answerAsk(yes: boolean) {
      askAnswer = yes
    },
    sent(event: string) {
      return events.filter((e) => e.event === event).map((e) => e.payload)
    },
    callsOf(cmd: string) {
      return calls.filter(([c]) => c === cmd).map(([, a]) => a)
    },
    clearEvents() {
      events.length = 0
    },
  }
}

export type FakeNative = ReturnType<typeof fakeNative>

// Lets every pending promise chain and queued delivery run.
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0))
}
