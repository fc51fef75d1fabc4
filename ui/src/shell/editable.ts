// What counts as a place the user types text into (the edit menu and the blocked keys).

const TEXT_INPUT_TYPES = new Set(['', 'text', 'search', 'url', 'tel', 'email', 'password', 'number'])

export type TextField = HTMLInputElement | HTMLTextAreaElement
export type EditableTarget = TextField | HTMLElement

export function isTextField(el: EditableTarget): el is TextField {
  return el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement
}

function asElement(node: EventTarget | null): Element | null {
  if (node instanceof Element) return node
  if (node instanceof Node) return node.parentElement
  return null
}

// The nearest text field or text area around `node`, else the nearest content-editable
// element, else null.
export function editableTarget(node: EventTarget | null): EditableTarget | null {
  const el = asElement(node)
  if (!el) return null
  const field = el.closest('input, textarea')
  if (field instanceof HTMLTextAreaElement) return field
  if (field instanceof HTMLInputElement) {
    const type = (field.getAttribute('type') ?? '').trim().toLowerCase()
    if (TEXT_INPUT_TYPES.has(type)) return field
  }
  for (let e: Element | null = el; e; e = e.parentElement) {
    const ce = e.getAttribute('contenteditable')
    if (ce === null) continue
    if (ce.toLowerCase() === 'false') return null
    return e as HTMLElement
  }
  return null
}
