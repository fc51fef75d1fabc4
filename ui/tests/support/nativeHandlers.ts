// A stand-in for the native side: commands answered by handlers, every call recorded,
// and "plugin:event|emit" echoed back to the page as an event, as native does.
import { resetListeners, type NativeIpc } from '../../src/native/bridge'

export type Handler = (args: Record<string, unknown>) => unknown

export interface FakeNative {
  ipc: NativeIpc
  calls: Array<[string, Record<string, unknown>]>
  handlers: Map<string, Handler>
  events: Array<[string, unknown]>
  on(cmd: string, h: Handler): void
  deliver(event: string, payload: unknown): void
  callsOf(cmd: string): Array<Record<string, unknown>>
  eventsOf(name: string): unknown[]
}

export function fakeNative(config: Record<string, unknown> = {}): FakeNative {
  resetListeners()
  const sinks: Array<(e: string, p: unknown) => void> = []
  const fake: FakeNative = {
    calls: [],
    handlers: new Map(),
    events: [],
    ipc: undefined as unknown as NativeIpc,
    on(cmd, h) {
      fake.handlers.set(cmd, h)
    },
    deliver(event, payload) {
      for (const s of [...sinks]) s(event, payload)
    },
    callsOf: (cmd) => fake.calls.filter(([c]) => c === cmd).map(([, a]) => a),
    eventsOf: (name) => fake.events.filter(([e]) => e === name).map(([, p]) => p),
  }
  fake.ipc = {
    async invoke(cmd, rawArgs) {
      // The web view's message channel clones its argument; a reactive proxy cannot pass.
      const args = structuredClone(rawArgs ?? {}) as Record<string, unknown>
      fake.calls.push([cmd, args])
      if (cmd === 'plugin:event|emit') {
        const { event, payload } = args as { event: string; payload: unknown }
        fake.events.push([event, payload])
        queueMicrotask(() => fake.deliver(event, payload))
        return null
      }
      const h = fake.handlers.get(cmd)
      return h ? await h(args) : null
    },
    subscribe(sink) {
      sinks.push(sink)
      return () => sinks.splice(sinks.indexOf(sink), 1)
    },
    deliver: (e, p) => fake.deliver(e, p),
    config,
  }
  window.__KESTRUNE_IPC__ = fake.ipc
  return fake
}

// Lets queued promises and echoed events settle.
export async function settle(rounds = 5): Promise<void> {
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
