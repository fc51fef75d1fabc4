// The update check the title bar runs: first the application release, then the FFmpeg
// package (download into tmp/, unpack into the work directory, mark the tools executable).
import { reactive } from 'vue'
import { errorText, nativeConfig, type UnlistenFn } from '../native/bridge'
import { Event, native, onEvent } from '../native/commands'
import { dialog, fs, os, path } from '../native/plugins'
import { flushLogs } from '../shell/consoleForwarder'
import { openExternally } from '../shell/open'
import { i18n } from '../i18n'
import {
  zeroProgress,
  type AppUpdateInfo,
  type CheckLibsResponse,
  type LibInfo,
  type OsType,
  type Progress,
} from './types'

// The maker's web site; the native side may hand another one (tests, staging).
export const DEFAULT_DOWNLOAD_SITE = 'https://kestrune.app'

const initialState = () => ({
  version: '',
  osType: '' as OsType,
  needsManualInstall: false,
  updateAvailable: false,
  pendingUpdateInfo: null as AppUpdateInfo | null,
  progressOpen: false,
  downloadFilename: '',
  downloadProgress: zeroProgress() as Progress,
})

export const updateState = reactive(initialState())

let pendingAnswer: ((accepted: boolean) => void) | null = null
let initialised: Promise<void> | null = null
let running: Promise<void> | null = null

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))

function normaliseOs(name: unknown): OsType {
  const n = typeof name === 'string' ? name.toLowerCase() : ''
  if (n === 'macos' || n === 'darwin') return 'macos'
  if (n === 'windows' || n === 'win32') return 'windows'
  if (n === 'linux') return 'linux'
  return ''
}

// Reads the version and the operating system once; later calls wait for the first.
export function initUpdates(): Promise<void> {
  initialised ??= (async () => {
    const config = nativeConfig()
    updateState.version = typeof config.version === 'string' ? config.version : ''
    let type = normaliseOs(config.platform)
    try {
      const info = await os.info()
      type = normaliseOs(info.platform) || normaliseOs(info.type) || type
    } catch (e) {
      console.warn('Operating system type unavailable:', errorText(e))
    }
    updateState.osType = type
    updateState.needsManualInstall = type === 'macos' || type === 'linux'
  })()
  return initialised
}

// Keeps the progress dialog in step with the native downloader.
export function listenDownloadEvents(): UnlistenFn {
  const stopProgress = onEvent(Event.DownloadProgress, (p) => {
    updateState.downloadProgress = { ...zeroProgress(), ...p }
  })
  const stopFinished = onEvent(Event.DownloadFinished, () => {
    console.log('download finished')
    updateState.downloadProgress = zeroProgress()
  })
  return () => {
    stopProgress()
    stopFinished()
  }
}

// The update dialog calls this with the user's answer.
export function answerUpdate(accepted: boolean): void {
  const resolve = pendingAnswer
  pendingAnswer = null
  updateState.pendingUpdateInfo = null
  resolve?.(accepted)
}

function askUpdate(info: AppUpdateInfo): Promise<boolean> {
  return new Promise((resolve) => {
    pendingAnswer = resolve
    updateState.pendingUpdateInfo = info
  })
}

export function downloadPageUrl(locale: string): string {
  const configured = nativeConfig().downloadSite
  const root = (typeof configured === 'string' && configured !== '' ? configured : DEFAULT_DOWNLOAD_SITE).replace(
    /\/+$/,
    '',
  )
  const code = locale === 'zh-CN' ? 'zh' : locale
  const prefix = code === '' || code === 'en' ? '' : `/${code}`
  return `${root}${prefix}/download`
}

// Never fails: a page that cannot be opened is logged and shown, and the check goes on.
export async function openDownloadPage(): Promise<void> {
  await openExternally(downloadPageUrl(i18n.global.locale.value))
}

async function showError(message: string): Promise<void> {
  try {
    await dialog.message(message, { title: 'Error', kind: 'error' })
  } catch (e) {
    console.error('Error message could not be shown:', errorText(e))
  }
}

function storedVersion(key: string): string {
  const v = localStorage.getItem(key)
  return v === null ? '0' : v.replaceAll('"', '')
}

function openProgress(title: string): void {
  updateState.downloadFilename = title
  updateState.progressOpen = true
}

// The package's minisign signature is served beside it: the address with ".minisig" added to
// its path (a query stays at the end).
export function signatureUrl(downloadUrl: string): string {
  const query = downloadUrl.indexOf('?')
  if (query < 0) return `${downloadUrl}.minisig`
  return `${downloadUrl.slice(0, query)}.minisig${downloadUrl.slice(query)}`
}

