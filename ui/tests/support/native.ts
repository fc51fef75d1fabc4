// A stand-in for the native side: records calls, answers from a table (a value, or a
// function of the arguments), and echoes "plugin:event|emit" back as an event the way
// native does.
import type { NativeIpc } from '../../src/native/bridge'

type Answer = unknown | ((args: unknown) => unknown)

export function fakeNative(config: Record<string, unknown> = {}) {
  const calls: Array<[string, unknown]> = []
  const sinks: Array<(e: string, p: unknown) => void> = []
  const answers = new Map<string, Answer>()
  const failures = new Map<string, unknown>()
  const ipc: NativeIpc = {
    async invoke(cmd, args) {
      calls.push([cmd, args])
      if (failures.has(cmd)) throw failures.get(cmd)
      if (cmd === 'plugin:event|emit') {
        const { event, payload } = args as { event: string; payload: unknown }
        queueMicrotask(() => ipc.deliver(event, payload))
        return null
      }
      if (!answers.has(cmd)) return null
      const a = answers.get(cmd)
      return typeof a === 'function' ? await (a as (x: unknown) => unknown)(args) : a
    },
    subscribe(sink) {
      sinks.push(sink)
      return () => sinks.splice(sinks.indexOf(sink), 1)
    },
    deliver(event, payload) {
      for (const s of [...sinks]) s(event, payload)
    },
    config,
  }
  window.__KESTRUNE_IPC__ = ipc
  const named = (cmd: string) => calls.filter(([c]) => c === cmd).map(([, a]) => a)
  return { ipc, calls, answers, failures, sinks, named }
}

export const flush = () => new Promise((r) => setTimeout(r, 0))
