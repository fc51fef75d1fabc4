import { beforeEach, describe, expect, it, vi } from 'vitest'
import {
  compactEntries,
  editContext,
  installEditMenu,
  menuEntries,
  RELEASE_DELAY_MS,
  type MenuEntry,
} from '../src/shell/editMenu'
import { i18n } from '../src/i18n'
import { fakeNative, settle } from './support/native'

function field(html: string): HTMLInputElement | HTMLTextAreaElement {
  document.body.innerHTML = html
  return document.body.querySelector('input, textarea') as HTMLInputElement
}

// The enabled items by id, separators as "|".
function shape(entries: MenuEntry[]): string[] {
  return entries.map((e) => (e.kind === 'separator' ? '|' : `${e.id}${e.enabled ? '' : '(off)'}`))
}

function rightClick(target: Element, init: MouseEventInit = {}): MouseEvent {
  const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 40, clientY: 50, ...init })
  target.dispatchEvent(e)
  return e
}

let installed = false
beforeEach(() => {
  document.body.innerHTML = ''
  document.getSelection()?.removeAllRanges()
  i18n.global.locale.value = 'en'
  if (!installed) {
    installEditMenu(document)
    installed = true
  }
})

describe('what the menu offers', () => {
  it.each([
    [
      'a text field with a selection',
      '<input value="hello world">',
      [0, 5],
      ['cut', 'copy', 'paste', '|', 'selectAll'],
    ],
    [
      'a text field without a selection',
      '<input type="search" value="hello">',
      [2, 2],
      ['cut(off)', 'copy(off)', 'paste', '|', 'selectAll'],
    ],
    [
      'a read-only field with a selection',
      '<input readonly value="hello">',
      [0, 3],
      ['cut(off)', 'copy', 'paste(off)', '|', 'selectAll'],
    ],
    [
      'a disabled text area',
      '<textarea disabled>hello</textarea>',
      [0, 3],
      ['cut(off)', 'copy', 'paste(off)', '|', 'selectAll'],
    ],
    [
      'a password field',
      '<input type="password" value="secret">',
      [0, 6],
      ['cut(off)', 'copy(off)', 'paste', '|', 'selectAll'],
    ],
  ])('%s', (_name, html, [start, end], expected) => {
    const f = field(html)
    f.setSelectionRange(start, end)
    expect(shape(menuEntries(editContext(f)))).toEqual(expected)
  })

  it('counts only text-like inputs as fields', () => {
    for (const type of ['checkbox', 'range', 'radio', 'file', 'color']) {
      const f = field(`<input type="${type}">`)
      expect(editContext(f).target, type).toBeNull()
    }
    for (const type of ['', 'text', 'email', 'url', 'tel', 'number', 'SEARCH']) {
      const f = field(`<input type="${type}">`)
      expect(editContext(f).target, type).toBe(f)
    }
  })

  it('finds a content-editable ancestor and offers copy for selected page text', () => {
    document.body.innerHTML = '<div contenteditable="true"><p><b id="in">note</b></p></div><p id="plain">just text</p>'
    const inner = document.getElementById('in')!
    expect(editContext(inner).target).toBe(document.querySelector('[contenteditable]'))
    const plain = document.getElementById('plain')!
    document.getSelection()!.selectAllChildren(plain)
    const ctx = editContext(plain)
    expect(ctx).toMatchObject({ target: null, text: 'just text' })
    expect(shape(menuEntries(ctx))).toEqual(['cut(off)', 'copy', 'paste(off)', '|', 'selectAll(off)'])
  })

  it('drops hidden items and separators left at an end or doubled', () => {
    const item = (id: string, visible = true): MenuEntry => ({
      kind: 'item',
      id,
      text: id,
      enabled: true,
      accelerator: '',
      visible,
      run: () => {},
    })
    const sep: MenuEntry = { kind: 'separator' }
    expect(shape(compactEntries([sep, item('a'), sep, sep, item('b'), sep]))).toEqual(['a', '|', 'b'])
    expect(shape(compactEntries([item('a'), sep, item('b', false)]))).toEqual(['a'])
    expect(compactEntries([item('a', false), sep, item('b', false)])).toEqual([])
  })
})

