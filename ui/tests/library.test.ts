import { beforeEach, describe, expect, it } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import SrcVideos from '../src/components/SrcVideos.vue'
import { LIB, settle, type Answer, type FakeNative, type MemoryFs } from './support/native'
import { libraryNative, screenMounter } from './support/screens'

let n: FakeNative
let fs: MemoryFs
const screen = screenMounter()
beforeEach(() => {
  ;({ n, fs } = libraryNative())
})

const mountLibrary = () => screen.mount(SrcVideos)

const rowNames = (w: VueWrapper) => w.findAll('[data-test=video-row] [data-test=name]').map((e) => e.text())
const names = (list: unknown) => (list as Array<{ name: string }>).map((v) => v.name)
const lastSelection = () => names(n.eventsOf('SELECTVIDEOS').at(-1))
const row = (w: VueWrapper, i: number) => w.findAll('[data-test=video-row]')[i]

describe('loading the library', () => {
  it('lists every entry in listing order, probed, with damaged ones marked', async () => {
    fs.add('b.mp4', 'x'.repeat(5767168))
    fs.add('a.mkv')
    fs.add('.hidden', 'junk')
    fs.add('sub', '', true)
    fs.add('notes.mp4', 'junk')
    const w = await mountLibrary()

    expect(rowNames(w)).toEqual(['b.mp4', 'a.mkv', '.hidden', 'sub', 'notes.mp4'])
    expect(w.findAll('[data-test=video-row]').map((r) => r.attributes('data-corrupted'))).toEqual([
      'false',
      'false',
      'true',
      'true',
      'true',
    ])
    const first = row(w, 0)
    expect(first.find('[data-test=duration]').text()).toBe('01:02:05')
    expect(first.find('[data-test=detail]').text()).toBe('5.50MB')
    expect(first.find('video').attributes('src')).toBe(`http://127.0.0.1:4000/s${LIB}/b.mp4`)
    expect(row(w, 2).find('[data-test=detail]').text()).toBe('File Corrupted')
    expect(row(w, 2).find('video').exists()).toBe(false)
    // The empty selection is announced before anything is listed.
    expect(n.events[0]).toEqual(['SELECTVIDEOS', []])
    expect(n.callsOf('probe_video')[0]).toEqual({ filePath: `${LIB}/b.mp4`, fileName: 'b.mp4' })
  })

  it('renames troublesome names on disk and lists the new names', async () => {
    const long = '0123456789'.repeat(5) + 'abcdef.mkv'
    fs.add('my clip 😀.mp4', 'one')
    fs.add(long, 'two')
    const w = await mountLibrary()
    const short = '0123456789012345678901234...567890123456789abcdef.mkv'
    expect(rowNames(w)).toEqual(['my_clip_.mp4', short])
    expect(fs.libraryNames().sort()).toEqual(['my_clip_.mp4', short].sort())
    expect(fs.files.get(`${LIB}/my_clip_.mp4`)?.data).toBe('one')
  })

  it('stops at a rename that fails and keeps what it built', async () => {
    fs.add('a.mp4')
    fs.add('b c.mp4')
    fs.add('d.mp4')
    n.fail('plugin:fs|copy_file', 'cannot copy: disk full', `${LIB}/b c.mp4`)
    const w = await mountLibrary()
    expect(rowNames(w)).toEqual(['a.mp4'])
    expect(screen.errors()).toHaveBeenCalledWith('Error loading videos:', 'cannot copy: disk full')
  })

  it('an import during the first load lists every file once', async () => {
    for (const f of ['a.mp4', 'b.mp4', 'c.mp4']) fs.add(f)
    fs.files.set('/in/d.mp4', { data: 'd' })
    n.on('plugin:dialog|open', ['/in/d.mp4'])
    const w = screen.mountNow(SrcVideos)
    // No settling: the import starts while the start-up load is still probing.
    await w.find('[data-test=add]').trigger('click')
    await settle(40)
    expect(rowNames(w)).toEqual(['a.mp4', 'b.mp4', 'c.mp4', 'd.mp4'])
  })

  it('shows the empty block when the folder is empty, and it opens the add dialog', async () => {
    const w = await mountLibrary()
    expect(w.find('[data-test=empty]').text()).toContain('No videos selected')
    expect(w.find('[data-test=empty]').text()).toContain('Click to add videos')
    await w.find('[data-test=empty]').trigger('click')
    await settle()
    expect(n.callsOf('plugin:dialog|open')).toEqual([
      {
        multiple: true,
        directory: false,
        filters: [{ name: 'Video Files', extensions: ['mp4', 'mkv', 'webm', 'avi', 'mov', 'flv'] }],
      },
    ])
  })
})

