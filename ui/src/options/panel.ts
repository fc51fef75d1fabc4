// What every option panel shares: its own working copy of the group, shown with the
// panel's fallbacks, and sent whole on every change.
import { reactive } from 'vue'
import { coupleRange, type Group } from './groups'

// A min/max pair of a group: its two keys and what moving each end does.
export interface RangePair {
  minKey: string
  maxKey: string
  min: (value: string) => void
  max: (value: string) => void
}

export function usePanel(initial: Group, send: (group: Group) => void) {
  const form = reactive<Group>(initial)
  const commit = () => send(JSON.parse(JSON.stringify(form)) as Group)
  const set = (key: string, value: unknown) => {
    form[key] = value
    commit()
  }
  // The two sliders of a min/max pair: the other end follows when they cross.
  const range = (minKey: string, maxKey: string): RangePair => {
    const move = (key: string, moved: 'min' | 'max') => (value: string) => {
      form[key] = value
      Object.assign(form, coupleRange(form, minKey, maxKey, moved))
      commit()
    }
    return { minKey, maxKey, min: move(minKey, 'min'), max: move(maxKey, 'max') }
  }
  // A number box: a number, or the empty text once emptied.
  const numberInput = (ev: Event): number | string => {
    const el = ev.target as HTMLInputElement
    if (el.value === '') return ''
    const n = Number(el.value)
    return Number.isNaN(n) ? '' : n
  }
  const checked = (ev: Event) => (ev.target as HTMLInputElement).checked
  const text = (ev: Event) => (ev.target as HTMLInputElement).value
  return { form, commit, set, range, numberInput, checked, text }
}
