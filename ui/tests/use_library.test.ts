// The library's state without its view: which records are listed and selected, and what is
// announced, after each step.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { i18n } from '../src/i18n'
import { useLibrary } from '../src/library/useLibrary'
import { deferred, LIB, settle, type FakeNative, type MemoryFs } from './support/native'
import { libraryNative } from './support/screens'

let n: FakeNative
let fs: MemoryFs
beforeEach(() => {
  ;({ n, fs } = libraryNative())
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

const names = (list: unknown) => (list as Array<{ name: string }>).map((v) => v.name)

async function loaded(...files: Array<[string, string?]>) {
  for (const [name, data] of files) fs.add(name, data)
  const lib = useLibrary(i18n.global.t)
  await lib.loadLibrary()
  n.clearEvents()
  return lib
}

const state = (lib: ReturnType<typeof useLibrary>) => ({
  listed: names(lib.videos.value),
  selected: [...lib.selected.value].sort(),
  announced: n.eventsOf('SELECTVIDEOS').map(names),
})

describe('the library state', () => {
  it.each([
    // [steps, listed, selected indices, each announcement]
    ['select two', ['s0', 's2'], ['a', 'b', 'c'], [0, 2], [['a'], ['a', 'c']]],
    ['select and unselect', ['s0', 's0'], ['a', 'b', 'c'], [], [['a'], []]],
    ['select all skips the damaged', ['all'], ['a', 'b', 'c'], [0, 2], [['a', 'c']]],
    ['select all twice empties', ['all', 'all'], ['a', 'b', 'c'], [], [['a', 'c'], []]],
    ['a damaged one is refused', ['s1'], ['a', 'b', 'c'], [], []],
    ['removing above a selection shifts it', ['s2', 'r0'], ['b', 'c'], [1], [['c'], ['c']]],
    ['removing the selected one drops it', ['s0', 's2', 'r0'], ['b', 'c'], [1], [['a'], ['a', 'c'], ['c']]],
    ['removing below leaves it', ['s0', 'r2'], ['a', 'b'], [0], [['a'], ['a']]],
    ['preview selects once', ['p0', 'p0'], ['a', 'b', 'c'], [0], [['a']]],
  ])('%s', async (_, steps, listed, selected, announced) => {
    const lib = await loaded(['a'], ['b', 'junk'], ['c'])
    for (const step of steps) {
      const i = Number(step.slice(1))
      if (step === 'all') await lib.toggleSelectAll()
      else if (step[0] === 's') await lib.toggleSelect(i)
      else if (step[0] === 'r') await lib.remove(i)
      else if (step[0] === 'p') await lib.preview(i)
    }
    await settle()
    expect(state(lib)).toEqual({ listed, selected, announced })
  })

  it('a load started later wins over one still probing', async () => {
    fs.add('a')
    fs.add('b')
    const probe = n.handlerOf('probe_video')
    const held = deferred<void>()
    n.on('probe_video', async (args) => {
      if (args.fileName === 'a') await held.promise
      return probe(args)
    })
    const lib = useLibrary(i18n.global.t)
    const first = lib.loadLibrary()
    await settle()
    n.on('probe_video', probe)
    await lib.loadLibrary()
    held.resolve()
    await first
    expect(names(lib.videos.value)).toEqual(['a', 'b'])
  })

  it('importing copies into the library, reloads and ends the status', async () => {
    fs.files.set('/home/u/in/new.mp4', { data: 'video' })
    const lib = await loaded(['a'])
    await lib.importPaths(['/home/u/in/new.mp4'])
    expect(fs.files.has(`${LIB}/new.mp4`)).toBe(true)
    expect(names(lib.videos.value)).toEqual(['a', 'new.mp4'])
    expect(n.eventsOf('PROCESS').at(-1)).toEqual({ completed: true })
  })
})
