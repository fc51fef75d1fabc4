// Browser keys that would reload, print, search, show the source of or leave the page.
import { editableTarget } from './editable'

const WITH_COMMAND = new Set(['r', 'p', 'f', 'g', 'u', 'j'])

export function isBlockedKey(e: KeyboardEvent): boolean {
  const key = e.key
  if (key === 'F5' || key === 'F3' || key === 'BrowserBack' || key === 'BrowserForward') return true
  if ((e.ctrlKey || e.metaKey) && key.length === 1 && WITH_COMMAND.has(key.toLowerCase())) return true
  // In a text field Alt+arrow moves the cursor; elsewhere it would navigate back or forward.
  if (e.altKey && (key === 'ArrowLeft' || key === 'ArrowRight')) return editableTarget(e.target) === null
  return false
}

// The page's own key handlers still see the event; only the browser's action is stopped.
export function installBlockedKeys(doc: Document = document): void {
  doc.addEventListener('keydown', (e) => {
    if (isBlockedKey(e)) e.preventDefault()
  })
}
