import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import PreviewPane from '../src/components/PreviewPane.vue'
import SrcVideos from '../src/components/SrcVideos.vue'
import type { VideoRecord } from '../src/video'
import { LIB, settle, type FakeNative, type MemoryFs } from './support/native'
import { libraryNative, screenMounter } from './support/screens'

let n: FakeNative
let fs: MemoryFs
const screen = screenMounter()
beforeEach(() => {
  ;({ n, fs } = libraryNative())
})

const record = (name: string, extra: Partial<VideoRecord> = {}): VideoRecord => ({
  name,
  path: `${LIB}/${name}`,
  url: `http://127.0.0.1:4000/s${LIB}/${name}`,
  corrupted: false,
  format: { duration: '100.0', size: '1000' },
  ...extra,
})

const mountPlayer = () => screen.mount(PreviewPane)

async function deliver(event: string, payload: unknown) {
  n.deliver(event, payload)
  await settle()
}

const text = (w: VueWrapper, test: string) => w.find(`[data-test=${test}]`).text()
const video = (w: VueWrapper) => w.find('video').element as HTMLVideoElement
// The play control shows a play icon while stopped and a pause icon while playing.
const playIcon = (w: VueWrapper) =>
  w.find('[data-test=play] svg').classes().includes('lucide-pause') ? 'pause' : 'play'

describe('what the player shows', () => {
  it('follows the selection: first video shown, inputs and outputs counted', async () => {
    const w = await mountPlayer()
    expect(text(w, 'no-video')).toContain('No video selected')
    expect(text(w, 'no-video')).toContain('Select a video to preview')
    expect(text(w, 'inputs')).toBe('Input: 0')
    expect(text(w, 'outputs')).toBe('Output: 0')

    await deliver('SELECTVIDEOS', [record('a.mp4', { format: { duration: '3725.5' } }), record('b.mp4')])
    expect(text(w, 'shown-name')).toBe('a.mp4')
    expect(text(w, 'shown-duration')).toBe('01:02:05')
    expect(w.find('video').attributes('src')).toBe(`http://127.0.0.1:4000/s${LIB}/a.mp4`)
    expect(text(w, 'inputs')).toBe('Input: 2')
    expect(text(w, 'outputs')).toBe('Output: 20') // 10 until the options say otherwise

    for (const [count, shown] of [
      [3, '6'],
      ['4', '8'],
      ['', '0'],
      [0, '0'],
    ] as const) {
      await deliver('OPTIONS_UPDATE', { outputCount: count })
      expect(text(w, 'outputs'), `count ${count}`).toBe(`Output: ${shown}`)
    }

    await deliver('SELECTVIDEOS', [])
    expect(w.find('[data-test=no-video]').exists()).toBe(true)
    expect(text(w, 'inputs')).toBe('Input: 0')
  })

  it('a new selection rewinds and stops the element', async () => {
    const w = await mountPlayer()
    await deliver('SELECTVIDEOS', [record('a.mp4')])
    const el = video(w)
    await w.find('[data-test=play]').trigger('click')
    await settle()
    expect(playIcon(w)).toBe('pause')
    el.currentTime = 42
    await deliver('SELECTVIDEOS', [record('b.mp4')])
    expect(el.paused).toBe(true)
    expect(el.currentTime).toBe(0)
    expect(playIcon(w)).toBe('play')
  })
})

