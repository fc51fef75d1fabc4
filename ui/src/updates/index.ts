// What the title bar needs of the update check and the FFmpeg package installation.
export {
  updateState,
  initUpdates,
  listenDownloadEvents,
  runUpdateCheck,
  answerUpdate,
  openDownloadPage,
  downloadPageUrl,
} from './check'
export { notesToShow } from './notes'
export type { AppUpdateInfo, CheckLibsResponse, LibInfo, Progress } from './types'
export { default as UpdateDialogs } from '../components/updates/UpdateDialogs.vue'