describe('importing', () => {
  // Stages `sources` (path to content) outside the library, lets the dialog answer `answer`,
  // and clicks Add on the loaded library, its loading events cleared.
  async function importThrough(answer: Answer, sources: Record<string, string> = {}): Promise<VueWrapper> {
    for (const [path, data] of Object.entries(sources)) fs.files.set(path, { data })
    n.on('plugin:dialog|open', answer)
    const w = await mountLibrary()
    n.clearEvents()
    await w.find('[data-test=add]').trigger('click')
    await settle()
    return w
  }

  it('copies the chosen files into the library, replacing a file of the same name', async () => {
    fs.add('same.mp4', 'old')
    const w = await importThrough(['/home/u/Videos/same.mp4', '/home/u/Videos/other clip.mov'], {
      '/home/u/Videos/same.mp4': 'new',
      '/home/u/Videos/other clip.mov': 'other',
    })

    expect(n.callsOf('plugin:fs|copy_file').slice(0, 2)).toEqual([
      { fromPath: '/home/u/Videos/same.mp4', toPath: `${LIB}/same.mp4` },
      { fromPath: '/home/u/Videos/other clip.mov', toPath: `${LIB}/other clip.mov` },
    ])
    // Listed once, with the new content; the spaced name is cleaned by the reload.
    expect(rowNames(w)).toEqual(['same.mp4', 'other_clip.mov'])
    expect(fs.files.get(`${LIB}/same.mp4`)?.data).toBe('new')
    expect(n.events).toEqual([
      ['PROCESS', { pending: 'Processing videos...' }],
      ['PROCESS', { pending: 'Processing video (1/2)', progress: 0.25 }],
      ['PROCESS', { pending: 'Processing video (2/2)', progress: 0.75 }],
      ['SELECTVIDEOS', []],
      ['NOTIFY', { type: 'success', message: 'Successfully imported 2 videos', timeout: 3000 }],
      ['PROCESS', { completed: true }],
    ])
  })

  it('reports whole percents for four files', async () => {
    const sources = Object.fromEntries(['a', 'b', 'c', 'd'].map((f) => [`/in/${f}.mp4`, f]))
    await importThrough(Object.keys(sources), sources)
    const progress = n
      .eventsOf('PROCESS')
      .map((p) => (p as { progress?: number }).progress)
      .filter((p) => p !== undefined)
    expect(progress).toEqual([0.13, 0.38, 0.63, 0.88])
    expect(n.eventsOf('PROCESS').at(-1)).toEqual({ completed: true })
  })

  it('on a failing copy shows the error toast, clears the status and lists nothing new', async () => {
    fs.add('kept.mp4')
    const w = await importThrough(['/in/a.mp4', '/in/missing.mp4'], { '/in/a.mp4': 'a' })

    expect(rowNames(w)).toEqual(['kept.mp4'])
    expect(fs.libraryNames()).toEqual(['kept.mp4', 'a.mp4']) // copied before the failure, listed next load
    expect(n.eventsOf('NOTIFY')).toEqual([{ type: 'error', message: 'Error importing videos', timeout: 3000 }])
    expect(n.eventsOf('PROCESS').at(-1)).toEqual({ completed: true })
    expect(screen.errors()).toHaveBeenCalledWith('Error processing videos:', expect.stringContaining('cannot copy'))
  })

  it('a rename failing in the reload after an import counts as an import failure', async () => {
    n.fail('plugin:fs|remove', 'cannot remove: read-only')
    await importThrough(['/in/a b.mp4'], { '/in/a b.mp4': 'a' })
    expect(n.eventsOf('NOTIFY')).toEqual([{ type: 'error', message: 'Error importing videos', timeout: 3000 }])
    expect(n.eventsOf('PROCESS').at(-1)).toEqual({ completed: true })
  })

  it.each([
    ['a cancelled dialog', null],
    ['an empty choice', []],
    [
      'a failing dialog',
      (): never => {
        throw 'no display'
      },
    ],
  ])('does nothing after %s', async (_what, answer) => {
    await importThrough(answer as Answer)
    expect(n.events).toEqual([])
    expect(n.callsOf('plugin:fs|copy_file')).toEqual([])
  })

  it('logs a failing dialog', async () => {
    await importThrough(() => {
      throw 'no display'
    })
    expect(screen.errors()).toHaveBeenCalledWith('Error selecting videos:', 'no display')
  })
})

