// The check boxes and min/max pairs every option panel is built of, each through its panel:
// what it shows, what the panel sends, and which sliders a box switches.
import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import type { Component } from 'vue'
import { i18n } from '../src/i18n'
import AudioOptions from '../src/components/options/AudioOptions.vue'
import RandomScalingOptions from '../src/components/options/RandomScalingOptions.vue'
import ScrollingTextOptions from '../src/components/options/ScrollingTextOptions.vue'
import VideoConcatOptions from '../src/components/options/VideoConcatOptions.vue'
import VideoEffectsOptions from '../src/components/options/VideoEffectsOptions.vue'
import VideoSpeedOptions from '../src/components/options/VideoSpeedOptions.vue'
import WatermarkOptions from '../src/components/options/WatermarkOptions.vue'
import { defaultGroup, type Group, type GroupKey } from '../src/options/groups'

const PANELS: Record<string, [Component, GroupKey]> = {
  audio: [AudioOptions, 'audioOptions'],
  concat: [VideoConcatOptions, 'videoConcatOptions'],
  effects: [VideoEffectsOptions, 'videoEffectsOptions'],
  scaling: [RandomScalingOptions, 'randomScalingOptions'],
  speed: [VideoSpeedOptions, 'videoSpeedOptions'],
  watermark: [WatermarkOptions, 'watermarkOptions'],
  scrollingText: [ScrollingTextOptions, 'scrollingTextOptions'],
}

// A panel shows its stored group, which starts as the group's defaults.
function mountPanel(name: string, stored: Group = {}) {
  const [panel, key] = PANELS[name]
  return mount(panel, { props: { group: { ...defaultGroup(key), ...stored } }, global: { plugins: [i18n] } })
}

const sent = (w: ReturnType<typeof mountPanel>) => (w.emitted('change') ?? []).map(([g]) => g as Group)

describe('check boxes', () => {
  it.each([
    ['audio', 'adjustVolume', 'Adjust Volume'],
    ['audio', 'addBackgroundMusic', 'Add Background Music'],
    ['concat', 'enableConcat', 'Enable Concat'],
    ['effects', 'videoFadeEffect', 'Add smooth transition effects'],
    ['scaling', 'enableRandomScaling', 'Enable random scaling effect'],
    ['speed', 'adjustSpeed', 'Adjust video speed'],
    ['watermark', 'mediaWatermark', 'Add Media Watermark'],
    ['scrollingText', 'enable', 'Add Scrolling Text'],
    ['scrollingText', 'enableBackground', 'Background Color'],
    ['scrollingText', 'scrolling', 'Scrolling'],
  ])('%s: %s is labelled, shows the stored state and sends a boolean', async (panel, key, label) => {
    const w = mountPanel(panel, { [key]: true })
    const box = w.get<HTMLInputElement>(`input[type="checkbox"][data-testid="${key}"]`)
    expect(box.element.checked).toBe(true)
    expect(box.element.closest('label')!.textContent!.trim()).toBe(label)
    await box.setValue(false)
    await box.setValue(true)
    expect(sent(w).map((g) => g[key])).toEqual([false, true])
  })

  it('reads only true as ticked', () => {
    for (const stored of ['true', 1, null]) {
      const w = mountPanel('speed', { adjustSpeed: stored })
      expect(w.get<HTMLInputElement>('[data-testid="adjustSpeed"]').element.checked, String(stored)).toBe(false)
    }
  })
})

// A default may stay a number where a moved end is the slider's text.
const ends = (g: Group, lo: string, hi: string) => [Number(g[lo]), Number(g[hi])]

describe('min/max pairs', () => {
  it.each([
    ['audio', 'volumeLevelMin', 'volumeLevelMax', '%', 'adjustVolume'],
    ['audio', 'backgroundMusicVolumeMin', 'backgroundMusicVolumeMax', '%', 'addBackgroundMusic'],
    ['effects', 'fadeInDurationMin', 'fadeInDurationMax', 's', undefined],
    ['effects', 'fadeOutDurationMin', 'fadeOutDurationMax', 's', undefined],
    ['scaling', 'scaleMin', 'scaleMax', 'x', undefined],
    ['scaling', 'segmentDurationMin', 'segmentDurationMax', 's', undefined],
    ['speed', 'speedMin', 'speedMax', 'x', undefined],
    ['scrollingText', 'scrollSpeedMin', 'scrollSpeedMax', '', undefined],
  ])('%s: %s/%s share a scale, push each other and follow their switch', async (panel, lo, hi, suffix, gate) => {
    const w = mountPanel(panel, gate ? { [gate]: true } : {})
    const low = w.get<HTMLInputElement>(`input[type="range"][data-testid="${lo}"]`)
    const high = w.get<HTMLInputElement>(`input[type="range"][data-testid="${hi}"]`)
    for (const attr of ['min', 'max', 'step']) expect(low.attributes(attr), attr).toBe(high.attributes(attr))
    // The low end moved to the top of the scale takes the high end with it, and back.
    const top = low.element.max
    await low.setValue(top)
    expect(ends(sent(w).at(-1)!, lo, hi)).toEqual([Number(top), Number(top)])
    expect(w.get(`[data-testid="${hi}-value"]`).text()).toBe(`${top}${suffix}`)
    const bottom = high.element.min
    await high.setValue(bottom)
    expect(ends(sent(w).at(-1)!, lo, hi)).toEqual([Number(bottom), Number(bottom)])
    if (gate) {
      expect(low.element.disabled || high.element.disabled).toBe(false)
      await w.get(`[data-testid="${gate}"]`).setValue(false)
      expect([low.element.disabled, high.element.disabled]).toEqual([true, true])
    }
  })
})
