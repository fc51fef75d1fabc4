// The page's record of one library video: what the probe said about the file, plus the
// address the web view plays it from. Job requests carry it as their `video`.
import { native } from './native/commands'
import { path as paths } from './native/plugins'

export interface VideoStream {
  codec_type?: string
  coded_width?: number
  coded_height?: number
  [key: string]: unknown
}

export interface VideoFormat {
  duration?: string | number
  size?: string | number
  bit_rate?: string | number
  tags?: Record<string, unknown>
  [key: string]: unknown
}

export interface VideoRecord {
  name: string
  path: string
  url: string
  corrupted: boolean
  format?: VideoFormat
  fps?: number
  streams?: VideoStream[]
}

// Never fails: a file that cannot be probed becomes a corrupted record.
export async function buildVideoRecord(name: string, fullPath: string): Promise<VideoRecord> {
  const record: VideoRecord = { name, path: fullPath, url: paths.convertFileSrc(fullPath), corrupted: false }
  try {
    const info = await native.probeVideo(fullPath, name)
    record.corrupted = info.corrupted
    if (info.format !== undefined) record.format = info.format
    if (info.fps !== undefined && info.fps !== 0) record.fps = info.fps
    if (info.streams !== undefined) record.streams = info.streams
  } catch (e) {
    record.corrupted = true
    console.error('Error loading video:', e)
  }
  return record
}