// A drop as a web view that hands it to the page carries it: File items plus their addresses.
function dropData(uris: string[], types: string[] = ['video/mp4']) {
  return {
    types: ['Files', 'text/uri-list'],
    items: types.map((type) => ({ kind: 'file', type })),
    files: [],
    dropEffect: 'none',
    getData: (format: string) => (format === 'text/uri-list' ? uris.join('\r\n') : ''),
  }
}

describe('dropping files', () => {
  it('imports the dropped videos by their full paths and skips other files', async () => {
    fs.files.set('/home/u/My Videos/clip 1.MP4', { data: 'c' })
    const w = await mountLibrary()
    n.clearEvents()
    const area = w.find('[data-test=drop-area]')
    await area.trigger('drop', {
      dataTransfer: dropData(['file:///home/u/My%20Videos/clip%201.MP4', 'file:///home/u/notes.txt', '# comment']),
    })
    await settle()
    expect(n.callsOf('plugin:fs|copy_file')[0]).toEqual({
      fromPath: '/home/u/My Videos/clip 1.MP4',
      toPath: `${LIB}/clip 1.MP4`,
    })
    expect(rowNames(w)).toEqual(['clip_1.MP4'])
    expect(n.eventsOf('PROCESS')[1]).toEqual({ pending: 'Processing video (1/1)', progress: 0.5 })
  })

  it('does nothing for a drop without a video file', async () => {
    const w = await mountLibrary()
    n.clearEvents()
    await w.find('[data-test=drop-area]').trigger('drop', { dataTransfer: dropData(['file:///home/u/notes.txt']) })
    await settle()
    expect(n.events).toEqual([])
  })

  it('takes files dragged onto the window through the native drag events', async () => {
    fs.files.set('/home/u/a.mp4', { data: 'a' })
    fs.files.set('/home/u/b.webm', { data: 'b' })
    const w = await mountLibrary()
    const area = w.find('[data-test=drop-area]').element as HTMLElement
    area.getBoundingClientRect = () => new DOMRect(8, 100, 250, 600)
    const overlay = () => w.find('[data-test=drop-overlay]').exists()
    const paths = ['/home/u/a.mp4', '/home/u/notes.txt', '/home/u/b.webm', '/home/u/a.mp4']
    const at = (x: number, y: number) => ({ position: { x, y } })

    n.deliver('kestrune://drag-enter', { paths, ...at(600, 300) })
    await settle()
    expect(overlay()).toBe(false)
    n.deliver('kestrune://drag-over', at(100, 300))
    await settle()
    expect(overlay()).toBe(true)
    n.deliver('kestrune://drag-leave', {})
    await settle()
    expect(overlay()).toBe(false)

    // Dropped beside the list: nothing is imported.
    n.deliver('kestrune://drag-drop', { paths, ...at(258, 300) })
    await settle()
    expect(n.callsOf('plugin:fs|copy_file')).toEqual([])

    n.deliver('kestrune://drag-over', at(100, 300))
    n.deliver('kestrune://drag-drop', { paths, ...at(100, 300) })
    await settle()
    expect(overlay()).toBe(false)
    expect(n.callsOf('plugin:fs|copy_file')).toEqual([
      { fromPath: '/home/u/a.mp4', toPath: `${LIB}/a.mp4` },
      { fromPath: '/home/u/b.webm', toPath: `${LIB}/b.webm` },
    ])
    expect(rowNames(w)).toEqual(['a.mp4', 'b.webm'])
  })

  it('shows the overlay while files are dragged over and offers a copy only for videos', async () => {
    const w = await mountLibrary()
    const area = w.find('[data-test=drop-area]')
    const video = dropData([], ['video/mp4'])
    await area.trigger('dragover', { dataTransfer: video })
    expect(w.find('[data-test=drop-overlay]').exists()).toBe(true)
    expect(video.dropEffect).toBe('copy')

    const text = dropData([], ['text/plain'])
    await area.trigger('dragover', { dataTransfer: text })
    expect(text.dropEffect).toBe('none')

    // Moving onto a child of the area keeps the overlay; leaving the area hides it.
    await area.trigger('dragleave', { relatedTarget: w.find('[data-test=empty]').element })
    expect(w.find('[data-test=drop-overlay]').exists()).toBe(true)
    await area.trigger('dragleave', { relatedTarget: document.body })
    expect(w.find('[data-test=drop-overlay]').exists()).toBe(false)
  })
})

