// One job request: the stored groups plus, for every job afresh, one file drawn from the
// concatenation and watermark folders.
import { native } from '../native/commands'
import { path as paths } from '../native/plugins'
import type { VideoRecord } from '../video'
import type { Group } from './groups'

export interface FFmpegResult {
  code: number
  stdout?: string
  stderr?: string
  encoder?: string
  stopped?: boolean
}

export const CONCAT_EXTENSIONS = ['mp4', 'mkv', 'webm', 'avi', 'mov', 'flv']
export const WATERMARK_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'mp4', 'webm', 'mov']

export function extensionOf(name: string): string {
  return name.slice(name.lastIndexOf('.') + 1).toLowerCase()
}

// The groups a request is built from; the output group is the page's own.
export interface OptionGroups {
  videoEffectsOptions: Group
  videoSpeedOptions: Group
  randomScalingOptions: Group
  videoConcatOptions: Group
  audioOptions: Group
  watermarkOptions: Group
  scrollingTextOptions: Group
  metadataOptions: Group
  outputOptions: Group
}

interface Pick {
  flag: string
  folderKey: string
  extensions: string[]
  picked: string
  none: string
  failed: string
}

const CONCAT: Pick = {
  flag: 'enableConcat',
  folderKey: 'concatVideoPath',
  extensions: CONCAT_EXTENSIONS,
  picked: 'Randomly selected concat video: ',
  none: 'No video files found in the selected directory:',
  failed: 'Error reading directory:',
}
const WATERMARK: Pick = {
  flag: 'mediaWatermark',
  folderKey: 'watermarkFile',
  extensions: WATERMARK_EXTENSIONS,
  picked: 'Randomly selected watermark: ',
  none: 'No media files found in the selected watermark directory:',
  failed: 'Error processing watermark path:',
}

// A copy of the group with its folder replaced by one random file of the allowed kinds,
// or with its switch off when the folder offers none.
async function withRandomFile(group: Group, pick: Pick, random: () => number): Promise<Group> {
  const copy: Group = { ...group }
  const folder = typeof copy[pick.folderKey] === 'string' ? (copy[pick.folderKey] as string) : ''
  if (copy[pick.flag] !== true || folder === '') return copy
  try {
    const entries = await native.readDirectory(folder)
    const candidates = entries.filter((e) => pick.extensions.includes(extensionOf(e.name)))
    if (candidates.length === 0) {
      console.warn(pick.none, folder)
      copy[pick.flag] = false
      return copy
    }
    const chosen = candidates[Math.min(candidates.length - 1, Math.floor(random() * candidates.length))]
    const full = paths.join(folder, chosen.name)
    console.info(pick.picked + full)
    copy[pick.folderKey] = full
  } catch (e) {
    console.error(pick.failed, e)
    copy[pick.flag] = false
  }
  return copy
}

export async function buildRequestData(
  groups: OptionGroups,
  video: VideoRecord,
  isPreview: boolean,
  outputPath: string,
  random: () => number = Math.random,
): Promise<Record<string, unknown>> {
  const videoConcatOptions = await withRandomFile(groups.videoConcatOptions, CONCAT, random)
  const watermarkOptions = await withRandomFile(groups.watermarkOptions, WATERMARK, random)
  const encoder = groups.outputOptions.encoder
  return {
    video,
    isPreview,
    outputPath,
    encoder: typeof encoder === 'string' && encoder !== '' ? encoder : 'auto',
    options: {
      videoEffectsOptions: groups.videoEffectsOptions,
      videoSpeedOptions: groups.videoSpeedOptions,
      audioOptions: groups.audioOptions,
      scrollingTextOptions: groups.scrollingTextOptions,
      metadataOptions: groups.metadataOptions,
      videoConcatOptions,
      watermarkOptions,
      randomScalingOptions: groups.randomScalingOptions,
    },
  }
}

// Builds the request and runs it; fails with the command's error text.
export async function runJob(
  groups: OptionGroups,
  video: VideoRecord,
  isPreview: boolean,
  outputPath: string,
  jobId: string | null,
  batchToken: number,
): Promise<FFmpegResult> {
  const requestData = await buildRequestData(groups, video, isPreview, outputPath)
  try {
    const result = await native.executeFfmpeg(requestData, jobId, batchToken)
    console.info('FFmpeg execution result:', result)
    return result
  } catch (e) {
    console.error('executeFFmpeg error:', e)
    throw e
  }
}
