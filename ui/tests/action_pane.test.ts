import { beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import ActionPane from '../src/components/ActionPane.vue'
import { i18n } from '../src/i18n'
import { defaultGroup } from '../src/options/groups'
import { fakeNative, settle, until, video, type FakeNative } from './support/native'

let n: FakeNative
let w: VueWrapper | undefined

const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? 'null')

async function mountPane(selected: Array<ReturnType<typeof video>> = [video('clip.mp4')]) {
  w = mount(ActionPane, { global: { plugins: [i18n] }, attachTo: document.body })
  await settle()
  n.deliver('SELECTVIDEOS', selected)
  await settle()
  return w
}

beforeEach(() => {
  localStorage.clear()
  n = fakeNative()
  n.on('plugin:path|app_data_dir', () => '/w')
  n.on('detect_encoders', () => [])
  n.on('ffmpeg_batch_token', () => 3)
  n.on('check_file_exists', () => false)
  n.on('execute_ffmpeg', () => ({ code: 0, stdout: '', stderr: '', encoder: 'libx264', stopped: false }))
  for (const m of ['info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {})
})

const tab = async (id: string) => {
  await w!.get(`[data-testid="tab-${id}"]`).trigger('click')
}
const slide = async (id: string, value: string) => {
  const el = w!.get(`[data-testid="${id}"]`)
  ;(el.element as HTMLInputElement).value = value
  await el.trigger('input')
}

describe('the options column', () => {
  it('asks for a selection first, then shows nine tabs starting on the effects panel', async () => {
    w = mount(ActionPane, { global: { plugins: [i18n] }, attachTo: document.body })
    await settle()
    expect(w.text()).toContain('Processing Options')
    expect(w.get('[data-testid="selectFirst"]').text()).toBe('Please select a video first')
    n.deliver('SELECTVIDEOS', [video('clip.mp4')])
    await settle()
    expect(w.findAll('[role="tab"]').map((t) => t.text())).toEqual([
      'Video Effects',
      'Video Speed',
      'Random Scaling',
      'Video Concat',
      'Audio',
      'Watermark',
      'Scrolling Text',
      'Metadata',
      'Output',
    ])
    expect(w.get('[data-testid="panel-effects"]').isVisible()).toBe(true)
    expect(w.get('[data-testid="panel-speed"]').isVisible()).toBe(false)
    await tab('speed')
    expect(w.get('[data-testid="panel-speed"]').isVisible()).toBe(true)
    n.deliver('SELECTVIDEOS', [])
    await settle()
    expect(w.find('[data-testid="panel-effects"]').exists()).toBe(false)
  })

  it('sends OPTIONS_UPDATE when rendered, on selection and on every change', async () => {
    localStorage.setItem('outputOptions', JSON.stringify({ outputCount: 4 }))
    await mountPane()
    expect(n.eventsOf('OPTIONS_UPDATE')[0]).toEqual({ outputCount: 4 })
    const before = n.eventsOf('OPTIONS_UPDATE').length
    await tab('output')
    const box = w!.get('[data-testid="outputCount"]')
    ;(box.element as HTMLInputElement).value = '6'
    await box.trigger('input')
    await settle()
    expect(n.eventsOf('OPTIONS_UPDATE').length).toBeGreaterThan(before)
    expect(n.eventsOf('OPTIONS_UPDATE').at(-1)).toEqual({ outputCount: 6 })
    expect(stored('outputOptions').outputCount).toBe(6)
  })

  it('couples range ends and stores both as the slider texts', async () => {
    await mountPane()
    await slide('fadeInDurationMax', '0.5')
    expect(stored('videoEffectsOptions')).toMatchObject({ fadeInDurationMin: '0.5', fadeInDurationMax: '0.5' })
    expect(w!.get('[data-testid="fadeInDurationMin-value"]').text()).toBe('0.5s')
    await tab('speed')
    await slide('speedMin', '1.5')
    expect(stored('videoSpeedOptions')).toEqual({ adjustSpeed: false, speedMin: '1.5', speedMax: '1.5' })
  })

  it('shows defaults in place of empty stored values but stores them only after the next change', async () => {
    localStorage.setItem('videoSpeedOptions', JSON.stringify({ adjustSpeed: false, speedMin: 0, speedMax: 1.2 }))
    localStorage.setItem('watermarkOptions', JSON.stringify({ watermarkPosition: '', watermarkOpacity: 0 }))
    await mountPane()
    expect(w!.get('[data-testid="speedMin-value"]').text()).toBe('0.8x')
    expect(stored('videoSpeedOptions').speedMin).toBe(0)
    // "if missing" fields keep a stored 0; "falls back" fields show their default.
    expect(w!.get('[data-testid="watermarkOpacity-value"]').text()).toBe('0%')
    expect((w!.get('[data-testid="watermarkPosition"]').element as HTMLSelectElement).value).toBe('bottom-right')
    await w!.get('[data-testid="adjustSpeed"]').setValue(true)
    expect(stored('videoSpeedOptions')).toEqual({ adjustSpeed: true, speedMin: 0.8, speedMax: 1.2 })
  })

  it('scrolling switches the text on; the background fields join with the first change', async () => {
    await mountPane()
    await tab('scrollingText')
    await w!.get('[data-testid="scrolling"]').setValue(true)
    expect(stored('scrollingTextOptions')).toEqual({
      text: '',
      fontColor: '#A3FF7F',
      fontSize: 36,
      scrollSpeedMin: 10,
      scrollSpeedMax: 20,
      scrollDirection: 'right',
      enable: true,
      scrolling: true,
      enableBackground: false,
      backgroundColor: '#000000',
      backgroundOpacity: 0.5,
    })
    const size = w!.get('[data-testid="fontSize"]')
    ;(size.element as HTMLInputElement).value = ''
    await size.trigger('input')
    expect(stored('scrollingTextOptions').fontSize).toBe('')
  })

  it('names each scroll direction by the motion it draws, and stores the value', async () => {
    await mountPane()
    await tab('scrollingText')
    const select = w!.get('[data-testid="scrollDirection"]')
    expect(select.findAll('option').map((o) => [o.attributes('value'), o.text()])).toEqual([
      ['right', 'Right to Left'],
      ['left', 'Left to Right'],
      ['up', 'Bottom to Top'],
      ['down', 'Top to Bottom'],
    ])
    await select.setValue('left')
    expect(stored('scrollingTextOptions').scrollDirection).toBe('left')
  })

  it('settles parallel jobs when the box is left', async () => {
    await mountPane()
    await tab('output')
    const box = w!.get('[data-testid="concurrency"]')
    for (const [typed, kept] of [
      ['12', 8],
      ['0', 8],
      ['', 8],
      ['3.4', 3],
      ['-2', 1],
    ] as const) {
      ;(box.element as HTMLInputElement).value = typed
      await box.trigger('blur')
      expect(stored('outputOptions').concurrency, typed).toBe(kept)
      expect((box.element as HTMLInputElement).value).toBe(String(kept))
    }
  })

  it('fills the default output folder and lists the detected encoders', async () => {
    n.on('detect_encoders', () => ['h264_nvenc', 'h264_vaapi'])
    await mountPane()
    await tab('output')
    await until(() => !w!.get('[data-testid="encoderStatus"]').text().includes('Detecting'), 'detection')
    expect(stored('outputOptions').outputDirectory).toBe('/w/OutputVideos')
    expect(w!.get('[data-testid="outputDirectory"]').text()).toBe('/w/OutputVideos')
    const options = w!.findAll('[data-testid="encoder"] option').map((o) => [o.attributes('value'), o.text()])
    expect(options).toEqual([
      ['auto', 'Automatic (hardware if available)'],
      ['cpu', 'CPU (software)'],
      ['h264_nvenc', 'NVIDIA NVENC'],
      ['h264_vaapi', 'h264_vaapi'],
    ])
    expect(w!.get('[data-testid="encoderStatus"]').text()).toBe('Hardware encoder available: NVIDIA NVENC, h264_vaapi')
    await w!.get('[data-testid="outputDirectory"]').trigger('click')
    expect(n.callsOf('plugin:shell|open')).toEqual([{ path: '/w/OutputVideos' }])
  })

  it('offers only auto and cpu when detection fails, and keeps a stored unknown encoder in the request', async () => {
    n.on('detect_encoders', () => {
      throw 'ffmpeg binary not found'
    })
    localStorage.setItem('outputOptions', JSON.stringify({ encoder: 'h264_nvenc', outputDirectory: '/mine' }))
    await mountPane()
    await tab('output')
    await until(() => !w!.get('[data-testid="encoderStatus"]').text().includes('Detecting'), 'detection')
    expect(w!.get('[data-testid="encoderStatus"]').text()).toBe(
      'No hardware encoder found; videos are encoded on the CPU.',
    )
    expect(w!.findAll('[data-testid="encoder"] option').map((o) => o.attributes('value'))).toEqual(['auto', 'cpu'])
    expect(console.warn).toHaveBeenCalledWith('Encoder detection unavailable:', 'ffmpeg binary not found')
    n.deliver('START_PROCESS', null)
    await until(() => n.callsOf('execute_ffmpeg').length === 1, 'the job')
    expect(n.callsOf('execute_ffmpeg')[0].requestData).toMatchObject({
      encoder: 'h264_nvenc',
      outputPath: '/mine/clip_1.mp4',
    })
  })

  it('pre-fills custom metadata from the first selected video and follows it', async () => {
    const iso = '2024-05-01T10:00:00.000000Z'
    await mountPane([
      video('a.mp4', { format: { duration: '2', tags: { title: 'First', author: 'Ann', creation_time: iso } } }),
      video('b.mp4'),
    ])
    expect(stored('metadataOptions')).toEqual({
      metadataMode: 'remove',
      customMetadata: {
        title: 'First',
        artist: 'Ann',
        album: '',
        date: new Date(iso).toLocaleDateString(),
        comment: '',
        genre: '',
        copyright: '',
        language: '',
      },
      customFields: [],
    })
    await tab('metadata')
    await w!.get('[data-testid="metadataMode-custom"]').setValue(true)
    expect((w!.get('[data-testid="meta-title"]').element as HTMLInputElement).value).toBe('First')
    n.deliver('SELECTVIDEOS', [video('c.mp4', { format: { duration: '2', tags: { title: 'Third', genre: 'Vlog' } } })])
    await settle()
    expect(stored('metadataOptions').customMetadata).toMatchObject({ title: 'Third', artist: 'Ann', genre: 'Vlog' })
    await w!.get('[data-testid="advancedMetadata"]').trigger('click')
    await w!.get('[data-testid="addCustomField"]').trigger('click')
    await w!.get('[data-testid="customKey-0"]').setValue('encoded_by')
    expect(stored('metadataOptions')).toMatchObject({
      metadataMode: 'custom',
      customFields: [{ key: 'encoded_by', value: '' }],
    })
    await w!.get('[data-testid="removeField-0"]').trigger('click')
    expect(stored('metadataOptions').customFields).toEqual([])
  })

  it("sends the first start's default groups with every job of a batch", async () => {
    await mountPane([video('a.mp4'), video('b.mov')])
    n.deliver('START_PROCESS', null)
    await until(() => n.eventsOf('NOTIFY').length === 1, 'the batch to end')
    const calls = n.callsOf('execute_ffmpeg')
    expect(calls.map((c) => (c.requestData as { outputPath: string }).outputPath)).toEqual([
      '/w/OutputVideos/a_1.mp4',
      '/w/OutputVideos/b_1.mp4',
    ])
    const req = calls[0].requestData as { options: Record<string, unknown>; encoder: string; isPreview: boolean }
    expect(req.encoder).toBe('auto')
    expect(req.isPreview).toBe(false)
    // The defaults' values are checked with the groups; here, that they are what goes out.
    expect(req.options.scrollingTextOptions).toEqual(defaultGroup('scrollingTextOptions'))
    expect(req.options.videoSpeedOptions).toEqual(defaultGroup('videoSpeedOptions'))
    expect(Object.keys((req.options.metadataOptions as { customMetadata: object }).customMetadata)).toHaveLength(8)
  })
})

describe('opening the output folder', () => {
  it.each([
    [
      "the output tab's folder link",
      async () => {
        await mountPane()
        await tab('output')
        await until(() => w!.find('[data-testid="outputDirectory"]').exists(), 'the folder link')
        await w!.get('[data-testid="outputDirectory"]').trigger('click')
      },
    ],
    [
      "the result dialog's Open Folder",
      async () => {
        n.on('execute_ffmpeg', ({ requestData }) =>
          (requestData as { video: { name: string } }).video.name === 'good.mp4'
            ? { code: 0, encoder: 'libx264' }
            : { code: 1, stderr: 'boom', encoder: 'libx264', stopped: false },
        )
        await mountPane([video('good.mp4'), video('bad.mp4')])
        n.deliver('START_PROCESS', null)
        await until(() => w!.find('[data-testid="openOutputFolder"]').exists(), 'the result dialog')
        await w!.get('[data-testid="openOutputFolder"]').trigger('click')
      },
    ],
  ])('%s that opens nothing says so in an error toast and the log', async (_what, act) => {
    n.fail('plugin:shell|open', 'cannot open /w/OutputVideos: No application is registered as handling this file')
    await act()
    await until(() => n.eventsOf('NOTIFY').some((e) => (e as { type: string }).type === 'error'), 'the error toast')
    expect(n.eventsOf('NOTIFY').filter((e) => (e as { type: string }).type === 'error')).toEqual([
      { type: 'error', message: 'Could not open /w/OutputVideos', timeout: 5000 },
    ])
    expect(console.error).toHaveBeenCalledWith(
      'Failed to open /w/OutputVideos:',
      'cannot open /w/OutputVideos: No application is registered as handling this file',
    )
  })
})

describe('the result dialog', () => {
  async function failingBatch(succeed: boolean) {
    n.on('execute_ffmpeg', ({ requestData }) =>
      succeed && (requestData as { video: { name: string } }).video.name === 'good.mp4'
        ? { code: 0, encoder: 'libx264' }
        : { code: 1, stderr: 'Unknown encoder\nConversion failed!', encoder: 'libx264', stopped: false },
    )
    await mountPane([video('good.mp4'), video('bad.mp4')])
    n.deliver('START_PROCESS', null)
    await until(() => w!.find('[data-testid="batchResult"]').exists(), 'the dialog')
    return w!.get('[data-testid="batchResult"]')
  }

  it('lists each failure with its reason and details, copies them and opens the folder', async () => {
    const dlg = await failingBatch(true)
    expect(dlg.get('[data-testid="batchSummary"]').text()).toBe(
      '1 succeeded, 1 failed. Click a video to see the error.',
    )
    expect(dlg.findAll('[data-testid="failure"]')).toHaveLength(1)
    expect(dlg.get('[data-testid="failureReason"]').text()).toBe('Unknown encoder')
    expect(dlg.get('[data-testid="failureDetails"]').text()).toContain('Output: /w/OutputVideos/bad_1.mp4')
    await dlg.get('[data-testid="copyErrors"]').trigger('click')
    await settle()
    expect(n.callsOf('plugin:clipboard|write_text')[0].text).toBe(
      'bad.mp4\nUnknown encoder\nOutput: /w/OutputVideos/bad_1.mp4\nEncoder: libx264\nExit code: 1\n\nUnknown encoder\nConversion failed!',
    )
    expect(dlg.get('[data-testid="copyErrors"]').text()).toBe('Copied')
    await dlg.get('[data-testid="openOutputFolder"]').trigger('click')
    await settle()
    expect(n.callsOf('plugin:shell|open')).toEqual([{ path: '/w/OutputVideos' }])
    await dlg.get('[data-testid="submitTicket"]').trigger('click')
    await settle()
    expect(n.eventsOf('SHOW_SUPPORT')).toHaveLength(1)
    expect(w!.find('[data-testid="batchResult"]').exists()).toBe(false)
  })

  it('has no open-folder button when nothing succeeded, and a failed copy changes nothing', async () => {
    n.on('plugin:clipboard|write_text', () => {
      throw 'no clipboard'
    })
    const dlg = await failingBatch(false)
    expect(dlg.get('[data-testid="batchSummary"]').text()).toBe(
      '0 succeeded, 2 failed. Click a video to see the error.',
    )
    expect(dlg.find('[data-testid="openOutputFolder"]').exists()).toBe(false)
    await dlg.get('[data-testid="copyErrors"]').trigger('click')
    await settle()
    expect(dlg.get('[data-testid="copyErrors"]').text()).toBe('Copy Error Details')
    expect(console.error).toHaveBeenCalledWith('Copy failed:', 'no clipboard')
    await dlg.get('[data-test="backdrop"]').trigger('click') // the dimmed area outside the box
    expect(w!.find('[data-testid="batchResult"]').exists()).toBe(false)
  })
})