describe('selection', () => {
  async function withVideos() {
    fs.add('one.mp4')
    fs.add('broken.mp4', 'junk')
    fs.add('three.mp4')
    fs.add('four.mp4')
    const w = await mountLibrary()
    n.clearEvents()
    return w
  }

  it('announces the selection in library order, not click order', async () => {
    const w = await withVideos()
    await row(w, 2).find('[data-test=select]').trigger('click')
    await settle()
    await row(w, 0).find('[data-test=select]').trigger('click')
    await settle()
    expect(lastSelection()).toEqual(['one.mp4', 'three.mp4'])
    expect(w.findAll('[data-test=video-row]').map((r) => r.attributes('data-selected'))).toEqual([
      'true',
      'false',
      'true',
      'false',
    ])
    // A second press takes the video out again.
    await row(w, 0).find('[data-test=select]').trigger('click')
    await settle()
    expect(lastSelection()).toEqual(['three.mp4'])
    // Each announcement carries full records.
    expect(n.eventsOf('SELECTVIDEOS').at(-1)).toEqual([
      expect.objectContaining({ name: 'three.mp4', path: `${LIB}/three.mp4`, corrupted: false, fps: 25 }),
    ])
  })

  it('refuses a damaged video with a toast and leaves the selection alone', async () => {
    const w = await withVideos()
    await row(w, 1).find('[data-test=select]').trigger('click')
    await row(w, 1).find('[data-test=preview]').trigger('click')
    await settle()
    expect(n.eventsOf('SELECTVIDEOS')).toEqual([])
    expect(n.eventsOf('PREVIEW_VIDEO')).toEqual([])
    expect(n.eventsOf('NOTIFY')).toEqual([
      { type: 'error', message: 'Cannot select corrupted video', timeout: 2000 },
      { type: 'error', message: 'Cannot preview corrupted video', timeout: 2000 },
    ])
    expect(row(w, 1).find('[data-test=select]').attributes('title')).toBe('Cannot select corrupted video')
  })

  it('select all takes every undamaged video, and a second press empties the selection', async () => {
    const w = await withVideos()
    await row(w, 3).find('[data-test=select]').trigger('click')
    await settle()
    await w.find('[data-test=select-all]').trigger('click')
    await settle()
    expect(lastSelection()).toEqual(['one.mp4', 'three.mp4', 'four.mp4'])
    await w.find('[data-test=select-all]').trigger('click')
    await settle()
    expect(lastSelection()).toEqual([])
  })

  it('preview of an unselected video selects it, sends it to the player and says so', async () => {
    const w = await withVideos()
    await row(w, 3).find('[data-test=preview]').trigger('click')
    await settle()
    expect(n.events.map(([e]) => e)).toEqual(['SELECTVIDEOS', 'PREVIEW_VIDEO', 'NOTIFY'])
    expect(lastSelection()).toEqual(['four.mp4'])
    expect(n.eventsOf('PREVIEW_VIDEO')[0]).toMatchObject({
      name: 'four.mp4',
      url: `http://127.0.0.1:4000/s${LIB}/four.mp4`,
    })
    expect(n.eventsOf('NOTIFY')[0]).toEqual({ type: 'info', message: 'Previewing: four.mp4', timeout: 2000 })
    // Previewing a selected video again announces nothing new.
    n.clearEvents()
    await row(w, 3).find('[data-test=preview]').trigger('click')
    await settle()
    expect(n.events.map(([e]) => e)).toEqual(['PREVIEW_VIDEO', 'NOTIFY'])
  })
})