describe('showing it', () => {
  function nativeMenu(chosen: string | null) {
    const n = fakeNative()
    n.on('plugin:menu|create', 7)
    n.on('plugin:menu|popup', chosen)
    return n
  }

  it('shows nothing, and never the web view menu, on a check box or empty space', async () => {
    const n = nativeMenu(null)
    document.body.innerHTML = '<input type="checkbox" id="c"><div id="empty"></div>'
    for (const id of ['c', 'empty']) expect(rightClick(document.getElementById(id)!).defaultPrevented).toBe(true)
    await settle(1)
    expect(n.calls).toEqual([])
  })

  it('leaves a request alone that another handler has taken', async () => {
    const n = nativeMenu(null)
    const f = field('<input value="abc">')
    f.addEventListener('contextmenu', (e) => e.preventDefault())
    rightClick(f)
    await settle(1)
    expect(n.calls).toEqual([])
  })

  it('builds the native menu in the current language, pops it up at the click and releases it 1 s later', async () => {
    vi.useFakeTimers()
    const n = nativeMenu(null)
    i18n.global.locale.value = 'de'
    const f = field('<input readonly value="hello">')
    f.setSelectionRange(0, 2)
    rightClick(f)
    await vi.advanceTimersByTimeAsync(0)
    expect(n.callsOf('plugin:menu|create')).toEqual([
      {
        items: [
          { id: 'cut', text: 'Ausschneiden', enabled: false, accelerator: '<Primary>x' },
          { id: 'copy', text: 'Kopieren', enabled: true, accelerator: '<Primary>c' },
          { id: 'paste', text: 'Einfügen', enabled: false, accelerator: '<Primary>v' },
          { separator: true },
          { id: 'selectAll', text: 'Alles auswählen', enabled: true, accelerator: '<Primary>a' },
        ],
      },
    ])
    expect(n.callsOf('plugin:menu|popup')).toEqual([{ rid: 7, x: 40, y: 50 }])
    await vi.advanceTimersByTimeAsync(RELEASE_DELAY_MS - 1)
    expect(n.callsOf('plugin:menu|release')).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(n.callsOf('plugin:menu|release')).toEqual([{ rid: 7 }])
  })

  // The chosen item, the field and its selected range; then the field's text, what went to the
  // clipboard, whether the page's bindings heard of a change and, where it is the point, the
  // selection (the test DOM does not place the caret after an edit as a browser does).
  it.each([
    [
      'cut writes the selection to the clipboard and removes it from the field',
      'cut',
      '<input value="hello world">',
      [0, 6],
      { value: 'world', written: [{ text: 'hello ' }], typed: true },
    ],
    [
      'copy writes the selection to the clipboard and leaves the field as it was',
      'copy',
      '<input value="hello world">',
      [0, 5],
      { value: 'hello world', selection: [0, 5], written: [{ text: 'hello' }], typed: false },
    ],
    [
      'paste inserts the clipboard text over the selection',
      'paste',
      '<textarea>a small cat</textarea>',
      [2, 7],
      { value: 'a big cat', written: [], typed: true },
    ],
    [
      'select all selects the whole field',
      'selectAll',
      '<input value="everything">',
      [1, 1],
      { value: 'everything', selection: [0, 10], written: [], typed: false },
    ],
  ])('%s', async (_name, chosen, html, [start, end], after) => {
    const n = nativeMenu(chosen)
    n.on('plugin:clipboard|read_text', 'big')
    const f = field(html)
    const typed = vi.fn()
    f.addEventListener('input', typed)
    f.setSelectionRange(start, end)
    rightClick(f)
    await settle(2)
    expect({
      value: f.value,
      selection: [f.selectionStart, f.selectionEnd],
      written: n.callsOf('plugin:clipboard|write_text'),
      typed: typed.mock.calls.length > 0,
    }).toMatchObject(after)
  })

  it('an unreadable clipboard pastes nothing', async () => {
    const n = nativeMenu('paste')
    n.fail('plugin:clipboard|read_text', 'no clipboard')
    const f = field('<textarea>a small cat</textarea>')
    const typed = vi.fn()
    f.addEventListener('input', typed)
    f.setSelectionRange(0, 1)
    rightClick(f)
    await settle(2)
    expect(f.value).toBe('a small cat')
    expect(typed).not.toHaveBeenCalled()
  })

  it('logs a menu that cannot be shown, and an action that fails', async () => {
    const n = nativeMenu('copy')
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const f = field('<input value="hello">')
    f.setSelectionRange(0, 5)
    n.fail('plugin:clipboard|write_text', 'clipboard gone')
    rightClick(f)
    await settle(2)
    expect(error).toHaveBeenCalledWith('Menu action failed', 'clipboard gone')
    n.fail('plugin:menu|popup', 'the menu could not be shown')
    rightClick(f)
    await settle(2)
    expect(warn).toHaveBeenCalledWith('Failed to show the edit menu', 'the menu could not be shown')
  })
})
