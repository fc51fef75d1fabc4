import { beforeEach, describe, expect, it, vi } from 'vitest'
import { isProxy, reactive } from 'vue'
import { NOT_NATIVE_ERROR, emit, invoke, isNative, listen, resetListeners } from '../src/native/bridge'
import { fakeNative, settle } from './support/native'
import { appWindow, path } from '../src/native/plugins'

beforeEach(() => {
  resetListeners()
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
    n.on('read_directory', [{ name: 'a', path: '/w/a', is_dir: true }])
    await expect(invoke('read_directory', { path: '/w' })).resolves.toEqual([{ name: 'a', path: '/w/a', is_dir: true }])
    await expect(invoke('stop_ffmpeg')).resolves.toBeNull()
    expect(n.calls).toEqual([
      ['read_directory', { path: '/w' }],
      ['stop_ffmpeg', {}],
    ])
  })

  it('sends reactive state as plain JSON, which the message channel can clone', async () => {
    const n = fakeNative()
    const state = reactive({ requestData: { options: { speed: { min: '1.1' } }, list: [1, 2] }, jobId: 'j1' })
    await invoke('execute_ffmpeg', state)
    const sent = n.calls[0][1]
    expect(isProxy(sent)).toBe(false)
    expect(() => structuredClone(sent)).not.toThrow()
    expect(sent).toEqual({ requestData: { options: { speed: { min: '1.1' } }, list: [1, 2] }, jobId: 'j1' })
  })

  it('rejects with the error text unchanged, whatever form native used', async () => {
    const n = fakeNative()
    n.fail('a', 'Command a not found')
    n.fail('b', new Error('invalid args `path` for command `b`: x'))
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
    n.deliver('PROCESS', { pending: 'x', progress: 0.5 })
    expect(a).toHaveBeenCalledWith({ pending: 'x', progress: 0.5 })
    expect(b).toHaveBeenCalledTimes(1)
    expect(other).not.toHaveBeenCalled()
    stopA()
    stopA() // a second call changes nothing
    n.deliver('PROCESS', { completed: true })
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
    await settle(1)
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
    n.deliver('X', 1)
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
    n.deliver('kestrune://close-requested', {})
    expect(handler).toHaveBeenCalledTimes(1)
    stop()
    n.deliver('kestrune://close-requested', {})
    expect(handler).toHaveBeenCalledTimes(1)
    expect(n.calls[1]).toEqual(['plugin:window|set_close_intercept', { enabled: false }])
  })

  it('builds media addresses and joins paths', () => {
    fakeNative({ config: { mediaBase: 'http://127.0.0.1:5000/abc' } })
    expect(path.convertFileSrc('/home/u/My Videos/a#1?.mp4')).toBe(
      'http://127.0.0.1:5000/abc/home/u/My%20Videos/a%231%3F.mp4',
    )
    expect(path.join('/w/', 'SrcVideos', 'a.mp4')).toBe('/w/SrcVideos/a.mp4')
    expect(path.basename('/w/SrcVideos/a.mp4')).toBe('a.mp4')
    expect(path.basename('/w/SrcVideos/')).toBe('SrcVideos')
  })
})
