import { afterEach, beforeAll, describe, expect, it } from 'vitest'
import { installModalBump } from '../src/shell/modalBump'

beforeAll(() => installModalBump(document))
afterEach(() => {
  window.matchMedia = undefined as never
})

function openModal(): { modal: HTMLDialogElement; box: HTMLElement } {
  document.body.innerHTML = '<dialog class="modal" open><div class="modal-box"><button id="b">x</button></div></dialog>'
  return { modal: document.querySelector('dialog')!, box: document.querySelector('.modal-box')! }
}
const press = (el: Element) => el.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }))

describe('modal bump', () => {
  it('bumps the box on a press on the dimmed area, again on every press', () => {
    const { modal, box } = openModal()
    press(modal)
    expect(box.classList.contains('modal-bump')).toBe(true)
    box.dispatchEvent(new Event('animationend'))
    expect(box.classList.contains('modal-bump')).toBe(false)
    press(modal)
    expect(box.classList.contains('modal-bump')).toBe(true)
  })

  it('does not bump for presses inside the box, on a closed dialog, or with reduced motion', () => {
    const { modal, box } = openModal()
    press(document.getElementById('b')!)
    expect(box.classList.contains('modal-bump')).toBe(false)
    modal.open = false
    press(modal)
    expect(box.classList.contains('modal-bump')).toBe(false)
    modal.open = true
    window.matchMedia = ((q: string) => ({ matches: q.includes('reduced-motion') })) as never
    press(modal)
    expect(box.classList.contains('modal-bump')).toBe(false)
  })
})
