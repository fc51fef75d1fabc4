import { beforeEach, describe, expect, it, vi } from 'vitest'
import {
  BatchRunner,
  expandJobs,
  failureFromResult,
  failuresText,
  outputCountOf,
  stemOf,
  workerCountOf,
  type BatchOutcome,
} from '../src/batch/runner'
import { defaultGroups } from '../src/options/groups'
import { runJob, type FFmpegResult, type OptionGroups } from '../src/options/request'
import { deferred, fakeNative, settle, until, video, type FakeNative } from './support/native'

const ok = (): FFmpegResult => ({ code: 0, stdout: '', stderr: '', encoder: 'libx264', stopped: false })

// English texts with their parameters, so notices can be compared exactly.
const t = (key: string, p: Record<string, unknown> = {}) => `${key}${Object.keys(p).length ? JSON.stringify(p) : ''}`

let n: FakeNative
let groups: OptionGroups
let shown: BatchOutcome[]
let existing: Set<string>

function makeRunner() {
  const r = new BatchRunner({
    output: () => groups.outputOptions as never,
    runJob: (v, isPreview, out, id, token) => runJob(groups, v, isPreview, out, id, token),
    t,
    showResult: (o) => shown.push(o),
  })
  r.attach()
  return r
}

async function select(...names: string[]) {
  n.deliver(
    'SELECTVIDEOS',
    names.map((x) => video(x)),
  )
}

