// A stand-in for the native side: every command answers from a handler (a thrown value is
// the command's error text), calls are recorded in order, and "plugin:event|emit" comes
// back as an event the way native sends it.
import type { NativeIpc } from '../../src/native/bridge'

export type Handler = (args: Record<string, unknown>) => unknown

export function fakeNative(handlers: Record<string, Handler> = {}, config: Record<string, unknown> = {}) {
  const calls: Array<[string, Record<string, unknown>]> = []
  const sinks: Array<(e: string, p: unknown) => void> = []
  const events: Array<[string, unknown]> = []
  const ipc: NativeIpc = {
    async invoke(cmd, raw) {
      const args = (raw ?? {}) as Record<string, unknown>
      calls.push([cmd, args])
      if (cmd === 'plugin:event|emit') {
        const { event, payload } = args as { event: string; payload: unknown }
        events.push([event, payload])
        queueMicrotask(() => ipc.deliver(event, payload))
        return null
      }
      const handler = handlers[cmd]
      if (!handler) throw `Command ${cmd} not found`
      return await handler(args)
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
  // Command names in call order, framework services left out unless asked for.
  const names = (withPlugins = false) => calls.map(([c]) => c).filter((c) => withPlugins || !c.startsWith('plugin:'))
  const argsOf = (cmd: string) => calls.filter(([c]) => c === cmd).map(([, a]) => a)
  return { ipc, calls, events, handlers, names, argsOf }
}
