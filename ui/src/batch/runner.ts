// Batches and previews: expands the selection into jobs, runs a limited number at once,
// names outputs uniquely, reports progress and ends with a notice or the failure list.
import { errorText, type UnlistenFn } from '../native/bridge'
import { Event, native, onEvent, sendEvent } from '../native/commands'
import { dialog, path as paths } from '../native/plugins'
import { notify } from '../notify'
import { MAX_PARALLEL } from '../options/groups'
import { outputFolderOf } from '../options/output'
import type { FFmpegResult } from '../options/request'
import { buildVideoRecord, type VideoRecord } from '../video'

export interface Failure {
  video: string
  reason: string
  details: string
}

export interface BatchOutcome {
  succeeded: number
  failures: Failure[]
  outputDirectory: string
  stopped: boolean
}

export interface Job {
  id: string
  video: VideoRecord
  index: number
}

export interface RunnerDeps {
  // The output tab's settings as they are now.
  output(): { outputCount: unknown; concurrency: unknown; outputDirectory: unknown }
  runJob(
    video: VideoRecord,
    isPreview: boolean,
    outputPath: string,
    jobId: string | null,
    batchToken: number,
  ): Promise<FFmpegResult>
  t(key: string, params?: Record<string, unknown>): string
  showResult(outcome: BatchOutcome): void
}

// Settings are read as plain decimals: Number() would also take "0x10" or "Infinity".
const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i
function decimalOf(v: unknown): number {
  if (typeof v === 'number') return v
  if (typeof v !== 'string') return NaN
  const s = v.trim()
  return s === '' ? 0 : DECIMAL.test(s) ? Number(s) : NaN
}

export function outputCountOf(v: unknown): number {
  const n = Math.trunc(decimalOf(v))
  return Number.isFinite(n) && n >= 1 ? n : 1
}

export function workerCountOf(v: unknown, total: number): number {
  let n = Math.trunc(decimalOf(v))
  if (Number.isNaN(n) || n < 1) n = 1
  return Math.min(n, MAX_PARALLEL, total)
}

// clip.mov, 3 -> clip_3; the last extension goes only when it holds no "/" or ".".
export function stemOf(name: string, index: number): string {
  const dot = name.lastIndexOf('.')
  const base = dot >= 0 && !name.slice(dot + 1).includes('/') ? name.slice(0, dot) : name
  return `${base}_${index}`
}

export function expandJobs(videos: VideoRecord[], count: number, now: () => number = Date.now): Job[] {
  const jobs: Job[] = []
  for (const video of videos)
    for (let index = 1; index <= count; index++) jobs.push({ id: `${now()}-${jobs.length}`, video, index })
  return jobs
}

// Reserves the candidate before asking, so two workers never pick the same path.
export async function uniqueOutputPath(folder: string, stem: string, reserved: Set<string>): Promise<string> {
  for (let k = 1; ; k++) {
    const candidate = paths.join(folder, k === 1 ? `${stem}.mp4` : `${stem} (${k}).mp4`)
    if (reserved.has(candidate)) continue
    reserved.add(candidate)
    if (!(await native.checkFileExists(candidate))) return candidate
  }
}

const CONVERSION_FAILED = /^conversion failed!?$/i

export function failureFromResult(videoName: string, outputPath: string, result: FFmpegResult): Failure {
  const lines = (result.stderr ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '')
  let reason = `FFmpeg exit code ${result.code}`
  for (let i = lines.length - 1; i >= 0; i--)
    if (!CONVERSION_FAILED.test(lines[i])) {
      reason = lines[i]
      break
    }
  const details = [
    `Output: ${outputPath}`,
    `Encoder: ${result.encoder ?? ''}`,
    `Exit code: ${result.code}`,
    '',
    ...lines.slice(-40),
  ].join('\n')
  return { video: videoName, reason, details }
}

export function failuresText(failures: Failure[]): string {
  return failures.map((f) => [f.video, f.reason, f.details].join('\n')).join('\n\n----------------\n\n')
}

// Each run is its own object; the running flag is "the current run is this one", so a
// stopped run that winds down late never ends a run started after it.
interface Run {
  kind: 'batch' | 'preview'
}

export class BatchRunner {
  private selection: VideoRecord[] = []
  private current: Run | null = null
  private unlisteners: UnlistenFn[] = []
  // The stop under way: a run started meanwhile reads its token only after stop_ffmpeg
  // has advanced it, or its jobs would carry the old token and come back stopped.
  private stopping: Promise<void> | null = null

  constructor(private deps: RunnerDeps) {}

  get running(): boolean {
    return this.current !== null
  }

  attach(): void {
    this.unlisteners.push(
      onEvent(Event.SelectVideos, (list) => {
        this.selection = Array.isArray(list) ? list : []
      }),
      onEvent(Event.StartProcess, () => void this.startBatch()),
      onEvent(Event.StopProcess, () => void this.stop()),
      onEvent(Event.GeneratePreview, (p) => {
        if (p && p.video) void this.preview(p.video)
      }),
    )
  }

  detach(): void {
    for (const u of this.unlisteners.splice(0)) u()
  }

  private isCurrent(run: Run): boolean {
    return this.current === run
  }

  // Clears the flag for `run` only; every change of the flag to false says "completed".
  private async finish(run: Run): Promise<void> {
    if (this.current !== run) return
    this.current = null
    await sendEvent(Event.Process, { completed: true })
  }

