// The page's contract with the program: its native commands with their arguments and answers,
// the events native and the page send, and the reply codes of the maker's service.
import { emit, invoke, listen, type EventHandler, type UnlistenFn } from './bridge'
import type { FFmpegResult } from '../options/request'
import type { ForwardedRecord } from '../shell/consoleForwarder'
import type { AppUpdateInfo, CheckLibsResponse, Progress } from '../updates/types'
import type { VideoRecord } from '../video'

// The codes in a reply of the maker's service, as the native support and update commands pass it on.
export const ReplyCode = {
  Ok: 20000,
  BadRequest: 40000,
  BadClient: 40001,
  NotFound: 40400,
  MethodNotAllowed: 40500,
  SessionReplaced: 40901,
  SessionRejected: 40902,
  CredentialRejected: 40903,
  BodyTooLarge: 41300,
  TooManyRequests: 42900,
  HeadersTooLarge: 43100,
  InternalError: 50000,
  NotImplemented: 50100,
  Busy: 50300,
} as const

export interface ApiReply<T = unknown> {
  code: number
  message?: string
  data?: T
}

// What probe_video answers: the record without its address, plus the reason it failed.
export interface ProbeAnswer extends Omit<VideoRecord, 'url'> {
  error_message: string
}

export interface FileEntry {
  name: string
  path: string
  is_dir: boolean
}

export interface TicketItem {
  id: string | number
  status: string
  ticket_no?: string | number
  subject?: string
  updated_at?: string | number
}

export interface TicketMessage {
  id: string | number
  role: string
  content: string
  created_at?: string | number
}

export interface TicketDetail {
  ticket: { id: string | number; status: string; subject?: string }
  messages: TicketMessage[]
}

export interface NewTicket {
  subject: string
  message: string
  contactEmail: string
  language: string
  attachLog: boolean
}

export const native = {
  grantPermission: (path: string) => invoke<null>('grant_permission', { path }),
  openDir: (path: string) => invoke<null>('open_dir', { path }),
  // Progress arrives as DOWNLOAD_PROGRESS, the end as DOWNLOAD_FINISHED.
  downloadFile: (url: string, path: string) => invoke<null>('download_file', { url, path }),
  getUid: () => invoke<string>('get_uid'),
  unzipFile: (zipPath: string, destDir: string) => invoke<null>('unzip_file', { zipPath, destDir }),
  getServerUrl: () => invoke<string>('get_server_url'),
  probeVideo: (filePath: string, fileName: string) => invoke<ProbeAnswer>('probe_video', { filePath, fileName }),
  readDirectory: (path: string) => invoke<FileEntry[]>('read_directory', { path }),
  checkFileExists: (path: string) => invoke<boolean>('check_file_exists', { path }),
  checkAppUpdate: () => invoke<AppUpdateInfo>('check_app_update'),
  checkLibsUpdate: () => invoke<CheckLibsResponse>('check_libs_update'),
  installAndRelaunchUpdate: () => invoke<null>('install_and_relaunch_update'),
  detectEncoders: () => invoke<string[]>('detect_encoders'),
  writeFrontendLogs: (records: ForwardedRecord[]) => invoke<null>('write_frontend_logs', { records }),
  ffmpegBatchToken: () => invoke<number>('ffmpeg_batch_token'),
  // Progress of a job with an id arrives as FFMPEG_PROGRESS.
  executeFfmpeg: (requestData: unknown, jobId: string | null, batchToken: number) =>
    invoke<FFmpegResult>('execute_ffmpeg', { requestData, jobId, batchToken }),
  stopFfmpeg: () => invoke<null>('stop_ffmpeg'),
  supportSummary: () => invoke<ApiReply<{ byStatus?: { replied?: unknown } }>>('support_summary'),
  supportTickets: (page: number) => invoke<ApiReply<{ items?: TicketItem[] }>>('support_tickets', { page }),
  supportTicketDetail: (ticketId: string) => invoke<ApiReply<TicketDetail>>('support_ticket_detail', { ticketId }),
  supportCreateTicket: (ticket: NewTicket) =>
    invoke<ApiReply<{ ticketId?: unknown; ticket_id?: unknown }>>('support_create_ticket', { ...ticket }),
  supportReply: (ticketId: string, message: string) => invoke<ApiReply>('support_reply', { ticketId, message }),
  supportCloseTicket: (ticketId: string) => invoke<ApiReply>('support_close_ticket', { ticketId }),
}

// Payloads come as JSON from another window or from native code: listeners check what they read.
export interface ProcessPayload {
  pending?: unknown
  progress?: unknown
  completed?: unknown
}

export interface NotifyPayload {
  type?: unknown
  message?: unknown
  timeout?: unknown
}

export interface NativeDrag {
  paths?: unknown
  position?: { x?: unknown; y?: unknown }
}

// Every event and what it carries; an event sent without a payload arrives as null.
export interface Events {
  // Sent by the page, through native, to every window.
  SELECTVIDEOS: VideoRecord[]
  PREVIEW_VIDEO: VideoRecord
  PREVIEW_FAILED: null
  PROCESS: ProcessPayload | null
  START_PROCESS: null
  STOP_PROCESS: null
  GENERATE_PREVIEW: { video?: VideoRecord } | null
  OPTIONS_UPDATE: { outputCount?: unknown } | null
  SHOW_SUPPORT: null
  NOTIFY: NotifyPayload | null
  // Sent by native code.
  FFMPEG_PROGRESS: { jobId?: string; progress?: number }
  DOWNLOAD_PROGRESS: Partial<Progress>
  DOWNLOAD_FINISHED: null
  'kestrune://drag-enter': NativeDrag
  'kestrune://drag-over': NativeDrag
  'kestrune://drag-leave': null
  'kestrune://drag-drop': NativeDrag
  'kestrune://resize': { width: number; height: number }
  'kestrune://close-requested': null
}

export type EventName = keyof Events

export const Event = {
  SelectVideos: 'SELECTVIDEOS',
  PreviewVideo: 'PREVIEW_VIDEO',
  PreviewFailed: 'PREVIEW_FAILED',
  Process: 'PROCESS',
  StartProcess: 'START_PROCESS',
  StopProcess: 'STOP_PROCESS',
  GeneratePreview: 'GENERATE_PREVIEW',
  OptionsUpdate: 'OPTIONS_UPDATE',
  ShowSupport: 'SHOW_SUPPORT',
  Notify: 'NOTIFY',
  FfmpegProgress: 'FFMPEG_PROGRESS',
  DownloadProgress: 'DOWNLOAD_PROGRESS',
  DownloadFinished: 'DOWNLOAD_FINISHED',
  DragEnter: 'kestrune://drag-enter',
  DragOver: 'kestrune://drag-over',
  DragLeave: 'kestrune://drag-leave',
  DragDrop: 'kestrune://drag-drop',
  Resized: 'kestrune://resize',
  CloseRequested: 'kestrune://close-requested',
} as const satisfies Record<string, EventName>

export function onEvent<K extends EventName>(event: K, handler: EventHandler<Events[K]>): UnlistenFn {
  return listen(event, handler)
}

type PayloadArg<K extends EventName> = null extends Events[K] ? [payload?: Events[K]] : [payload: Events[K]]

export function sendEvent<K extends EventName>(event: K, ...payload: PayloadArg<K>): Promise<void> {
  return emit(event, payload[0])
}