// One package: fetch its archive when missing or outdated, unpack it when fetched or when
// the main tool is gone, then remember the version.
async function downloadAndUpdateLib(entry: LibInfo, key: string): Promise<void> {
  updateState.downloadFilename = `Checking ${entry.name} update...`
  const localVersion = storedVersion(key)
  const workDir = await path.appDataDir()
  const archiveName = entry.downloadUrl.slice(entry.downloadUrl.lastIndexOf('/') + 1)
  // The name comes from the service; it must stay a plain file name inside tmp/.
  if (archiveName === '' || archiveName === '.' || archiveName === '..' || /[\\\0]/.test(archiveName)) {
    const error = `Invalid archive name in ${entry.downloadUrl}`
    console.error(error)
    localStorage.removeItem(key)
    await showError(`Download Error: ${error}`)
    return
  }
  await fs.mkdir('tmp', { baseDir: 'AppData', recursive: true })
  const archivePath = path.join(workDir, 'tmp', archiveName)
  // The package is run once unpacked: unzip_file checks it against its signature beside it.
  const signatureName = `${archiveName}.minisig`
  const archivePresent =
    (await fs.exists(`tmp/${archiveName}`, { baseDir: 'AppData' })) &&
    (await fs.exists(`tmp/${signatureName}`, { baseDir: 'AppData' }))
  console.log(`check_file_update: ${entry.name} localversion: ${localVersion} remoteVersion: ${entry.version}`)

  const needsDownload = !archivePresent || localVersion !== entry.version
  if (needsDownload) {
    console.log(`downloading ${entry.name} from ${entry.downloadUrl} to ${archivePath}`)
    try {
      await native.downloadFile(`${entry.downloadUrl}?t=${Date.now()}`, archivePath)
      await native.downloadFile(`${signatureUrl(entry.downloadUrl)}?t=${Date.now()}`, `${archivePath}.minisig`)
    } catch (e) {
      console.error(errorText(e))
      localStorage.removeItem(key)
      await showError(`Download Error: ${errorText(e)}`)
      return
    }
  } else {
    console.log(`${entry.name} no need to update`)
  }

  if (entry.name === 'ffmpeg') {
    const tool = updateState.osType === 'windows' ? 'ffmpeg.exe' : 'ffmpeg'
    const installed = await fs.exists(`ffmpeg/bin/${tool}`, { baseDir: 'AppData' })
    if (needsDownload || !installed) {
      try {
        updateState.downloadFilename = 'Unzipping ffmpeg.zip'
        await native.stopFfmpeg()
        await sleep(1000)
        await native.unzipFile(archivePath, workDir)
        for (const name of ['ffmpeg', 'ffprobe', 'ffplay']) await native.grantPermission(`ffmpeg/bin/${name}`)
      } catch (e) {
        console.error(errorText(e))
        localStorage.removeItem(key)
        await fs.remove(`tmp/${archiveName}`, { baseDir: 'AppData' }).catch(() => {})
        await fs.remove(`tmp/${signatureName}`, { baseDir: 'AppData' }).catch(() => {})
        await showError(`Install Error: ${errorText(e)}`)
        return
      }
    }
  }
  localStorage.setItem(key, entry.version)
}

// False when the program is about to restart into the new release.
async function checkAppUpdate(): Promise<boolean> {
  let info: AppUpdateInfo
  try {
    info = await native.checkAppUpdate()
  } catch (e) {
    console.warn('Application update check skipped:', errorText(e))
    return true
  }
  if (!info.should_update) {
    updateState.updateAvailable = false
    console.log('No update available')
    return true
  }
  console.log(`Installing update ${info.version}, ${info.date}, ${info.body}`)
  updateState.progressOpen = false
  updateState.updateAvailable = true
  const accepted = await askUpdate(info)
  if (accepted && !updateState.needsManualInstall) {
    try {
      // The program restarts at the end of a good install: the log gets its lines first.
      await flushLogs()
      await native.installAndRelaunchUpdate()
      // The program restarts on success; nothing may follow.
      return false
    } catch (e) {
      console.warn('Application update check skipped:', errorText(e))
      return true
    }
  }
  if (accepted) await openDownloadPage()
  openProgress('Checking update')
  return true
}

async function checkPackages(): Promise<void> {
  let reply: CheckLibsResponse
  try {
    reply = await native.checkLibsUpdate()
  } catch (e) {
    console.error(errorText(e))
    updateState.progressOpen = false
    await showError('Check Update Error')
    return
  }
  console.log('response:', JSON.stringify(reply))
  for (const entry of reply.data?.libs ?? []) {
    if (entry.name === 'ffmpeg') await downloadAndUpdateLib(entry, 'ffmpeg')
  }
  updateState.progressOpen = false
  sessionStorage.setItem('hasCheckedUpdate', 'true')
}

async function check(force: boolean): Promise<void> {
  if (!force && sessionStorage.getItem('hasCheckedUpdate') !== null) return
  await initUpdates()
  openProgress('Checking update')
  try {
    if (await checkAppUpdate()) await checkPackages()
  } catch (e) {
    // A framework call (work directory, tmp folder, file test) failed: end the check
    // visibly instead of leaving the modal progress dialog up for good.
    console.error('Update check failed:', errorText(e))
    updateState.progressOpen = false
    await showError('Check Update Error')
  }
}

// The title bar's entry: unforced once at creation, forced from the version control.
// A check asked for while one runs joins the running one.
export function runUpdateCheck({ force = false }: { force?: boolean } = {}): Promise<void> {
  if (running) return running
  running = check(force).finally(() => {
    running = null
  })
  return running
}

// Only for tests: forget what earlier checks left behind.
export function resetUpdates(): void {
  pendingAnswer = null
  initialised = null
  running = null
  Object.assign(updateState, initialState())
}