beforeEach(() => {
  n = fakeNative()
  groups = defaultGroups() as unknown as OptionGroups
  groups.outputOptions.outputDirectory = '/out'
  shown = []
  existing = new Set()
  n.on('ffmpeg_batch_token', () => 7)
  n.on('plugin:path|app_data_dir', () => '/w')
  n.on('check_file_exists', ({ path }) => existing.has(path as string))
  n.on('execute_ffmpeg', () => ok())
  for (const m of ['info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {})
})

const outputs = () => n.callsOf('execute_ffmpeg').map((a) => (a.requestData as { outputPath: string }).outputPath)
const notices = () => n.eventsOf('NOTIFY')

describe('batch rules', () => {
  it.each([
    [1, 1],
    [3, 3],
    ['2.9', 2],
    [0, 1],
    ['', 1],
    [-4, 1],
    ['abc', 1],
    [' 4 ', 4],
    ['0x10', 1],
    ['Infinity', 1],
    [null, 1],
  ])('output count %j gives %d outputs a video', (v, count) => expect(outputCountOf(v)).toBe(count))

  it.each([
    [2, 10, 2],
    [0, 10, 1],
    ['', 10, 1],
    [20, 10, 8],
    [8, 3, 3],
    ['3.7', 10, 3],
    [2, 0, 0],
    ['0x5', 10, 1],
    ['Infinity', 10, 1],
  ])('parallel jobs %j with %d jobs gives %d workers', (v, total, workers) =>
    expect(workerCountOf(v, total)).toBe(workers),
  )

  it.each([
    ['clip.mov', 3, 'clip_3'],
    ['a.b.mp4', 1, 'a.b_1'],
    ['noext', 2, 'noext_2'],
  ])('%s as output %d has the stem %s', (name, i, stem) => expect(stemOf(name, i)).toBe(stem))

  it('expands every video times the count, in selection order, with ids unique in the batch', () => {
    const jobs = expandJobs([video('a.mp4'), video('b.mp4')] as never, 2, () => 1000)
    expect(jobs.map((j) => [j.id, j.video.name, j.index])).toEqual([
      ['1000-0', 'a.mp4', 1],
      ['1000-1', 'a.mp4', 2],
      ['1000-2', 'b.mp4', 1],
      ['1000-3', 'b.mp4', 2],
    ])
  })

  it('builds a failure from FFmpeg error output, skipping the closing line', () => {
    const stderr = [
      'x'.repeat(3),
      ...Array.from({ length: 45 }, (_, i) => `  line ${i}  `),
      '',
      'Error while opening encoder',
      'Conversion failed!',
      '',
    ].join('\r\n')
    const f = failureFromResult('a.mp4', '/out/a_1.mp4', { code: 1, stderr, encoder: 'libx264' })
    expect(f.reason).toBe('Error while opening encoder')
    const lines = f.details.split('\n')
    expect(lines.slice(0, 4)).toEqual(['Output: /out/a_1.mp4', 'Encoder: libx264', 'Exit code: 1', ''])
    expect(lines.slice(4)).toHaveLength(40)
    expect(lines.at(-1)).toBe('Conversion failed!')
    expect(lines[4]).toBe('line 7') // 48 lines kept; the last 40 start at the 9th
    expect(failureFromResult('a.mp4', '/o', { code: 1, stderr: 'CONVERSION FAILED\n' }).reason).toBe(
      'FFmpeg exit code 1',
    )
    expect(failureFromResult('a.mp4', '/o', { code: 234 }).reason).toBe('FFmpeg exit code 234')
  })

  it('joins failures for the clipboard with a separator line', () => {
    expect(
      failuresText([
        { video: 'a', reason: 'r1', details: 'd1' },
        { video: 'b', reason: 'r2', details: 'd2\nd3' },
      ]),
    ).toBe('a\nr1\nd1\n\n----------------\n\nb\nr2\nd2\nd3')
  })
})

describe('a batch', () => {
  it('runs every job with the batch token and unique .mp4 names, never overwriting a file', async () => {
    const r = makeRunner()
    await select('a.mp4', 'a.mov', 'b.webm')
    groups.outputOptions.outputCount = 1
    existing.add('/out/a_1.mp4')
    const outcome = await r.startBatch()
    expect(outputs().sort()).toEqual(['/out/a_1 (2).mp4', '/out/a_1 (3).mp4', '/out/b_1.mp4'])
    expect(n.callsOf('execute_ffmpeg').every((a) => a.batchToken === 7)).toBe(true)
    expect(n.callsOf('ffmpeg_batch_token')).toHaveLength(1)
    expect(new Set(n.callsOf('execute_ffmpeg').map((a) => a.jobId)).size).toBe(3)
    expect(outcome).toMatchObject({ succeeded: 3, failures: [], stopped: false, outputDirectory: '/out' })
    await settle()
    expect(notices()).toEqual([
      { type: 'success', message: 'videosProcessedSuccess{"count":3,"directory":"/out"}', timeout: 8000 },
    ])
    expect(n.eventsOf('PROCESS').at(-1)).toEqual({ completed: true })
    expect(r.running).toBe(false)
  })

  it('uses the default output folder when none is set', async () => {
    const r = makeRunner()
    await select('c.mp4')
    groups.outputOptions.outputDirectory = ''
    await r.startBatch()
    expect(outputs()).toEqual(['/w/OutputVideos/c_1.mp4'])
  })

  it.each([
    [1, [1, 1, 1, 1, 1, 1]],
    [2, [2, 2, 2, 2, 2, 1]],
    [3, [3, 3, 3, 3, 2, 1]],
  ])('never has more than %d jobs in flight', async (limit, expected) => {
    const r = makeRunner()
    await select('a.mp4', 'b.mp4')
    groups.outputOptions.outputCount = 3
    groups.outputOptions.concurrency = limit
    let inFlight = 0
    let peak = 0
    const pending: Array<() => void> = []
    n.on('execute_ffmpeg', async () => {
      inFlight++
      peak = Math.max(peak, inFlight)
      const d = deferred<void>()
      pending.push(d.resolve)
      await d.promise
      inFlight--
      return ok()
    })
    const done = r.startBatch()
    // Release the jobs one by one once the workers have filled up.
    const seen: number[] = []
    for (let released = 0; released < 6; released++) {
      await until(() => pending.length > 0, 'a job to start')
      await settle() // let every free worker take its job
      seen.push(inFlight)
      pending.shift()!()
    }
    expect(seen).toEqual(expected)
    expect((await done)?.succeeded).toBe(6)
    expect(peak).toBe(limit)
    expect(n.callsOf('execute_ffmpeg')).toHaveLength(6)
  })

  it("publishes progress from finished jobs and the running jobs' fractions", async () => {
    const r = makeRunner()
    await select('a.mp4', 'b.mp4', 'c.mp4')
    groups.outputOptions.concurrency = 2
    const gates = new Map<string, ReturnType<typeof deferred<FFmpegResult>>>()
    n.on('execute_ffmpeg', ({ jobId }) => {
      const d = deferred<FFmpegResult>()
      gates.set(jobId as string, d)
      return d.promise
    })
    const done = r.startBatch()
    await until(() => gates.size === 2, 'two jobs')
    const [first, second] = [...gates.keys()]
    gates.get(first)!.resolve(ok())
    await until(() => gates.size === 3, 'the third job')
    const third = [...gates.keys()][2]
    n.deliver('FFMPEG_PROGRESS', { jobId: second, progress: 0.5 })
    n.deliver('FFMPEG_PROGRESS', { jobId: third, progress: 0.2 })
    n.deliver('FFMPEG_PROGRESS', { jobId: 'another-batch-0', progress: 0.9 })
    await settle()
    const progress = n.eventsOf('PROCESS') as Array<{ pending?: string; progress?: number }>
    expect(progress[0]).toEqual({ pending: 'generatingProgress{"done":0,"total":3}', progress: 0 })
    const last = progress.at(-1)!
    expect(last.pending).toBe('generatingProgress{"done":1,"total":3}')
    expect(last.progress).toBeCloseTo(1.7 / 3, 4)
    gates.get(second)!.resolve(ok())
    gates.get(third)!.resolve(ok())
    await done
    await settle()
    const after = n.eventsOf('PROCESS').length
    n.deliver('FFMPEG_PROGRESS', { jobId: third, progress: 1 })
    await settle()
    expect(n.eventsOf('PROCESS')).toHaveLength(after) // the subscription ended with the batch
  })

  it('stops: idle at once, stop_ffmpeg called, stopped jobs count as nothing, no further jobs start', async () => {
    const r = makeRunner()
    await select('a.mp4', 'b.mp4')
    groups.outputOptions.outputCount = 3
    groups.outputOptions.concurrency = 2
    const running: Array<ReturnType<typeof deferred<FFmpegResult>>> = []
    let calls = 0
    n.on('execute_ffmpeg', () => {
      calls++
      if (calls <= 2) return ok()
      const d = deferred<FFmpegResult>()
      running.push(d)
      return d.promise
    })
    n.on('stop_ffmpeg', () => {
      for (const d of running)
        d.resolve({ code: 255, stderr: 'Exiting normally, received signal 9.', encoder: 'libx264', stopped: true })
      return null
    })
    const done = r.startBatch()
    await until(() => running.length === 2, 'two running jobs')
    n.deliver('STOP_PROCESS', null)
    const outcome = await done
    expect(n.callsOf('stop_ffmpeg')).toHaveLength(1)
    expect(outcome).toMatchObject({ succeeded: 2, failures: [], stopped: true })
    expect(calls).toBe(4)
    await settle()
    expect(notices()).toEqual([{ type: 'info', message: 'batchStopped{"count":2}', timeout: 5000 }])
    expect(n.eventsOf('PROCESS').filter((p) => (p as { completed?: boolean }).completed)).toHaveLength(1)
  })

  it('a stop from elsewhere on the page leaves the batch running: stopped jobs count as nothing, the rest still run', async () => {
    const r = makeRunner()
    await select('a.mp4', 'b.mp4', 'c.mp4')
    groups.outputOptions.concurrency = 1
    // The native side answers every job of the old token as stopped, at once.
    n.on('execute_ffmpeg', ({ requestData }) =>
      (requestData as { video: { name: string } }).video.name === 'a.mp4'
        ? ok()
        : { code: 255, stopped: true, encoder: 'libx264' },
    )
    const outcome = await r.startBatch()
    expect(n.callsOf('execute_ffmpeg')).toHaveLength(3)
    expect(outcome).toMatchObject({ succeeded: 1, failures: [], stopped: false })
    await settle()
    expect(notices()).toEqual([
      { type: 'success', message: 'videosProcessedSuccess{"count":1,"directory":"/out"}', timeout: 8000 },
    ])
  })

  it('lists failed jobs in the result dialog, also when stopped, and goes on after a failure', async () => {
    const r = makeRunner()
    await select('good.mp4', 'bad.mp4', 'gone.mp4')
    groups.outputOptions.concurrency = 1
    n.on('execute_ffmpeg', ({ requestData }) => {
      const name = (requestData as { video: { name: string } }).video.name
      if (name === 'bad.mp4')
        return { code: 1, stderr: 'Invalid data found\nConversion failed!', encoder: 'libx264', stopped: false }
      if (name === 'gone.mp4') throw 'ffmpeg not found'
      return ok()
    })
    const outcome = await r.startBatch()
    expect(shown).toHaveLength(1)
    expect(outcome?.succeeded).toBe(1)
    expect(outcome?.failures).toEqual([
      {
        video: 'bad.mp4',
        reason: 'Invalid data found',
        details: 'Output: /out/bad_1.mp4\nEncoder: libx264\nExit code: 1\n\nInvalid data found\nConversion failed!',
      },
      { video: 'gone.mp4', reason: 'ffmpeg not found', details: 'Output: /out/gone_1.mp4\n\nffmpeg not found' },
    ])
    await settle()
    expect(notices()).toEqual([])
  })

  it('reports a failure to choose the output path with the error alone', async () => {
    const r = makeRunner()
    await select('a.mp4')
    n.on('check_file_exists', () => {
      throw 'invalid args'
    })
    const outcome = await r.startBatch()
    expect(outcome?.failures).toEqual([{ video: 'a.mp4', reason: 'invalid args', details: 'invalid args' }])
  })

  it('ends with a 0-video success notice when nothing is selected', async () => {
    const r = makeRunner()
    const outcome = await r.startBatch()
    expect(outcome).toMatchObject({ succeeded: 0, failures: [], stopped: false })
    await settle()
    expect(n.eventsOf('PROCESS')[0]).toEqual({ pending: 'generatingProgress{"done":0,"total":0}', progress: 0 })
    expect(notices()).toEqual([
      { type: 'success', message: 'videosProcessedSuccess{"count":0,"directory":"/out"}', timeout: 8000 },
    ])
  })

  it('shows a message dialog when the batch cannot start', async () => {
    const r = makeRunner()
    await select('a.mp4')
    n.on('ffmpeg_batch_token', () => {
      throw 'no token'
    })
    expect(await r.startBatch()).toBeUndefined()
    expect(n.callsOf('plugin:dialog|message')).toEqual([{ message: 'Error: no token', kind: 'error', buttons: 'Ok' }])
    expect(r.running).toBe(false)
    expect(n.callsOf('execute_ffmpeg')).toEqual([])
  })

  it('ignores a start or a preview while a batch runs', async () => {
    const r = makeRunner()
    await select('a.mp4')
    const gate = deferred<FFmpegResult>()
    n.on('execute_ffmpeg', () => gate.promise)
    const done = r.startBatch()
    await until(() => n.callsOf('execute_ffmpeg').length === 1, 'the job')
    n.deliver('START_PROCESS', null)
    n.deliver('GENERATE_PREVIEW', { video: video('a.mp4') })
    await settle()
    gate.resolve(ok())
    await done
    expect(n.callsOf('ffmpeg_batch_token')).toHaveLength(1)
    expect(n.callsOf('execute_ffmpeg')).toHaveLength(1)
  })

  it('a batch started at once after a stop runs with the new token', async () => {
    const r = makeRunner()
    await select('a.mp4')
    // The native side's token: stop_ffmpeg advances it and stops the jobs of older tokens.
    let token = 7
    const waiting: Array<ReturnType<typeof deferred<FFmpegResult>>> = []
    n.on('ffmpeg_batch_token', () => token)
    n.on('stop_ffmpeg', () => {
      token++
      for (const d of waiting.splice(0)) d.resolve({ code: 255, stopped: true, encoder: 'libx264' })
      return null
    })
    n.on('execute_ffmpeg', ({ batchToken }) => {
      if (batchToken !== token) return { code: 255, stopped: true, encoder: 'libx264' }
      if (token > 7) return ok()
      const d = deferred<FFmpegResult>()
      waiting.push(d)
      return d.promise
    })
    const first = r.startBatch()
    await until(() => waiting.length === 1, 'the first job')
    n.deliver('STOP_PROCESS', null)
    n.deliver('START_PROCESS', null)
    await first
    await until(() => notices().length === 2, 'both runs to end')
    expect(n.callsOf('execute_ffmpeg').map((a) => a.batchToken)).toEqual([7, 8])
    expect(notices()).toEqual([
      { type: 'info', message: 'batchStopped{"count":0}', timeout: 5000 },
      { type: 'success', message: 'videosProcessedSuccess{"count":1,"directory":"/out"}', timeout: 8000 },
    ])
  })

  it('a batch started right after a stop is not ended by the stopped one winding down', async () => {
    const r = makeRunner()
    await select('a.mp4')
    const gates: Array<ReturnType<typeof deferred<FFmpegResult>>> = []
    n.on('execute_ffmpeg', () => {
      const d = deferred<FFmpegResult>()
      gates.push(d)
      return d.promise
    })
    const first = r.startBatch()
    await until(() => gates.length === 1, 'first job')
    await r.stop()
    const second = r.startBatch()
    await until(() => gates.length === 2, 'second job')
    gates[0].resolve({ code: 255, stopped: true })
    await first
    expect(r.running).toBe(true)
    gates[1].resolve(ok())
    expect((await second)?.succeeded).toBe(1)
    expect(r.running).toBe(false)
  })
})

describe('a preview', () => {
  it('renders the video into preview_<name> and shows it', async () => {
    const r = makeRunner()
    n.on('probe_video', ({ filePath, fileName }) => ({
      name: fileName,
      path: filePath,
      corrupted: false,
      error_message: '',
      fps: 25,
    }))
    await r.preview(video('clip.mov') as never)
    const [call] = n.callsOf('execute_ffmpeg')
    expect(call.jobId).toBeNull()
    expect(call.batchToken).toBe(7)
    expect(call.requestData).toMatchObject({ isPreview: true, outputPath: '/w/preview_clip.mov' })
    await settle()
    expect(n.eventsOf('PROCESS')).toEqual([{ pending: 'generatingPreview' }, { completed: true }])
    expect(n.eventsOf('PREVIEW_VIDEO')).toEqual([
      expect.objectContaining({ name: 'preview_clip.mov', path: '/w/preview_clip.mov', corrupted: false, fps: 25 }),
    ])
    expect(notices()).toEqual([{ type: 'success', message: 'previewReady', timeout: 3000 }])
  })

  it('a stop during a preview clears the status at once and ends as a failed preview', async () => {
    const r = makeRunner()
    const gate = deferred<FFmpegResult>()
    n.on('execute_ffmpeg', () => gate.promise)
    n.on('stop_ffmpeg', () => {
      gate.resolve({ code: 255, stopped: true, stderr: '' })
      return null
    })
    const done = r.preview(video('clip.mov') as never)
    await until(() => n.callsOf('execute_ffmpeg').length === 1, 'the preview job')
    await r.stop()
    expect(r.running).toBe(false)
    await done
    await settle()
    expect(n.eventsOf('PROCESS')).toEqual([{ pending: 'generatingPreview' }, { completed: true }])
    expect(n.eventsOf('PREVIEW_FAILED')).toHaveLength(1)
    expect(notices()).toEqual([{ type: 'error', message: 'previewFailed', timeout: 5000 }])
  })

  it.each<[string, () => unknown]>([
    ['FFmpeg fails', () => ({ code: 1, stderr: 'boom' })],
    [
      'the call fails',
      () => {
        throw 'Failed to parse request: x'
      },
    ],
  ])('tells the player and the user when %s', async (_what, answer) => {
    const r = makeRunner()
    n.on('execute_ffmpeg', answer)
    n.deliver('GENERATE_PREVIEW', { video: video('clip.mov') })
    await until(() => n.eventsOf('PROCESS').length === 2, 'the preview to end')
    await settle()
    expect(n.eventsOf('PREVIEW_FAILED')).toHaveLength(1)
    expect(n.eventsOf('PREVIEW_VIDEO')).toEqual([])
    expect(notices()).toEqual([{ type: 'error', message: 'previewFailed', timeout: 5000 }])
    expect(r.running).toBe(false)
  })
})