describe('deleting', () => {
  async function withSelection() {
    fs.add('top.mp4')
    fs.add('kept.mp4')
    fs.add('bottom.mp4')
    const w = await mountLibrary()
    await row(w, 1).find('[data-test=select]').trigger('click')
    await settle()
    n.clearEvents()
    return w
  }

  it('asks first and on No changes nothing', async () => {
    const w = await withSelection()
    n.on('plugin:dialog|message', false)
    await row(w, 0).find('[data-test=delete]').trigger('click')
    await settle()
    expect(n.callsOf('plugin:dialog|message')).toEqual([
      {
        message: 'Are you sure you want to delete the selected videos?',
        title: 'Confirm',
        kind: 'warning',
        buttons: 'YesNo',
      },
    ])
    expect(fs.libraryNames()).toEqual(['top.mp4', 'kept.mp4', 'bottom.mp4'])
    expect(rowNames(w)).toHaveLength(3)
    expect(n.events).toEqual([])
  })

  it('removing an unselected video above a selected one keeps that video selected', async () => {
    const w = await withSelection()
    await row(w, 0).find('[data-test=delete]').trigger('click')
    await settle()
    expect(fs.libraryNames()).toEqual(['kept.mp4', 'bottom.mp4'])
    expect(rowNames(w)).toEqual(['kept.mp4', 'bottom.mp4'])
    expect(lastSelection()).toEqual(['kept.mp4'])
    expect(row(w, 0).attributes('data-selected')).toBe('true')
    expect(row(w, 1).attributes('data-selected')).toBe('false')
  })

  it('a damaged entry, even a folder, can be deleted', async () => {
    fs.add('folder', '', true)
    const w = await mountLibrary()
    await row(w, 0).find('[data-test=delete]').trigger('click')
    await settle()
    expect(fs.libraryNames()).toEqual([])
    expect(w.find('[data-test=empty]').exists()).toBe(true)
  })

  it('a failing removal leaves the list and the selection as they were', async () => {
    const w = await withSelection()
    n.fail('plugin:fs|remove', 'cannot remove: busy')
    await row(w, 1).find('[data-test=delete]').trigger('click')
    await settle()
    expect(rowNames(w)).toEqual(['top.mp4', 'kept.mp4', 'bottom.mp4'])
    expect(row(w, 1).attributes('data-selected')).toBe('true')
    expect(n.eventsOf('SELECTVIDEOS')).toEqual([])
  })
})