  stop(): Promise<void> {
    const ended = this.current !== null ? this.finish(this.current) : Promise.resolve()
    const stopping = (async () => {
      try {
        await ended
      } catch (e) {
        console.error('Failed to send the status:', e)
      }
      try {
        await native.stopFfmpeg()
      } catch (e) {
        console.error('stop_ffmpeg failed:', e)
      }
    })()
    this.stopping = stopping
    void stopping.finally(() => {
      if (this.stopping === stopping) this.stopping = null
    })
    return stopping
  }

  private async stopDone(): Promise<void> {
    while (this.stopping !== null) await this.stopping
  }

  async startBatch(): Promise<BatchOutcome | undefined> {
    if (this.current !== null) return undefined
    const run: Run = { kind: 'batch' }
    this.current = run
    const videos = [...this.selection]
    let unlisten: UnlistenFn | undefined
    try {
      await this.stopDone()
      const token = await native.ffmpegBatchToken()
      const settings = this.deps.output()
      const jobs = expandJobs(videos, outputCountOf(settings.outputCount))
      const total = jobs.length
      const folder = await outputFolderOf(settings.outputDirectory)
      const workers = workerCountOf(settings.concurrency, total)
      const runningJobs = new Map<string, number>()
      const reserved = new Set<string>()
      const failures: Failure[] = []
      let next = 0
      let succeeded = 0
      let finished = 0

      const publish = () => {
        if (!this.isCurrent(run)) return
        let sum = finished
        for (const f of runningJobs.values()) sum += f
        const progress = total === 0 ? 0 : Math.min(1, sum / total)
        sendEvent(Event.Process, {
          pending: this.deps.t('generatingProgress', { done: finished, total }),
          progress,
        }).catch((e) => console.error('Failed to send the progress:', e))
      }

      unlisten = onEvent(Event.FfmpegProgress, (p) => {
        if (!p || typeof p.jobId !== 'string' || !runningJobs.has(p.jobId)) return
        const f = Number(p.progress)
        runningJobs.set(p.jobId, Number.isFinite(f) ? Math.min(1, Math.max(0, f)) : 0)
        publish()
      })

      const worker = async () => {
        while (this.isCurrent(run) && next < jobs.length) {
          const job = jobs[next++]
          const stem = stemOf(job.video.name, job.index)
          runningJobs.set(job.id, 0)
          let outputPath: string | undefined
          try {
            outputPath = await uniqueOutputPath(folder, stem, reserved)
            const result = await this.deps.runJob(job.video, false, outputPath, job.id, token)
            if (result.code === 0) succeeded++
            else if (!result.stopped && this.isCurrent(run))
              failures.push(failureFromResult(job.video.name, outputPath, result))
          } catch (e) {
            const text = errorText(e)
            console.error('Error executing FFmpeg:', e)
            if (this.isCurrent(run))
              failures.push({
                video: job.video.name,
                reason: text,
                details: outputPath !== undefined ? `Output: ${outputPath}\n\n${text}` : text,
              })
          }
          runningJobs.delete(job.id)
          finished++
          publish()
        }
      }

      publish()
      await Promise.all(Array.from({ length: workers }, worker))
      unlisten()
      unlisten = undefined

      const stopped = !this.isCurrent(run)
      await this.finish(run)
      const outcome: BatchOutcome = { succeeded, failures, outputDirectory: folder, stopped }
      if (failures.length > 0) this.deps.showResult(outcome)
      else if (stopped) await notify('info', this.deps.t('batchStopped', { count: succeeded }), 5000)
      else await notify('success', this.deps.t('videosProcessedSuccess', { count: succeeded, directory: folder }), 8000)
      return outcome
    } catch (e) {
      console.error('Batch failed:', e)
      unlisten?.()
      await this.finish(run)
      dialog.message(`Error: ${errorText(e)}`, { kind: 'error' }).catch(() => {})
      return undefined
    }
  }

  async preview(video: VideoRecord): Promise<void> {
    if (this.current !== null) return
    const run: Run = { kind: 'preview' }
    this.current = run
    const failed = async () => {
      await sendEvent(Event.PreviewFailed)
      await notify('error', this.deps.t('previewFailed'), 5000)
    }
    try {
      await sendEvent(Event.Process, { pending: this.deps.t('generatingPreview') })
      const name = `preview_${video.name}`
      let outputPath: string
      let token: number
      try {
        outputPath = paths.join(await paths.appDataDir(), name)
        await this.stopDone()
        token = await native.ffmpegBatchToken()
      } catch (e) {
        console.error('Preview failed:', e)
        await failed()
        return
      }
      try {
        const result = await this.deps.runJob(video, true, outputPath, null, token)
        if (result.code === 0) {
          console.info('Preview generation completed')
          const record = await buildVideoRecord(name, outputPath)
          await sendEvent(Event.PreviewVideo, record)
          await notify('success', this.deps.t('previewReady'), 3000)
        } else {
          console.error('Preview generation failed:', result.stderr)
          await failed()
        }
      } catch (e) {
        console.error('Error executing FFmpeg:', e)
        await failed()
      }
    } catch (e) {
      console.error('Preview failed:', e)
    } finally {
      await this.finish(run).catch(() => {})
    }
  }
}
