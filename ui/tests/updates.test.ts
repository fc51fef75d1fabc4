import { beforeEach, describe, expect, it, vi } from 'vitest'
import { config, mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { resetListeners } from '../src/native/bridge'
import { i18n } from '../src/i18n'
import {
  downloadPageUrl,
  listenDownloadEvents,
  notesToShow,
  runUpdateCheck,
  updateState,
  UpdateDialogs,
} from '../src/updates'
import { resetUpdates } from '../src/updates/check'
import type { AppUpdateInfo, LibInfo } from '../src/updates'
import { fakeNative, type Handler } from './support/native'

config.global.plugins = [i18n]

const NOW = 1_700_000_000_000
const NO_UPDATE: AppUpdateInfo = { should_update: false, version: null, date: null, body: null, force_update: false }
const FFMPEG: LibInfo = { name: 'ffmpeg', version: '7.1', downloadUrl: 'https://dl.example.com/pkg/ffmpeg.zip' }

// A work directory at /w whose files are a set of relative paths; the commands that write
// files (download, unpack) add to it, so a later step sees what an earlier one left.
function machine(
  opts: { files?: string[]; os?: string; app?: Handler; libs?: LibInfo[]; overrides?: Record<string, Handler> } = {},
) {
  const files = new Set(opts.files ?? [])
  const messages: Array<{ message: unknown; title: unknown; kind: unknown }> = []
  const handlers: Record<string, Handler> = {
    'plugin:os|info': () => ({ platform: opts.os ?? 'linux', type: opts.os ?? 'Linux' }),
    'plugin:path|app_data_dir': () => '/w',
    'plugin:fs|mkdir': () => null,
    'plugin:fs|exists': (a) => files.has(a.path as string),
    'plugin:fs|remove': (a) => (files.delete(a.path as string), null),
    'plugin:dialog|message': (a) => (messages.push({ message: a.message, title: a.title, kind: a.kind }), true),
    'plugin:shell|open': () => null,
    check_app_update: opts.app ?? (() => NO_UPDATE),
    check_libs_update: () => ({ code: 20000, data: { platform: 'linux-x64', libs: opts.libs ?? [FFMPEG] } }),
    download_file: (a) => {
      files.add(`tmp/${(a.path as string).slice('/w/tmp/'.length)}`)
      return null
    },
    stop_ffmpeg: () => null,
    unzip_file: () => {
      for (const t of ['ffmpeg', 'ffprobe', 'ffplay']) files.add(`ffmpeg/bin/${t}`)
      return null
    },
    grant_permission: () => null,
    ...opts.overrides,
  }
  return {
    ...fakeNative({ answers: handlers, config: { version: '1.2.0', platform: 'linux' }, strict: true }),
    files,
    messages,
  }
}

// Runs the check to its end on the fake clock, through its one-second pause before unpacking.
async function runToEnd(p: Promise<void>): Promise<void> {
  let done = false
  p.then(() => (done = true))
  for (let i = 0; i < 100 && !done; i++) await vi.advanceTimersByTimeAsync(250)
  expect(done, 'the check ended').toBe(true)
}

const flushUntil = async (cond: () => boolean) => {
  for (let i = 0; i < 50 && !cond(); i++) await vi.advanceTimersByTimeAsync(10)
  expect(cond()).toBe(true)
}

let wrapper: VueWrapper | null = null

beforeEach(() => {
  vi.useFakeTimers({ now: NOW })
  resetListeners()
  resetUpdates()
  localStorage.clear()
  sessionStorage.clear()
  i18n.global.locale.value = 'en'
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

const INSTALL = ['stop_ffmpeg', 'unzip_file', 'grant_permission', 'grant_permission', 'grant_permission']
// The archive, then its signature beside it.
const DOWNLOAD = ['download_file', 'download_file']
const ARCHIVE = ['tmp/ffmpeg.zip', 'tmp/ffmpeg.zip.minisig']

describe('FFmpeg package step', () => {
  it.each([
    {
      name: 'first run: downloads, unpacks and records the version',
      stored: null,
      files: [],
      expected: [...DOWNLOAD, ...INSTALL],
    },
    {
      name: 'same version, archive and tool present: nothing to do',
      stored: '7.1',
      files: [...ARCHIVE, 'ffmpeg/bin/ffmpeg'],
      expected: [],
    },
    {
      name: 'a stored version in double quotes equals the bare one',
      stored: '"7.1"',
      files: [...ARCHIVE, 'ffmpeg/bin/ffmpeg'],
      expected: [],
    },
    {
      name: 'tool deleted: the archive there is unpacked again without a download',
      stored: '7.1',
      files: [...ARCHIVE, 'ffmpeg/bin/ffprobe', 'ffmpeg/bin/ffplay'],
      expected: INSTALL,
    },
    {
      name: 'only ffprobe and ffplay missing: the main tool alone decides',
      stored: '7.1',
      files: [...ARCHIVE, 'ffmpeg/bin/ffmpeg'],
      expected: [],
    },
    {
      name: 'archive deleted: downloaded and unpacked again',
      stored: '7.1',
      files: ['ffmpeg/bin/ffmpeg'],
      expected: [...DOWNLOAD, ...INSTALL],
    },
    {
      name: 'signature deleted: the archive is downloaded again with it',
      stored: '7.1',
      files: ['tmp/ffmpeg.zip', 'ffmpeg/bin/ffmpeg'],
      expected: [...DOWNLOAD, ...INSTALL],
    },
    {
      name: 'a newer version: downloaded although an archive is there',
      stored: '7.0',
      files: [...ARCHIVE, 'ffmpeg/bin/ffmpeg'],
      expected: [...DOWNLOAD, ...INSTALL],
    },
  ])('$name', async ({ stored, files, expected }) => {
    if (stored !== null) localStorage.setItem('ffmpeg', stored)
    const n = machine({ files })
    await runToEnd(runUpdateCheck())
    expect(n.names()).toEqual(['check_app_update', 'check_libs_update', ...expected])
    expect(localStorage.getItem('ffmpeg')).toBe('7.1')
    expect(sessionStorage.getItem('hasCheckedUpdate')).toBe('true')
    expect(updateState.progressOpen).toBe(false)
    expect(n.messages).toEqual([])
  })

  it('sends the documented arguments, stopping jobs a second before unpacking', async () => {
    const n = machine()
    const stopAt: number[] = []
    const unzipAt: number[] = []
    n.on('stop_ffmpeg', () => (stopAt.push(Date.now()), null))
    const unzip = n.handlerOf('unzip_file')
    n.on('unzip_file', (a) => (unzipAt.push(Date.now()), unzip(a)))
    await runToEnd(runUpdateCheck())
    expect(n.callsOf('plugin:fs|mkdir')).toEqual([{ path: 'tmp', baseDir: 'AppData', recursive: true }])
    expect(n.callsOf('download_file')).toEqual([
      { url: `${FFMPEG.downloadUrl}?t=${NOW}`, path: '/w/tmp/ffmpeg.zip' },
      { url: `${FFMPEG.downloadUrl}.minisig?t=${NOW}`, path: '/w/tmp/ffmpeg.zip.minisig' },
    ])
    expect(n.callsOf('stop_ffmpeg')).toEqual([{}])
    expect(n.callsOf('unzip_file')).toEqual([{ zipPath: '/w/tmp/ffmpeg.zip', destDir: '/w' }])
    expect(n.callsOf('grant_permission')).toEqual([
      { path: 'ffmpeg/bin/ffmpeg' },
      { path: 'ffmpeg/bin/ffprobe' },
      { path: 'ffmpeg/bin/ffplay' },
    ])
    expect(unzipAt[0] - stopAt[0]).toBe(1000)
  })

  it('keeps a query of the package address in the archive name and appends the time after it', async () => {
    const lib = { ...FFMPEG, downloadUrl: 'https://dl.example.com/get/ffmpeg.zip?sig=ab/c' }
    const n = machine({ libs: [lib] })
    await runToEnd(runUpdateCheck())
    expect(n.callsOf('plugin:fs|exists')[0]).toEqual({ path: 'tmp/c', baseDir: 'AppData' })
    expect(n.callsOf('download_file')).toEqual([
      { url: `${lib.downloadUrl}?t=${NOW}`, path: '/w/tmp/c' },
      // The signature's address adds ".minisig" to the path, before the query.
      { url: `https://dl.example.com/get/ffmpeg.zip.minisig?sig=ab/c?t=${NOW}`, path: '/w/tmp/c.minisig' },
    ])
  })

  it('refuses an archive name that would leave tmp/', async () => {
    localStorage.setItem('ffmpeg', '7.0')
    const n = machine({ libs: [{ ...FFMPEG, downloadUrl: 'https://dl.example.com/..' }] })
    await runToEnd(runUpdateCheck())
    expect(n.names()).toEqual(['check_app_update', 'check_libs_update'])
    expect(n.messages).toEqual([
      { message: 'Download Error: Invalid archive name in https://dl.example.com/..', title: 'Error', kind: 'error' },
    ])
    expect(localStorage.getItem('ffmpeg')).toBeNull()
  })

  it('runs only the entries named ffmpeg, in list order', async () => {
    const n = machine({
      libs: [{ name: 'other', version: '1', downloadUrl: 'https://x/o.zip' }, FFMPEG, { ...FFMPEG, version: '7.2' }],
    })
    await runToEnd(runUpdateCheck())
    expect(n.callsOf('download_file').map((a) => a.path)).toEqual([
      '/w/tmp/ffmpeg.zip',
      '/w/tmp/ffmpeg.zip.minisig',
      '/w/tmp/ffmpeg.zip',
      '/w/tmp/ffmpeg.zip.minisig',
    ])
    expect(localStorage.getItem('ffmpeg')).toBe('7.2')
  })

  it('looks for ffmpeg.exe on Windows but marks the same three paths', async () => {
    const n = machine({ os: 'windows', files: [...ARCHIVE, 'ffmpeg/bin/ffmpeg'] })
    localStorage.setItem('ffmpeg', '7.1')
    await runToEnd(runUpdateCheck())
    expect(n.callsOf('plugin:fs|exists').map((a) => a.path)).toEqual([...ARCHIVE, 'ffmpeg/bin/ffmpeg.exe'])
    expect(n.callsOf('grant_permission').map((a) => a.path)).toEqual([
      'ffmpeg/bin/ffmpeg',
      'ffmpeg/bin/ffprobe',
      'ffmpeg/bin/ffplay',
    ])
  })

  it('a failed download removes the version, unpacks nothing, and the next check downloads again', async () => {
    localStorage.setItem('ffmpeg', '7.0')
    const n = machine({ files: ['ffmpeg/bin/ffmpeg'] })
    n.on('download_file', () => {
      throw `Server returned 404 Not Found for ${FFMPEG.downloadUrl}?t=${NOW}`
    })
    await runToEnd(runUpdateCheck())
    expect(n.names()).toEqual(['check_app_update', 'check_libs_update', 'download_file'])
    expect(n.messages).toEqual([
      {
        message: `Download Error: Server returned 404 Not Found for ${FFMPEG.downloadUrl}?t=${NOW}`,
        title: 'Error',
        kind: 'error',
      },
    ])
    expect(localStorage.getItem('ffmpeg')).toBeNull()
    // The package check itself succeeded, so the automatic check does not come back this run.
    expect(sessionStorage.getItem('hasCheckedUpdate')).toBe('true')

    n.on('download_file', (a) => (n.files.add(`tmp/${(a.path as string).slice('/w/tmp/'.length)}`), null))
    n.calls.length = 0
    await runToEnd(runUpdateCheck({ force: true }))
    expect(n.names()).toEqual(['check_app_update', 'check_libs_update', ...DOWNLOAD, ...INSTALL])
    expect(localStorage.getItem('ffmpeg')).toBe('7.1')
  })

  it.each([
    ['stop_ffmpeg', 'stop failed'],
    ['unzip_file', 'CRC mismatch in ffmpeg/bin/ffmpeg'],
    ['unzip_file', "Refusing the FFmpeg package /w/tmp/ffmpeg.zip: the package's signature does not match"],
    ['grant_permission', 'chmod failed'],
  ])('a failing %s removes the version and the archive and says Install Error', async (cmd, error) => {
    localStorage.setItem('ffmpeg', '7.1')
    const n = machine({ files: ARCHIVE })
    n.on(cmd, () => {
      throw error
    })
    await runToEnd(runUpdateCheck())
    expect(n.callsOf('plugin:fs|remove')).toEqual([
      { path: 'tmp/ffmpeg.zip', baseDir: 'AppData' },
      { path: 'tmp/ffmpeg.zip.minisig', baseDir: 'AppData' },
    ])
    expect(n.files.has('tmp/ffmpeg.zip')).toBe(false)
    expect(n.files.has('tmp/ffmpeg.zip.minisig')).toBe(false)
    expect(localStorage.getItem('ffmpeg')).toBeNull()
    expect(n.messages).toEqual([{ message: `Install Error: ${error}`, title: 'Error', kind: 'error' }])
    expect(updateState.progressOpen).toBe(false)
  })

  it('an archive that cannot be removed after a failed install still ends in the error message', async () => {
    const n = machine({ files: ARCHIVE })
    n.on('unzip_file', () => {
      throw 'bad archive'
    })
    n.on('plugin:fs|remove', () => {
      throw 'busy'
    })
    await runToEnd(runUpdateCheck())
    expect(n.messages.map((m) => m.message)).toEqual(['Install Error: bad archive'])
  })
})

describe('the check around it', () => {
  it('without network: a warning, then Check Update Error, and the automatic check may run again', async () => {
    const n = machine()
    n.on('check_app_update', () => {
      throw 'Failed to check for updates: error sending request'
    })
    n.on('check_libs_update', () => {
      throw 'Failed to fetch update info: timeout'
    })
    await runToEnd(runUpdateCheck())
    expect(console.warn).toHaveBeenCalledWith(
      'Application update check skipped:',
      'Failed to check for updates: error sending request',
    )
    expect(console.error).toHaveBeenCalledWith('Failed to fetch update info: timeout')
    expect(n.messages).toEqual([{ message: 'Check Update Error', title: 'Error', kind: 'error' }])
    expect(updateState.progressOpen).toBe(false)
    expect(sessionStorage.getItem('hasCheckedUpdate')).toBeNull()
    n.calls.length = 0
    await runToEnd(runUpdateCheck())
    expect(n.names()).toEqual(['check_app_update', 'check_libs_update'])
  })

  it('runs once per application run unless forced', async () => {
    localStorage.setItem('ffmpeg', '7.1')
    const n = machine({ files: [...ARCHIVE, 'ffmpeg/bin/ffmpeg'] })
    await runToEnd(runUpdateCheck())
    n.calls.length = 0
    await runToEnd(runUpdateCheck())
    expect(n.calls).toEqual([])
    await runToEnd(runUpdateCheck({ force: true }))
    expect(n.names()).toEqual(['check_app_update', 'check_libs_update'])
  })

  it('a check asked for while one runs joins it instead of starting a second', async () => {
    const n = machine()
    const first = runUpdateCheck()
    const second = runUpdateCheck({ force: true })
    expect(second).toBe(first)
    await runToEnd(first)
    expect(n.names().filter((c) => c === 'check_libs_update')).toHaveLength(1)
  })

  it('a failing framework call ends the check with the progress dialog closed', async () => {
    const n = machine()
    n.on('plugin:path|app_data_dir', () => {
      throw 'no data folder'
    })
    await runToEnd(runUpdateCheck())
    expect(updateState.progressOpen).toBe(false)
    expect(n.messages.map((m) => m.message)).toEqual(['Check Update Error'])
    expect(sessionStorage.getItem('hasCheckedUpdate')).toBeNull()
  })

  it('shows the progress dialog with each step title while it works', async () => {
    const n = machine()
    const titles: string[] = []
    const seen = (cmd: string) => {
      const h = n.handlerOf(cmd)
      n.on(
        cmd,
        (a) => (titles.push(`${cmd}: ${updateState.progressOpen ? updateState.downloadFilename : 'closed'}`), h(a)),
      )
    }
    ;['check_app_update', 'check_libs_update', 'download_file', 'unzip_file'].forEach(seen)
    await runToEnd(runUpdateCheck())
    expect(titles).toEqual([
      'check_app_update: Checking update',
      'check_libs_update: Checking update',
      'download_file: Checking ffmpeg update...',
      'download_file: Checking ffmpeg update...',
      'unzip_file: Unzipping ffmpeg.zip',
    ])
  })
})

describe('application update', () => {
  const RELEASE: AppUpdateInfo = {
    should_update: true,
    version: '1.3.0',
    date: '2025-03-01 8:05:00.0 +00:00:00',
    body: '{"force_update": "yes"}\n---\n  Faster exports\nFewer crashes  ',
    force_update: false,
  }

  const dialogEl = () => wrapper!.findAll('dialog').find((d) => d.find('[data-test="update-confirm"]').exists())

  async function untilDialog(n: ReturnType<typeof machine>, p: Promise<void>) {
    wrapper = mount(UpdateDialogs, { attachTo: document.body })
    void p
    await flushUntil(() => updateState.pendingUpdateInfo !== null)
    await nextTick()
    return n
  }

  it('on Linux: accepting opens the download page, then the package check runs', async () => {
    const n = machine({ app: () => RELEASE })
    const check = runUpdateCheck()
    await untilDialog(n, check)
    expect(updateState.updateAvailable).toBe(true)
    expect(updateState.progressOpen).toBe(false)
    expect(n.names()).toEqual(['check_app_update'])
    const d = dialogEl()!
    expect((d.element as HTMLDialogElement).open).toBe(true)
    expect(d.text()).toContain('A new version is ready to download')
    expect(d.text()).toContain('The download page will open in your browser. Please download and install manually.')
    expect(d.find('[data-test="update-versions"]').text()).toMatch(/v1\.2\.0.*v1\.3\.0/)
    expect(d.find('[data-test="update-notes"]').text()).toBe('Faster exports\nFewer crashes')
    expect(d.find('[data-test="update-confirm"]').text()).toBe('Download Now')
    await d.find('[data-test="update-confirm"]').trigger('click')
    await runToEnd(check)
    expect(n.callsOf('plugin:shell|open')).toEqual([{ path: 'https://kestrune.app/download' }])
    expect(n.names()).not.toContain('install_and_relaunch_update')
    expect(n.names()).toContain('check_libs_update')
    expect(updateState.pendingUpdateInfo).toBeNull()
    expect(sessionStorage.getItem('hasCheckedUpdate')).toBe('true')
  })

  it('on Linux: a download page that cannot be opened is logged and shown, and the package check still runs', async () => {
    const n = machine({ app: () => RELEASE })
    n.fail('plugin:shell|open', 'cannot open https://kestrune.app/download: no browser')
    const check = runUpdateCheck()
    await untilDialog(n, check)
    await dialogEl()!.find('[data-test="update-confirm"]').trigger('click')
    await runToEnd(check)
    expect(n.messages).toEqual([])
    expect(n.names()).toEqual(['check_app_update', 'check_libs_update', ...DOWNLOAD, ...INSTALL])
    expect(n.eventsOf('NOTIFY')).toEqual([
      { type: 'error', message: 'Could not open https://kestrune.app/download', timeout: 5000 },
    ])
    expect(console.error).toHaveBeenCalledWith(
      'Failed to open https://kestrune.app/download:',
      'cannot open https://kestrune.app/download: no browser',
    )
    expect(sessionStorage.getItem('hasCheckedUpdate')).toBe('true')
  })

  it.each([
    ['Escape', (d: HTMLDialogElement) => d.dispatchEvent(new Event('cancel', { cancelable: true }))],
    ['the × control', (d: HTMLDialogElement) => (d.querySelector('[data-test="update-close"]') as HTMLElement).click()],
    ['the dimmed area', (d: HTMLDialogElement) => (d.querySelector('[data-test="backdrop"]') as HTMLElement).click()],
    ['Cancel', (d: HTMLDialogElement) => (d.querySelector('[data-test="update-cancel"]') as HTMLElement).click()],
  ])('%s declines even a forced update: no page, progress reopens, packages checked', async (_, act) => {
    const n = machine({ app: () => ({ ...RELEASE, force_update: true }) })
    const check = runUpdateCheck()
    await untilDialog(n, check)
    const titles: string[] = []
    const libs = n.handlerOf('check_libs_update')
    n.on(
      'check_libs_update',
      (a) => (titles.push(updateState.progressOpen ? updateState.downloadFilename : 'closed'), libs(a)),
    )
    act(dialogEl()!.element as HTMLDialogElement)
    await runToEnd(check)
    expect(n.callsOf('plugin:shell|open')).toEqual([])
    expect(titles).toEqual(['Checking update'])
    expect(updateState.pendingUpdateInfo).toBeNull()
  })

  it('elsewhere: accepting installs; a failed install goes on without the progress dialog', async () => {
    const n = machine({ os: 'windows', app: () => RELEASE })
    n.on('install_and_relaunch_update', () => {
      throw 'Failed to install update: signature mismatch'
    })
    const check = runUpdateCheck()
    await untilDialog(n, check)
    const d = dialogEl()!
    expect(d.text()).toContain('Are you sure you want to update?')
    expect(d.find('[data-test="update-manual-info"]').exists()).toBe(false)
    expect(d.find('[data-test="update-confirm"]').text()).toBe('Confirm')
    const opened: boolean[] = []
    const libs = n.handlerOf('check_libs_update')
    n.on('check_libs_update', (a) => (opened.push(updateState.progressOpen), libs(a)))
    await d.find('[data-test="update-confirm"]').trigger('click')
    await runToEnd(check)
    expect(n.names().slice(0, 3)).toEqual(['check_app_update', 'install_and_relaunch_update', 'check_libs_update'])
    expect(console.warn).toHaveBeenCalledWith(
      'Application update check skipped:',
      'Failed to install update: signature mismatch',
    )
    expect(opened).toEqual([false])
    expect(n.callsOf('plugin:shell|open')).toEqual([])
  })

  it('elsewhere: a successful install is the end of the check', async () => {
    const n = machine({ os: 'windows', app: () => RELEASE })
    n.on('install_and_relaunch_update', () => null)
    const check = runUpdateCheck()
    await untilDialog(n, check)
    await dialogEl()!.find('[data-test="update-confirm"]').trigger('click')
    await runToEnd(check)
    expect(n.names()).toEqual(['check_app_update', 'install_and_relaunch_update'])
    expect(updateState.progressOpen).toBe(false)
  })

  it('no newer release clears the available flag', async () => {
    updateState.updateAvailable = true
    machine()
    await runToEnd(runUpdateCheck({ force: true }))
    expect(updateState.updateAvailable).toBe(false)
    expect(console.log).toHaveBeenCalledWith('No update available')
  })
})

describe('update dialog content', () => {
  it.each([
    ['', ''],
    ['Plain notes\n---\nstay whole', 'Plain notes\n---\nstay whole'],
    ['{"force_update": true}\n---\n  Fixes  ', 'Fixes'],
    ['[true]\n---\nA\n---\nB', '[true]\n---\nA\n---\nB'],
    ['{"force_update": true}\r\n---\r\nCRLF', '{"force_update": true}\r\n---\r\nCRLF'],
    ['  untrimmed  ', '  untrimmed  '],
  ])('notes %j show as %j', (body, shown) => {
    expect(notesToShow(body)).toBe(shown)
  })

  it('leaves out the version row without a new version, and shows "-" for an unknown current one', async () => {
    const { default: UpdateDialog } = await import('../src/components/updates/UpdateDialog.vue')
    const none = mount(UpdateDialog, { props: { updateBody: 'x' } })
    expect(none.find('[data-test="update-versions"]').exists()).toBe(false)
    const dash = mount(UpdateDialog, { props: { newVersion: '2.0' } })
    expect(dash.find('[data-test="update-versions"]').text()).toMatch(/v-.*v2\.0/)
    expect(dash.find('[data-test="update-notes"]').exists()).toBe(false)
  })
})

describe('download page', () => {
  it.each([
    ['zh-CN', 'https://kestrune.app/zh/download'],
    ['en', 'https://kestrune.app/download'],
    ['', 'https://kestrune.app/download'],
    ['pt', 'https://kestrune.app/pt/download'],
  ])('language %j opens %s', (locale, url) => {
    expect(downloadPageUrl(locale)).toBe(url)
  })

  it('follows a download site handed over by the native side', () => {
    fakeNative({ config: { downloadSite: 'https://staging.example.com/' } })
    expect(downloadPageUrl('de')).toBe('https://staging.example.com/de/download')
  })
})

describe('progress dialog', () => {
  it('follows the download events: sized bar with texts, unsized bar, reset when finished', async () => {
    const n = machine()
    listenDownloadEvents()
    updateState.progressOpen = true
    updateState.downloadFilename = 'Checking ffmpeg update...'
    wrapper = mount(UpdateDialogs, { attachTo: document.body })
    await nextTick()
    const q = (t: string) => wrapper!.find(`[data-test="${t}"]`)
    expect((wrapper.find('dialog').element as HTMLDialogElement).open).toBe(true)
    expect(q('progress-title').text()).toBe('Checking ffmpeg update...')

    n.deliver('DOWNLOAD_PROGRESS', {
      filesize: 10 * 1048576,
      transfered: 1572864,
      transfer_rate: 2048.5,
      percentage: 15,
    })
    await nextTick()
    expect(q('progress-bar').attributes('max')).toBe(String(10 * 1048576))
    expect(q('progress-bar').attributes('value')).toBe('1572864')
    expect(q('progress-size').text()).toBe('1.50Mb / 10.00Mb')
    expect(q('progress-rate').text()).toBe('Transfer Rate: 2.00 KB/s')
    expect(q('progress-percentage').text()).toBe('Percentage: 15 %')

    // No Content-Length: indeterminate, no sizes, a rate, no percentage.
    n.deliver('DOWNLOAD_PROGRESS', { filesize: 0, transfered: 4096, transfer_rate: 1024, percentage: 0 })
    await nextTick()
    expect(q('progress-bar').attributes('value')).toBeUndefined()
    expect(q('progress-size').exists()).toBe(false)
    expect(q('progress-rate').text()).toBe('Transfer Rate: 1.00 KB/s')
    expect(q('progress-percentage').text()).toBe('')

    n.deliver('DOWNLOAD_FINISHED', { filesize: 0, transfered: 4096, transfer_rate: 1024, percentage: 0 })
    await nextTick()
    expect(updateState.downloadProgress).toEqual({ filesize: 0, transfered: 0, transfer_rate: 0, percentage: 0 })
    expect(q('progress-rate').text()).toBe('')
    expect(console.log).toHaveBeenCalledWith('download finished')
  })

  it('stays open on Escape while the check runs', async () => {
    machine()
    updateState.progressOpen = true
    wrapper = mount(UpdateDialogs, { attachTo: document.body })
    await nextTick()
    const d = wrapper.find('dialog').element as HTMLDialogElement
    d.dispatchEvent(new Event('cancel', { cancelable: true }))
    d.close() // an engine that closes anyway
    await nextTick()
    await nextTick()
    expect(d.open).toBe(true)
    updateState.progressOpen = false
    await nextTick()
    expect(d.open).toBe(false)
  })
})
