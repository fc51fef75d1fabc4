// The page's only way to the native side: commands with a JSON answer or an error text,
// and events that native code (and the page itself, through native) sends to every window.

export type UnlistenFn = () => void
export type EventHandler<T = unknown> = (payload: T) => void

// What the native bootstrap script puts on the window of our own page.
export interface NativeIpc {
  invoke(cmd: string, args: unknown): Promise<unknown>
  subscribe(sink: (event: string, payload: unknown) => void): () => void
  deliver(event: string, payload: unknown): void
  config: Readonly<Record<string, unknown>>
}

declare global {
  interface Window {
    __KESTRUNE_IPC__?: NativeIpc
    __KESTRUNE__?: unknown
  }
}

export const NOT_NATIVE_ERROR =
  'Kestrune native bridge unavailable: this page runs in a plain browser, not in the Kestrune window'

function ipc(): NativeIpc | undefined {
  return typeof window === 'undefined' ? undefined : window.__KESTRUNE_IPC__
}

export function isNative(): boolean {
  return ipc() !== undefined
}

// Settings the native side hands the page (version, platform, test switches).
export function nativeConfig(): Readonly<Record<string, unknown>> {
  return ipc()?.config ?? {}
}

// The text of a failure, whatever form it came in: native rejects with a string.
export function errorText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)
}

// Rejects with the command's error text, unchanged.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const native = ipc()
  if (!native) throw NOT_NATIVE_ERROR
  // What reaches native is JSON: a value that JSON cannot carry fails here, with its reason,
  // and a Vue reactive proxy arrives as the plain data it holds.
  const plain = JSON.parse(JSON.stringify(args)) as Record<string, unknown>
  try {
    return (await native.invoke(cmd, plain)) as T
  } catch (e) {
    throw errorText(e)
  }
}

const listeners = new Map<string, Set<EventHandler>>()
let sinkOwner: NativeIpc | undefined

function ensureSink(): void {
  const native = ipc()
  if (!native || sinkOwner === native) return
  sinkOwner = native
  native.subscribe((event, payload) => {
    for (const handler of [...(listeners.get(event) ?? [])]) {
      try {
        handler(payload)
      } catch (e) {
        console.error(`listener of ${event} failed:`, e)
      }
    }
  })
}

// The handler receives each payload of `event`; the returned function ends the subscription.
export function listen<T = unknown>(event: string, handler: EventHandler<T>): UnlistenFn {
  ensureSink()
  let set = listeners.get(event)
  if (!set) {
    set = new Set()
    listeners.set(event, set)
  }
  const h = handler as EventHandler
  set.add(h)
  return () => {
    const s = listeners.get(event)
    if (!s) return
    s.delete(h)
    if (s.size === 0) listeners.delete(event)
  }
}

// Goes through native and comes back to every listener of every window, this one included.
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload: payload ?? null })
}

// Only for tests: forget every listener.
export function resetListeners(): void {
  listeners.clear()
  sinkOwner = undefined
}
