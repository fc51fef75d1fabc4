import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { NOT_NATIVE_ERROR, emit, invoke, isNative, listen, resetListeners, type NativeIpc } from '../src/native/bridge'
import { appWindow, path } from '../src/native/plugins'
import App from '../src/App.vue'

// A stand-in for the native side: records calls, answers from a table, and echoes
// "plugin:event|emit" back as an event the way native does.
function fakeNative(config: Record<string, unknown> = {}) {
  const calls: Array<[string, unknown]> = []
  const sinks: Array<(e: string, p: unknown) => void> = []
  const answers = new Map<string, unknown>()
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
      return answers.has(cmd) ? answers.get(cmd) : null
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
  return { ipc, calls, answers, failures, sinks }
}

const flush = () => new Promise((r) => setTimeout(r, 0))

beforeEach(() => {
  resetListeners()
  delete window.__KESTRUNE_IPC__
})
afterEach(() => {
  delete window.__KESTRUNE_IPC__
})

describe('invoke', () => {
  it('rejects with a clear text in a plain browser', async () => {
    expect(isNative()).toBe(false)
    await expect(invoke('ffmpeg_batch_token')).rejects.toBe(NOT_NATIVE_ERROR)
    await expect(emit('X')).rejects.toBe(NOT_NATIVE_ERROR)
  })

  it('sends the command with its arguments and resolves with the answer', async () => {
    const n = fakeNative()
    n.answers.set('read_directory', [{ name: 'a', path: '/w/a', is_dir: true }])
    await expect(invoke('read_directory', { path: '/w' })).resolves.toEqual([{ name: 'a', path: '/w/a', is_dir: true }])
    await expect(invoke('stop_ffmpeg')).resolves.toBeNull()
    expect(n.calls).toEqual([
      ['read_directory', { path: '/w' }],
      ['stop_ffmpeg', {}],
    ])
  })

  it('rejects with the error text unchanged, whatever form native used', async () => {
    const n = fakeNative()
    n.failures.set('a', 'Command a not found')
    n.failures.set('b', new Error('invalid args `path` for command `b`: x'))
    await expect(invoke('a')).rejects.toBe('Command a not found')
    await expect(invoke('b')).rejects.toBe('invalid args `path` for command `b`: x')
  })
})

describe('events', () => {
  it('delivers payloads to the listeners of that name only, until unlistened', async () => {
    const n = fakeNative()
    const a = vi.fn()
    const b = vi.fn()
    const other = vi.fn()
    const stopA = listen('PROCESS', a)
    listen('PROCESS', b)
    listen('NOTIFY', other)
    n.ipc.deliver('PROCESS', { pending: 'x', progress: 0.5 })
    expect(a).toHaveBeenCalledWith({ pending: 'x', progress: 0.5 })
    expect(b).toHaveBeenCalledTimes(1)
    expect(other).not.toHaveBeenCalled()
    stopA()
    stopA() // a second call changes nothing
    n.ipc.deliver('PROCESS', { completed: true })
    expect(a).toHaveBeenCalledTimes(1)
    expect(b).toHaveBeenLastCalledWith({ completed: true })
    expect(n.sinks).toHaveLength(1) // one native subscription however many listeners
  })

  it('emits through native, so the page hears its own events only as they come back', async () => {
    const n = fakeNative()
    const seen: unknown[] = []
    listen('SELECTVIDEOS', (p) => seen.push(p))
    const sent = emit('SELECTVIDEOS', [{ name: 'v' }])
    expect(seen).toEqual([]) // not short-circuited inside the page
    await sent
    await flush()
    expect(seen).toEqual([[{ name: 'v' }]])
    expect(n.calls).toEqual([['plugin:event|emit', { event: 'SELECTVIDEOS', payload: [{ name: 'v' }] }]])
    await emit('START_PROCESS')
    expect(n.calls[1]).toEqual(['plugin:event|emit', { event: 'START_PROCESS', payload: null }])
  })

  it('keeps delivering when one listener throws', () => {
    const n = fakeNative()
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    const good = vi.fn()
    listen('X', () => {
      throw new Error('boom')
    })
    listen('X', good)
    n.ipc.deliver('X', 1)
    expect(good).toHaveBeenCalledWith(1)
    expect(err).toHaveBeenCalled()
    err.mockRestore()
  })
})

describe('plugin wrappers', () => {
  it('turns a close request into a page decision', async () => {
    const n = fakeNative()
    const handler = vi.fn()
    const stop = await appWindow.onCloseRequested(handler)
    expect(n.calls).toEqual([['plugin:window|set_close_intercept', { enabled: true }]])
    n.ipc.deliver('kestrune://close-requested', {})
    expect(handler).toHaveBeenCalledTimes(1)
    stop()
    n.ipc.deliver('kestrune://close-requested', {})
    expect(handler).toHaveBeenCalledTimes(1)
    expect(n.calls[1]).toEqual(['plugin:window|set_close_intercept', { enabled: false }])
  })

  it('builds media addresses and joins paths', () => {
    fakeNative({ mediaScheme: 'kestrune-media' })
    expect(path.convertFileSrc('/home/u/My Videos/a#1?.mp4')).toBe('kestrune-media://localhost/home/u/My%20Videos/a%231%3F.mp4')
    expect(path.join('/w/', 'SrcVideos', 'a.mp4')).toBe('/w/SrcVideos/a.mp4')
    expect(path.basename('/w/SrcVideos/a.mp4')).toBe('a.mp4')
    expect(path.basename('/w/SrcVideos/')).toBe('SrcVideos')
  })
})

describe('the root component', () => {
  it('shows the window once mounted', async () => {
    const n = fakeNative()
    mount(App)
    await flush()
    expect(n.calls).toEqual([['plugin:window|show', {}]])
  })

  it('leaves showing to the native watchdog when told to skip it', async () => {
    const n = fakeNative({ skipShow: true })
    mount(App)
    await flush()
    expect(n.calls).toEqual([])
  })

  it('mounts in a plain browser without failing', async () => {
    const w = mount(App)
    await flush()
    expect(w.find('main').exists()).toBe(true)
  })
})
