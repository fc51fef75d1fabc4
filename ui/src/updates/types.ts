// Answers and event payloads of the native update and download commands.

export interface Progress {
  filesize: number
  transfered: number
  transfer_rate: number
  percentage: number
}

export interface AppUpdateInfo {
  should_update: boolean
  version: string | null
  date: string | null
  body: string | null
  force_update: boolean
}

export interface LibInfo {
  name: string
  version: string
  downloadUrl: string
}

export interface CheckLibsResponse {
  code: number
  data: { platform: string; libs: LibInfo[] }
}

export type OsType = 'macos' | 'windows' | 'linux' | ''

export const zeroProgress = (): Progress => ({ filesize: 0, transfered: 0, transfer_rate: 0, percentage: 0 })
