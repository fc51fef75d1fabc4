import { describe, expect, it } from 'vitest'
import { analyticsTags } from '../analytics'

describe('the analytics tag', () => {
  it.each([undefined, '', '   '])('adds nothing without a tracking id (%j)', (id) => {
    expect(analyticsTags(id)).toEqual([])
  })

  it('runs the tag in a sandboxed frame that keeps an opaque origin', () => {
    const [tag, ...rest] = analyticsTags('G-ABC123')
    expect(rest).toEqual([])
    expect(tag.tag).toBe('iframe')
    expect(tag.injectTo).toBe('body-prepend')
    const attrs = tag.attrs as Record<string, string | boolean>
    // allow-same-origin would hand the frame our origin, and with it the page's storage.
    expect(attrs.sandbox).toBe('allow-scripts')
    expect(attrs.hidden).toBe(true)
    expect(attrs.srcdoc).toContain('https://www.googletagmanager.com/gtag/js?id=G-ABC123')
    expect(attrs.srcdoc).toContain("gtag('config','G-ABC123')")
  })

  it.each(["G-1');alert(1);//", 'G 1', 'x'.repeat(65), 'G-1"><script>'])('refuses the id %j', (id) => {
    expect(() => analyticsTags(id)).toThrow(/KESTRUNE_ANALYTICS_ID/)
  })
})
