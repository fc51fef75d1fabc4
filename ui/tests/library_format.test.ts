import { describe, expect, it } from 'vitest'
import { cleanName, formatDuration, formatPlayerTime, formatSize, hasVideoExtension } from '../src/library/format'

describe('cleanName', () => {
  const sixty = 'a'.repeat(30) + 'b'.repeat(26) + '.mp4'
  it.each([
    ['clean.mp4', 'clean.mp4'],
    ['my clip 😀.mp4', 'my_clip_.mp4'],
    ['sun☀ and ✂ scissors 🚀🤖🌍.mov', 'sun_and__scissors_.mov'],
    // Other symbols outside the removed blocks stay.
    ['café — ↔ 🃏.mp4', 'café_—_↔_🃏.mp4'],
    ['x'.repeat(50), 'x'.repeat(50)],
    [sixty, 'a'.repeat(25) + '...' + 'b'.repeat(21) + '.mp4'],
  ])('%s → %s', (name, expected) => {
    expect(cleanName(name)).toBe(expected)
  })

  it('cuts a 60-unit name to 53 with the extension in the last part', () => {
    const out = cleanName('0123456789'.repeat(5) + 'abcdef.mkv')
    expect(out).toHaveLength(53)
    expect(out).toBe('0123456789012345678901234...567890123456789abcdef.mkv')
  })

  it('counts length in UTF-16 units and never leaves half a surrogate pair', () => {
    // 𝒜 (U+1D49C) takes two units; the 25th unit would be its first half.
    const name = 'a'.repeat(24) + '𝒜' + 'm'.repeat(10) + '𝒜' + 'z'.repeat(24)
    expect(name.length).toBe(62)
    const out = cleanName(name)
    expect(out.startsWith('a'.repeat(24) + '...')).toBe(true)
    expect(out.endsWith('...' + 'z'.repeat(24))).toBe(true)
    expect(out).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/)
  })
})

describe('shown numbers', () => {
  it.each([
    ['3725.5', '01:02:05'],
    [59.999, '00:00:59'],
    ['90000', '01:00:00'], // 25 hours reads as a clock time
    ['0', ''],
    [0, ''],
    [undefined, ''],
    ['N/A', ''],
  ])('duration %s → "%s"', (input, expected) => {
    expect(formatDuration(input)).toBe(expected)
  })

  it.each([
    ['1048576', '1.00MB'],
    [5767168, '5.50MB'],
    ['1234', '0.00MB'],
    ['0', ''],
    [undefined, ''],
  ])('size %s → "%s"', (input, expected) => {
    expect(formatSize(input)).toBe(expected)
  })

  it.each([
    [0, '00:00'],
    [65.9, '01:05'],
    [3725, '02:05'], // whole hours left out
    [Number.NaN, '00:00'],
  ])('player time %s → %s', (input, expected) => {
    expect(formatPlayerTime(input)).toBe(expected)
  })

  it.each([
    ['/a/clip.MP4', true],
    ['/a/clip.flv', true],
    ['/a/clip.mp4.txt', false],
    ['/a/noext', false],
    ['/a/clip.mpeg', false],
  ])('video extension of %s: %s', (p, expected) => {
    expect(hasVideoExtension(p)).toBe(expected)
  })
})
