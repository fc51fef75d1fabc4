// The video library's state: the files of SrcVideos in the work directory, each probed once
// per load, which of them are selected (announced to every window on each change), and
// adding, previewing and removing them.
import { ref, shallowRef } from 'vue'
import { Event, sendEvent } from '../native/commands'
import { dialog, fs, path } from '../native/plugins'
import { notify } from '../notify'
import { buildVideoRecord, type VideoRecord } from '../video'
import { cleanName, VIDEO_EXTENSIONS } from './format'

export type Translate = (key: string, named?: Record<string, unknown>) => string

// The library's folder, under the work directory.
export const LIBRARY = 'SrcVideos'

export function useLibrary(t: Translate) {
  // Shallow refs: every change replaces the list or the set whole, and the records stay plain
  // objects, found again by identity.
  const videos = shallowRef<VideoRecord[]>([])
  const selected = shallowRef<ReadonlySet<number>>(new Set())
  const selectAll = ref(false)

  function announce(): Promise<void> {
    const list = videos.value
    return sendEvent(
      Event.SelectVideos,
      list.filter((_, i) => selected.value.has(i)),
    )
  }

  // A newer load (an import finishing while the first one still probes) supersedes an older.
  let loadGeneration = 0

  // Renames a file whose name would trouble FFmpeg or the page, then probes every entry in
  // listing order. Throws at the first failing file operation; what was built stays listed.
  async function loadLibrary(): Promise<void> {
    const generation = ++loadGeneration
    const current = () => generation === loadGeneration
    videos.value = []
    selected.value = new Set()
    await announce()
    const base = await path.appDataDir()
    const entries = await fs.readDir(LIBRARY, { baseDir: 'AppData' })
    for (const entry of entries) {
      if (!current()) return
      if (!entry.name) continue
      let name = entry.name
      let full = path.join(base, LIBRARY, name)
      const clean = cleanName(name)
      if (clean !== name) {
        const target = path.join(base, LIBRARY, clean)
        await fs.copyFile(full, target)
        await fs.remove(full)
        name = clean
        full = target
      }
      const record = await buildVideoRecord(name, full)
      if (!current()) return
      videos.value = [...videos.value, record]
    }
  }

  async function importPaths(paths: string[]): Promise<void> {
    const n = paths.length
    try {
      await sendEvent(Event.Process, { pending: t('processingVideos') })
      const base = await path.appDataDir()
      for (let i = 0; i < n; i++) {
        const name = path.basename(paths[i])
        const progress = Math.round(((i + 0.5) / n) * 100) / 100
        await sendEvent(Event.Process, { pending: `${t('processingVideo')} (${i + 1}/${n})`, progress })
        await fs.copyFile(paths[i], path.join(base, LIBRARY, name))
      }
      await loadLibrary()
      await notify('success', t('videosImportedSuccess', { count: n }), 3000)
      await sendEvent(Event.Process, { completed: true })
    } catch (e) {
      console.error('Error processing videos:', e)
      try {
        await notify('error', t('videosImportError'), 3000)
      } finally {
        await sendEvent(Event.Process, { completed: true })
      }
    }
  }

  async function addVideos(): Promise<void> {
    let chosen: string | string[] | null
    try {
      chosen = await dialog.open({
        multiple: true,
        directory: false,
        filters: [{ name: 'Video Files', extensions: [...VIDEO_EXTENSIONS] }],
      })
    } catch (e) {
      console.error('Error selecting videos:', e)
      return
    }
    const list = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen]
    if (list.length > 0) await importPaths(list)
  }

  async function toggleSelect(index: number): Promise<void> {
    const video = videos.value[index]
    if (!video) return
    if (video.corrupted) {
      await notify('error', t('cannotSelectCorrupted'), 2000)
      return
    }
    const next = new Set(selected.value)
    if (next.has(index)) next.delete(index)
    else next.add(index)
    selected.value = next
    await announce()
  }

  async function toggleSelectAll(): Promise<void> {
    selectAll.value = !selectAll.value
    const next = new Set<number>()
    if (selectAll.value) videos.value.forEach((v, i) => !v.corrupted && next.add(i))
    selected.value = next
    await announce()
  }

  async function preview(index: number): Promise<void> {
    const video = videos.value[index]
    if (!video) return
    if (video.corrupted) {
      await notify('error', t('cannotPreviewCorrupted'), 2000)
      return
    }
    if (!selected.value.has(index)) {
      selected.value = new Set([...selected.value, index])
      await announce()
    }
    await sendEvent(Event.PreviewVideo, video)
    await notify('info', t('previewingVideo', { name: video.name }), 2000)
  }

  async function remove(index: number): Promise<void> {
    const video = videos.value[index]
    if (!video) return
    const yes = await dialog.ask(t('deleteConfirm', { name: video.name }), { title: t('confirm'), kind: 'warning' })
    if (!yes) return
    try {
      // Recursive, so that a folder inside the library can go as well.
      await fs.remove(video.path, { recursive: true })
    } catch (e) {
      console.error('Error deleting video:', e)
      return
    }
    // The list may have been reloaded while the question was open.
    const at = videos.value.indexOf(video)
    if (at < 0) return
    videos.value = videos.value.filter((_, i) => i !== at)
    const next = new Set<number>()
    for (const i of selected.value) if (i !== at) next.add(i > at ? i - 1 : i)
    selected.value = next
    await announce()
  }

  return {
    videos,
    selected,
    selectAll,
    loadLibrary,
    importPaths,
    addVideos,
    toggleSelect,
    toggleSelectAll,
    preview,
    remove,
  }
}

export type Library = ReturnType<typeof useLibrary>
