import { beforeEach, describe, expect, it, vi } from 'vitest'
import {
  coupleRange,
  defaultGroup,
  loadGroup,
  loadGroups,
  metadataFromTags,
  normalizeConcurrency,
  saveGroup,
  shortFolderPath,
  shortOutputPath,
} from '../src/options/groups'

beforeEach(() => localStorage.clear())

describe('stored option groups', () => {
  it('reads the default object of each group when nothing is stored', () => {
    expect(loadGroups()).toEqual({
      videoEffectsOptions: {
        videoFadeEffect: false,
        fadeInDurationMin: 1,
        fadeInDurationMax: 2,
        fadeOutDurationMin: 1,
        fadeOutDurationMax: 2,
      },
      videoSpeedOptions: { adjustSpeed: false, speedMin: 0.8, speedMax: 1.2 },
      randomScalingOptions: {
        enableRandomScaling: false,
        segmentCount: 5,
        scaleMin: 1,
        scaleMax: 1.3,
        segmentDurationMin: 1,
        segmentDurationMax: 3,
      },
      videoConcatOptions: { enableConcat: false, concatMode: 'horizontal', concatVideoPath: '' },
      audioOptions: {
        adjustVolume: false,
        volumeLevelMin: 80,
        volumeLevelMax: 120,
        addBackgroundMusic: false,
        musicFile: '',
        backgroundMusicVolumeMin: 20,
        backgroundMusicVolumeMax: 40,
      },
      watermarkOptions: {
        mediaWatermark: false,
        watermarkFile: '',
        watermarkPosition: 'bottom-right',
        customX: 90,
        customY: 90,
        watermarkOpacity: 0.8,
        watermarkSize: 15,
      },
      // Eight fields only: the background ones join with the first change.
      scrollingTextOptions: {
        enable: false,
        text: '',
        fontColor: '#A3FF7F',
        fontSize: 36,
        scrolling: false,
        scrollSpeedMin: 10,
        scrollSpeedMax: 20,
        scrollDirection: 'right',
      },
      metadataOptions: { metadataMode: 'remove', customMetadata: {}, customFields: [] },
      outputOptions: { outputCount: 1, concurrency: 2, encoder: 'auto', outputDirectory: '' },
    })
  })

  it('round-trips through storage; a stored group replaces its default whole, the output group is laid over it', () => {
    saveGroup('videoSpeedOptions', { speedMin: '0.9' })
    saveGroup('outputOptions', { outputCount: 3 })
    expect(JSON.parse(localStorage.getItem('videoSpeedOptions')!)).toEqual({ speedMin: '0.9' })
    expect(loadGroup('videoSpeedOptions')).toEqual({ speedMin: '0.9' })
    expect(loadGroup('outputOptions')).toEqual({ outputCount: 3, concurrency: 2, encoder: 'auto', outputDirectory: '' })
  })

  it('falls back to the default for stored text that is not a JSON object', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    for (const bad of ['{not json', '5', 'null', '[1]']) {
      localStorage.setItem('audioOptions', bad)
      expect(loadGroup('audioOptions'), bad).toEqual({
        adjustVolume: false,
        volumeLevelMin: 80,
        volumeLevelMax: 120,
        addBackgroundMusic: false,
        musicFile: '',
        backgroundMusicVolumeMin: 20,
        backgroundMusicVolumeMax: 40,
      })
    }
    expect(warn).toHaveBeenCalledTimes(4)
    warn.mockRestore()
  })

  it('hands out fresh default objects', () => {
    const a = defaultGroup('metadataOptions')
    ;(a.customFields as unknown[]).push({ key: 'k', value: 'v' })
    expect(defaultGroup('metadataOptions').customFields).toEqual([])
  })
})

describe('range ends', () => {
  it.each([
    // group, moved end, expected
    [{ lo: '0.5', hi: 2 }, 'min', { lo: '0.5', hi: 2 }],
    [{ lo: '2.5', hi: 2 }, 'min', { lo: '2.5', hi: '2.5' }],
    [{ lo: 1, hi: '0.5' }, 'max', { lo: '0.5', hi: '0.5' }],
    [{ lo: '10', hi: '9' }, 'max', { lo: '9', hi: '9' }], // compared as numbers, not as texts
    [{ lo: '9', hi: '10' }, 'min', { lo: '9', hi: '10' }],
  ] as const)('%j moving %s gives %j', (group, moved, expected) => {
    expect(coupleRange({ ...group }, 'lo', 'hi', moved)).toEqual(expected)
  })
})

describe('small rules of the output tab', () => {
  it.each([
    ['12', 8],
    ['0', 1],
    ['-3', 1],
    ['2.5', 3],
    ['abc', 1],
    ['4', 4],
  ])('parallel jobs %s settle to %d', (typed, settled) => {
    expect(normalizeConcurrency(typed)).toBe(settled)
  })

  it('shortens long folders for display only', () => {
    const long = '/home/someone/a/very/long/folder/name/for/videos'
    expect(shortOutputPath('/short/folder')).toBe('/short/folder')
    expect(shortOutputPath(long)).toBe(`${long.slice(0, 20)}...${long.slice(-20)}`)
    expect(shortFolderPath(long)).toBe(`${long.slice(0, 20)}...${long.slice(-10)}`)
    expect(shortFolderPath('x'.repeat(30))).toBe('x'.repeat(30))
  })
})

describe('custom metadata from tags', () => {
  it('takes the first non-empty tag of each field and keeps fields without one', () => {
    const out = metadataFromTags(
      {
        title: 'T',
        author: '',
        composer: 'Comp',
        album: 'Al',
        date: '2020',
        comment: 'c',
        GENRE: 'upper-case is another tag',
      },
      { title: 'old', artist: '', genre: 'kept', language: 'eng' },
    )
    expect(out).toEqual({
      title: 'T',
      artist: 'Comp',
      album: 'Al',
      date: '2020',
      comment: 'c',
      genre: 'kept',
      language: 'eng',
    })
  })

  it('writes a date and time as the local date, and leaves an unreadable one alone', () => {
    const iso = '2024-05-01T10:00:00.000000Z'
    const expected = new Date(iso).toLocaleDateString()
    expect(metadataFromTags({ creation_time: iso }, {}).date).toBe(expected)
    expect(metadataFromTags({ date: '2024-05-01', creation_time: iso }, {}).date).toBe('2024-05-01')
    expect(metadataFromTags({ date: 'soon: maybe' }, {}).date).toBe('soon: maybe')
  })
})
