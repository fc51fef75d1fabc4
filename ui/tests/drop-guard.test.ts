import { beforeAll, describe, expect, it } from 'vitest'
import { installDropGuard } from '../src/shell/dropGuard'

beforeAll(() => installDropGuard(document))

function drag(type: 'dragover' | 'drop', target: Element, handled = false) {
  const dataTransfer = { dropEffect: 'copy' }
  const e = new Event(type, { bubbles: true, cancelable: true }) as DragEvent
  Object.defineProperty(e, 'dataTransfer', { value: dataTransfer })
  if (handled)
    target.addEventListener(
      type,
      (ev) => {
        ev.preventDefault()
        ;(ev as DragEvent).dataTransfer!.dropEffect = 'copy'
      },
      { once: true },
    )
  target.dispatchEvent(e)
  return { prevented: e.defaultPrevented, effect: dataTransfer.dropEffect }
}

describe('drop guard', () => {
  it('refuses drags nothing takes, and leaves text fields and our own drop areas alone', () => {
    document.body.innerHTML =
      '<div id="d"></div><input id="t"><textarea id="a"></textarea><input type="checkbox" id="x">'
    const el = (id: string) => document.getElementById(id)!
    expect(drag('dragover', el('d'))).toEqual({ prevented: true, effect: 'none' })
    expect(drag('drop', el('d')).prevented).toBe(true)
    expect(drag('dragover', el('x'))).toEqual({ prevented: true, effect: 'none' })
    for (const id of ['t', 'a']) {
      expect(drag('dragover', el(id)), id).toEqual({ prevented: false, effect: 'copy' })
      expect(drag('drop', el(id)).prevented, id).toBe(false)
    }
    // A drop area of ours that took the drag keeps its copy.
    expect(drag('dragover', el('d'), true)).toEqual({ prevented: true, effect: 'copy' })
  })
})
