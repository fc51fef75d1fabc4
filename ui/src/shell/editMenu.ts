// The page's own native edit menu in place of the web view's context menu.
import { menu, type MenuItem } from '../native/plugins'
import { clipboard } from '../native/plugins'
import { i18n } from '../i18n'
import { editableTarget, isTextField, type EditableTarget } from './editable'

export const RELEASE_DELAY_MS = 1000

export type MenuEntry =
  | {
      kind: 'item'
      id: string
      text: string
      enabled: boolean
      accelerator: string
      visible: boolean
      run: () => Promise<void> | void
    }
  | { kind: 'separator' }

// Where the menu was asked for: the field (if any), its selected range, the selected text.
export interface EditContext {
  target: EditableTarget | null
  text: string
  range: { start: number; end: number } | Range | null
}

export function editContext(node: EventTarget | null, doc: Document = document): EditContext {
  const target = editableTarget(node)
  const selection = doc.getSelection()
  if (target && isTextField(target)) {
    const start = target.selectionStart
    const end = target.selectionEnd
    if (start !== null && end !== null) {
      const text = start < end ? target.value.slice(start, end) : ''
      if (text !== '') return { target, text, range: { start, end } }
      return { target, text: selection?.toString() ?? '', range: { start, end } }
    }
    return { target, text: selection?.toString() ?? '', range: null }
  }
  const range = selection && selection.rangeCount > 0 ? selection.getRangeAt(0).cloneRange() : null
  return { target, text: selection?.toString() ?? '', range }
}

function writable(target: EditableTarget): boolean {
  if (isTextField(target)) return !target.readOnly && !target.disabled
  return true
}

const isPassword = (t: EditableTarget | null) => t instanceof HTMLInputElement && t.type === 'password'

// Focus and the selection go back to where they were when the menu was asked for.
function restore(ctx: EditContext): void {
  const t = ctx.target
  if (!t) return
  t.focus()
  if (isTextField(t)) {
    if (ctx.range && !(ctx.range instanceof Range)) {
      try {
        t.setSelectionRange(ctx.range.start, ctx.range.end)
      } catch {
        // number fields have no selection to restore
      }
    }
  } else if (ctx.range instanceof Range) {
    const sel = t.ownerDocument.getSelection()
    sel?.removeAllRanges()
    sel?.addRange(ctx.range)
  }
}

// Replaces the restored selection with `text`, telling the page's bindings about it.
function replaceSelection(ctx: EditContext, text: string): void {
  const t = ctx.target
  if (!t) return
  if (isTextField(t)) {
    const start = t.selectionStart ?? t.value.length
    const end = t.selectionEnd ?? start
    t.setRangeText(text, start, end, 'end')
  } else {
    const sel = t.ownerDocument.getSelection()
    if (!sel || sel.rangeCount === 0) return
    const range = sel.getRangeAt(0)
    range.deleteContents()
    if (text !== '') {
      const node = t.ownerDocument.createTextNode(text)
      range.insertNode(node)
      range.setStartAfter(node)
      range.collapse(true)
      sel.removeAllRanges()
      sel.addRange(range)
    }
  }
  t.dispatchEvent(new Event('input', { bubbles: true }))
}

export function menuEntries(ctx: EditContext): MenuEntry[] {
  const t = ctx.target
  const canWrite = t !== null && writable(t)
  const selected = ctx.text !== ''
  const tr = (key: string) => i18n.global.t(key)
  return [
    {
      kind: 'item',
      id: 'cut',
      text: tr('cut'),
      accelerator: '<Primary>x',
      visible: true,
      enabled: canWrite && selected && !isPassword(t),
      run: async () => {
        restore(ctx)
        await clipboard.writeText(ctx.text)
        replaceSelection(ctx, '')
      },
    },
    {
      kind: 'item',
      id: 'copy',
      text: tr('copy'),
      accelerator: '<Primary>c',
      visible: true,
      enabled: selected && !isPassword(t),
      run: async () => {
        await clipboard.writeText(ctx.text)
      },
    },
    {
      kind: 'item',
      id: 'paste',
      text: tr('paste'),
      accelerator: '<Primary>v',
      visible: true,
      enabled: canWrite,
      run: async () => {
        let text = ''
        try {
          text = (await clipboard.readText()) ?? ''
        } catch {
          // An unreadable clipboard pastes nothing.
        }
        restore(ctx)
        if (text !== '') replaceSelection(ctx, text)
      },
    },
    { kind: 'separator' },
    {
      kind: 'item',
      id: 'selectAll',
      text: tr('selectAll'),
      accelerator: '<Primary>a',
      visible: true,
      enabled: t !== null,
      run: () => {
        if (!t) return
        t.focus()
        if (isTextField(t)) t.select()
        else t.ownerDocument.getSelection()?.selectAllChildren(t)
      },
    },
  ]
}

// Hidden items go, and so do separators at either end or after another separator.
export function compactEntries(entries: MenuEntry[]): MenuEntry[] {
  const out: MenuEntry[] = []
  for (const e of entries) {
    if (e.kind === 'item') {
      if (e.visible) out.push(e)
    } else if (out.length > 0 && out[out.length - 1].kind !== 'separator') {
      out.push(e)
    }
  }
  while (out.length > 0 && out[out.length - 1].kind === 'separator') out.pop()
  return out
}

function nativeItems(entries: MenuEntry[]): MenuItem[] {
  return entries.map((e) =>
    e.kind === 'separator'
      ? { separator: true }
      : { id: e.id, text: e.text, enabled: e.enabled, accelerator: e.accelerator },
  )
}

export async function showEditMenu(e: MouseEvent): Promise<void> {
  const ctx = editContext(e.target)
  if (!ctx.target && ctx.text === '') return
  const entries = compactEntries(menuEntries(ctx))
  if (entries.length === 0) return
  let chosen: string | null
  try {
    const rid = await menu.create(nativeItems(entries))
    try {
      chosen = await menu.popup(rid, e.clientX, e.clientY)
    } finally {
      setTimeout(() => menu.release(rid).catch(() => {}), RELEASE_DELAY_MS)
    }
  } catch (err) {
    console.warn('Failed to show the edit menu', err)
    return
  }
  const entry = entries.find((x) => x.kind === 'item' && x.id === chosen)
  if (!entry || entry.kind !== 'item' || !entry.enabled) return
  try {
    await entry.run()
  } catch (err) {
    console.error('Menu action failed', err)
  }
}

export function installEditMenu(doc: Document = document): void {
  doc.addEventListener('contextmenu', (e) => {
    // Another handler took it (a list with its own menu): leave it alone.
    if (e.defaultPrevented) return
    e.preventDefault()
    void showEditMenu(e)
  })
}