describe('controls', () => {
  it('start and stop only ask the batch runner; busy follows the status', async () => {
    const w = await mountPlayer()
    expect(w.find('[data-test=start]').attributes('disabled')).toBeDefined()
    expect(w.find('[data-test=try-effect]').attributes('disabled')).toBeDefined()

    await deliver('SELECTVIDEOS', [record('a.mp4')])
    await w.find('[data-test=start]').trigger('click')
    await settle()
    expect(n.events.map(([e]) => e)).toEqual(['START_PROCESS'])

    await deliver('PROCESS', { pending: 'Generating videos 0/10', progress: 0 })
    expect(w.find('[data-test=start]').exists()).toBe(false)
    expect(text(w, 'stop')).toBe('Stop Process')
    expect(w.find('[data-test=try-effect]').attributes('disabled')).toBeDefined()
    await w.find('[data-test=stop]').trigger('click')
    await settle()
    expect(n.events.map(([e]) => e)).toEqual(['START_PROCESS', 'STOP_PROCESS'])

    const el = video(w)
    await el.play()
    await deliver('PROCESS', { completed: true })
    expect(el.paused).toBe(true)
    expect(text(w, 'start')).toBe('Start Process')
    expect(w.find('[data-test=try-effect]').attributes('disabled')).toBeUndefined()

    // A status without text is no busy signal.
    await deliver('PROCESS', { pending: '' })
    expect(w.find('[data-test=start]').exists()).toBe(true)
  })

  it('try effect renders the base video, also after a preview result is shown', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1700000000123)
    const w = await mountPlayer()
    await deliver('SELECTVIDEOS', [record('a.mp4'), record('b.mp4')])
    await w.find('[data-test=try-effect]').trigger('click')
    await settle()
    expect(n.eventsOf('GENERATE_PREVIEW')).toEqual([{ video: record('a.mp4') }])
    expect(w.find('[data-test=stop]').exists()).toBe(true) // busy at once

    const result = {
      ...record('preview_a.mp4'),
      path: '/w/preview_a.mp4',
      url: 'http://127.0.0.1:4000/s/w/preview_a.mp4',
    }
    await deliver('PREVIEW_VIDEO', result)
    expect(text(w, 'shown-name')).toBe('preview_a.mp4')
    expect(w.find('video').attributes('src')).toBe('http://127.0.0.1:4000/s/w/preview_a.mp4?_t=1700000000123')
    expect(w.find('[data-test=start]').exists()).toBe(true) // the result ends busy

    await w.find('[data-test=try-effect]').trigger('click')
    await settle()
    expect(n.eventsOf('GENERATE_PREVIEW')[1]).toEqual({ video: record('a.mp4') })
    await deliver('PREVIEW_FAILED', null)
    expect(w.find('[data-test=start]').exists()).toBe(true)
  })

  it('an address that has a query gets the stamp after "&"', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(5)
    const w = await mountPlayer()
    await deliver('PREVIEW_VIDEO', record('x.mp4', { url: 'http://127.0.0.1:4000/s/w/x.mp4?v=1' }))
    expect(w.find('video').attributes('src')).toBe('http://127.0.0.1:4000/s/w/x.mp4?v=1&_t=5')
    // Without any selection the shown video itself is what try effect renders.
    await w.find('[data-test=try-effect]').trigger('click')
    await settle()
    expect(n.eventsOf('GENERATE_PREVIEW')).toEqual([
      { video: expect.objectContaining({ name: 'x.mp4', url: 'http://127.0.0.1:4000/s/w/x.mp4?v=1&_t=5' }) },
    ])
  })

  it('a preview reloads the element and plays once it can', async () => {
    const load = vi.spyOn(HTMLMediaElement.prototype, 'load')
    const w = await mountPlayer()
    await deliver('PREVIEW_VIDEO', record('p.mp4'))
    const el = video(w)
    expect(load).toHaveBeenCalledTimes(1)
    expect(el.paused).toBe(true)
    el.dispatchEvent(new Event('canplay'))
    await settle()
    expect(el.paused).toBe(false)
    expect(playIcon(w)).toBe('pause')
    // Only the first can-play notice starts it.
    el.pause()
    el.dispatchEvent(new Event('canplay'))
    await settle()
    expect(el.paused).toBe(true)
  })

  it('a preview still waiting to play does not start a video selected after it', async () => {
    const w = await mountPlayer()
    await deliver('SELECTVIDEOS', [record('a.mp4')])
    const el = video(w)
    // As in a browser: a new source is ready only later, not while it is being set.
    Object.defineProperty(el, 'src', {
      configurable: true,
      get: () => el.getAttribute('src') ?? '',
      set: (v: string) => el.setAttribute('src', v),
    })
    await deliver('PREVIEW_VIDEO', record('p.mp4'))
    await deliver('SELECTVIDEOS', [record('b.mp4')])
    expect(video(w)).toBe(el)
    el.dispatchEvent(new Event('canplay'))
    await settle()
    expect(el.paused).toBe(true)
    expect(playIcon(w)).toBe('play')
  })

  it('a refused start is logged and the player stays paused', async () => {
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockRejectedValue(new Error('NotAllowedError'))
    const w = await mountPlayer()
    await deliver('SELECTVIDEOS', [record('a.mp4')])
    await w.find('[data-test=play]').trigger('click')
    await settle()
    expect(screen.errors()).toHaveBeenCalledWith('Failed to start playback:', expect.any(Error))
    expect(playIcon(w)).toBe('play')
  })

  it('time, progress, seeking, muting and volume act on the element', async () => {
    const w = await mountPlayer()
    await deliver('SELECTVIDEOS', [record('a.mp4')])
    const el = video(w)
    Object.defineProperty(el, 'duration', { configurable: true, value: 100 })
    el.dispatchEvent(new Event('loadedmetadata'))
    el.currentTime = 65
    el.dispatchEvent(new Event('timeupdate'))
    await settle()
    expect(text(w, 'time')).toBe('01:05 / 01:40')
    expect(w.find('[data-test=progress] div').attributes('style')).toContain('width: 65%')

    const bar = w.find('[data-test=progress]').element as HTMLElement
    Object.defineProperty(bar, 'clientWidth', { configurable: true, value: 200 })
    bar.getBoundingClientRect = () => ({ left: 10 }) as DOMRect
    await w.find('[data-test=progress]').trigger('click', { clientX: 60 })
    expect(el.currentTime).toBe(25)

    await w.find('[data-test=mute]').trigger('click')
    expect(el.muted).toBe(true)
    await w.find('[data-test=volume]').setValue('0.3')
    expect(el.volume).toBeCloseTo(0.3)

    await w.find('[data-test=restart]').trigger('click')
    await settle()
    expect(el.currentTime).toBe(0)
    expect(el.paused).toBe(false)
    el.dispatchEvent(new Event('ended'))
    await settle()
    expect(playIcon(w)).toBe('play')
  })
})

describe('library and player together', () => {
  it('previewing a later video shows it, while try effect still renders the first selected one', async () => {
    fs.add('one.mp4')
    fs.add('two.mp4')
    fs.add('three.mp4')
    const lib = screen.mountNow(SrcVideos)
    const w = await mountPlayer()
    const rows = lib.findAll('[data-test=video-row]')
    await rows[2].find('[data-test=select]').trigger('click')
    await settle()
    await rows[0].find('[data-test=select]').trigger('click')
    await settle()
    expect(text(w, 'shown-name')).toBe('one.mp4') // library order, not click order

    await rows[1].find('[data-test=preview]').trigger('click')
    await settle()
    expect(text(w, 'shown-name')).toBe('two.mp4')
    expect(text(w, 'inputs')).toBe('Input: 3')

    await w.find('[data-test=try-effect]').trigger('click')
    await settle()
    expect(n.eventsOf('GENERATE_PREVIEW')).toEqual([{ video: expect.objectContaining({ name: 'one.mp4' }) }])
  })
})
