import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defaultGroup, defaultGroups, type Group } from '../src/options/groups'
import { buildRequestData, runJob, type OptionGroups } from '../src/options/request'
import { fakeNative, video, type FakeNative } from './support/native'

const defaults = () => defaultGroups() as unknown as OptionGroups

let n: FakeNative
let logs: { info: ReturnType<typeof vi.spyOn>; warn: ReturnType<typeof vi.spyOn>; error: ReturnType<typeof vi.spyOn> }
beforeEach(() => {
  n = fakeNative()
  logs = {
    info: vi.spyOn(console, 'info').mockImplementation(() => {}),
    warn: vi.spyOn(console, 'warn').mockImplementation(() => {}),
    error: vi.spyOn(console, 'error').mockImplementation(() => {}),
  }
})

const entries = (...names: Array<[string, boolean]>) =>
  names.map(([name, is_dir]) => ({ name, path: `/x/${name}`, is_dir }))

describe('the job request', () => {
  it.each<[string, (g: OptionGroups) => void, (r: Record<string, unknown>) => void]>([
    [
      'defaults: the stored groups as they are, encoder auto, no subtitle or output group',
      () => {},
      (r) => {
        const opts = r.options as Record<string, Group>
        expect(Object.keys(opts).sort()).toEqual([
          'audioOptions',
          'metadataOptions',
          'randomScalingOptions',
          'scrollingTextOptions',
          'videoConcatOptions',
          'videoEffectsOptions',
          'videoSpeedOptions',
          'watermarkOptions',
        ])
        expect(opts.scrollingTextOptions).toEqual(defaultGroup('scrollingTextOptions'))
        expect(r.encoder).toBe('auto')
      },
    ],
    ['an empty encoder is sent as auto', (g) => (g.outputOptions.encoder = ''), (r) => expect(r.encoder).toBe('auto')],
    [
      'an unknown stored encoder travels unchanged',
      (g) => (g.outputOptions.encoder = 'h264_nvenc'),
      (r) => expect(r.encoder).toBe('h264_nvenc'),
    ],
    [
      'moved sliders go out as texts, an emptied number box as the empty text',
      (g) => {
        g.videoSpeedOptions = { adjustSpeed: true, speedMin: '0.9', speedMax: '1.35' }
        g.watermarkOptions = { ...g.watermarkOptions, customX: '' }
      },
      (r) => {
        const opts = r.options as Record<string, Group>
        expect(opts.videoSpeedOptions).toEqual({ adjustSpeed: true, speedMin: '0.9', speedMax: '1.35' })
        expect(opts.watermarkOptions.customX).toBe('')
      },
    ],
    [
      'a switched-on concatenation without a folder stays on (nothing to pick)',
      (g) => (g.videoConcatOptions = { enableConcat: true, concatMode: 'vertical', concatVideoPath: '' }),
      (r) =>
        expect((r.options as Record<string, Group>).videoConcatOptions).toEqual({
          enableConcat: true,
          concatMode: 'vertical',
          concatVideoPath: '',
        }),
    ],
  ])('%s', async (_name, change, check) => {
    const g = defaults()
    change(g)
    const v = video('clip.mp4')
    const r = await buildRequestData(g, v, false, '/out/clip_1.mp4')
    expect(r.video).toEqual(v)
    expect(r.isPreview).toBe(false)
    expect(r.outputPath).toBe('/out/clip_1.mp4')
    expect(r).not.toHaveProperty('options.subtitleOptions')
    expect(r).not.toHaveProperty('options.outputOptions')
    check(r)
    expect(n.callsOf('read_directory')).toEqual([]) // no folder to list
  })

  it('draws one concatenation video per job from the folder, by extension in any case, folders included', async () => {
    n.on('read_directory', () =>
      entries(['a.MP4', false], ['b.txt', false], ['c.mov', true], ['mp4', false], ['.hidden', false]),
    )
    const g = defaults()
    g.videoConcatOptions = { enableConcat: true, concatMode: 'horizontal', concatVideoPath: '/pool' }
    const picks = []
    // The candidates in listing order: a.MP4, c.mov, mp4 (a name without a dot counts whole).
    for (const r of [0, 0.4, 0.99])
      picks.push((await buildRequestData(g, video('v.mp4'), false, '/o.mp4', () => r)).options)
    expect(picks.map((o) => (o as Record<string, Group>).videoConcatOptions.concatVideoPath)).toEqual([
      '/pool/a.MP4',
      '/pool/c.mov',
      '/pool/mp4',
    ])
    expect(n.callsOf('read_directory')).toEqual([{ path: '/pool' }, { path: '/pool' }, { path: '/pool' }])
    expect(g.videoConcatOptions.concatVideoPath).toBe('/pool') // the stored group is untouched
    expect(logs.info).toHaveBeenCalledWith('Randomly selected concat video: /pool/a.MP4')
  })

  it('draws the watermark from its own kinds and leaves every other group alone', async () => {
    n.on('read_directory', ({ path }) =>
      path === '/marks' ? entries(['logo.svg', false], ['logo.PNG', false]) : entries(['x.mp4', false]),
    )
    const g = defaults()
    g.watermarkOptions = { ...g.watermarkOptions, mediaWatermark: true, watermarkFile: '/marks' }
    const r = await buildRequestData(g, video('v.mp4'), true, '/p.mp4', () => 0)
    const opts = r.options as Record<string, Group>
    expect(opts.watermarkOptions).toMatchObject({ mediaWatermark: true, watermarkFile: '/marks/logo.PNG' })
    expect(opts.videoConcatOptions).toEqual({ enableConcat: false, concatMode: 'horizontal', concatVideoPath: '' })
    expect(r.isPreview).toBe(true)
  })

  it.each<[string, () => unknown, string]>([
    [
      'holds no file of the kinds',
      () => entries(['a.svg', false], ['b.txt', false]),
      'No media files found in the selected watermark directory:',
    ],
    [
      'cannot be listed',
      () => {
        throw 'No such file or directory'
      },
      'Error processing watermark path:',
    ],
  ])('switches the watermark off for this job only when its folder %s', async (_what, listing, logged) => {
    n.on('read_directory', listing)
    const g = defaults()
    g.watermarkOptions = { ...g.watermarkOptions, mediaWatermark: true, watermarkFile: '/marks' }
    const r = await buildRequestData(g, video('v.mp4'), false, '/o.mp4')
    expect((r.options as Record<string, Group>).watermarkOptions).toMatchObject({
      mediaWatermark: false,
      watermarkFile: '/marks',
    })
    expect(g.watermarkOptions.mediaWatermark).toBe(true)
    const all = [...logs.warn.mock.calls, ...logs.error.mock.calls].map((c: unknown[]) => c[0])
    expect(all).toContain(logged)
  })

  it('switches concatenation off when its folder offers no video', async () => {
    n.on('read_directory', () => entries(['only.txt', false]))
    const g = defaults()
    g.videoConcatOptions = { enableConcat: true, concatMode: 'horizontal', concatVideoPath: '/pool' }
    const r = await buildRequestData(g, video('v.mp4'), false, '/o.mp4')
    expect((r.options as Record<string, Group>).videoConcatOptions.enableConcat).toBe(false)
    expect(logs.warn).toHaveBeenCalledWith('No video files found in the selected directory:', '/pool')
  })

  it('runs the request through execute_ffmpeg and answers its result or its error', async () => {
    const result = { code: 0, stdout: '', stderr: '', encoder: 'libx264', stopped: false }
    n.on('execute_ffmpeg', () => result)
    await expect(runJob(defaults(), video('v.mp4'), false, '/o/v_1.mp4', '17-0', 4)).resolves.toEqual(result)
    const [call] = n.callsOf('execute_ffmpeg')
    expect(call.jobId).toBe('17-0')
    expect(call.batchToken).toBe(4)
    expect((call.requestData as Record<string, unknown>).outputPath).toBe('/o/v_1.mp4')

    n.on('execute_ffmpeg', () => {
      throw 'Failed to parse request: missing field `video`'
    })
    await expect(runJob(defaults(), video('v.mp4'), true, '/p.mp4', null, 5)).rejects.toBe(
      'Failed to parse request: missing field `video`',
    )
    expect(n.callsOf('execute_ffmpeg')[1].jobId).toBeNull()
    expect(logs.error).toHaveBeenCalledWith('executeFFmpeg error:', 'Failed to parse request: missing field `video`')
  })
})
