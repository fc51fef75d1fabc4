// A link dragged in from elsewhere and let go where nothing takes it would replace the whole
// page with that address. Where no handler of ours took the drag and no text field is under
// the pointer, the drag is refused; the page's own drop areas and text fields work as before.
import { editableTarget } from './editable'

export function installDropGuard(doc: Document = document): void {
  doc.addEventListener('dragover', (e) => {
    if (e.defaultPrevented || editableTarget(e.target)) return
    e.preventDefault()
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'none'
  })
  doc.addEventListener('drop', (e) => {
    if (!e.defaultPrevented && !editableTarget(e.target)) e.preventDefault()
  })
}
