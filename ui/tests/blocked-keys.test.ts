import { beforeAll, describe, expect, it } from 'vitest'
import { installBlockedKeys } from '../src/shell/blockedKeys'

beforeAll(() => installBlockedKeys(document))

function press(target: Element, init: KeyboardEventInit): boolean {
  const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
  target.dispatchEvent(e)
  return e.defaultPrevented
}

describe('blocked keys', () => {
  it.each([
    ['F5', { key: 'F5' }, true],
    ['F3', { key: 'F3' }, true],
    ['browser back', { key: 'BrowserBack' }, true],
    ['browser forward', { key: 'BrowserForward' }, true],
    ['Ctrl+R', { key: 'r', ctrlKey: true }, true],
    ['Cmd+R', { key: 'r', metaKey: true }, true],
    ['Ctrl+Shift+R', { key: 'R', ctrlKey: true, shiftKey: true }, true],
    ['Ctrl+P', { key: 'p', ctrlKey: true }, true],
    ['Ctrl+F', { key: 'f', ctrlKey: true }, true],
    ['Ctrl+G', { key: 'g', ctrlKey: true }, true],
    ['Ctrl+U', { key: 'u', ctrlKey: true }, true],
    ['Cmd+J', { key: 'J', metaKey: true }, true],
    ['Alt+Left outside a field', { key: 'ArrowLeft', altKey: true }, true],
    ['Alt+Right outside a field', { key: 'ArrowRight', altKey: true }, true],
    ['plain R', { key: 'r' }, false],
    ['Ctrl+C', { key: 'c', ctrlKey: true }, false],
    ['Ctrl+A', { key: 'a', ctrlKey: true }, false],
    ['F4', { key: 'F4' }, false],
    ['Left alone', { key: 'ArrowLeft' }, false],
  ])('%s', (_name, init, blocked) => {
    document.body.innerHTML = '<div id="d" tabindex="0"></div>'
    expect(press(document.getElementById('d')!, init)).toBe(blocked)
  })

  it('lets Alt+arrows move the cursor in text fields, but not in a check box', () => {
    document.body.innerHTML =
      '<input id="t"><textarea id="a"></textarea><div contenteditable id="c"></div><input type="checkbox" id="x">'
    for (const id of ['t', 'a', 'c'])
      expect(press(document.getElementById(id)!, { key: 'ArrowLeft', altKey: true }), id).toBe(false)
    expect(press(document.getElementById('x')!, { key: 'ArrowRight', altKey: true })).toBe(true)
  })

  it('still hands a blocked key to the page', () => {
    document.body.innerHTML = '<div id="d"></div>'
    const seen: string[] = []
    document.getElementById('d')!.addEventListener('keydown', (e) => seen.push(e.key))
    expect(press(document.getElementById('d')!, { key: 'F5' })).toBe(true)
    expect(seen).toEqual(['F5'])
  })
})
