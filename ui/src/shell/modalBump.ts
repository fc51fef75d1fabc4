// A press on the dimmed area of a modal that does not close that way makes its box bump,
// so the user sees that the dialog still wants an answer.
const BUMP_CLASS = 'modal-bump'

function reducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches
}

export function installModalBump(doc: Document = document): void {
  doc.addEventListener('pointerdown', (e) => {
    const modal = e.target
    if (!(modal instanceof HTMLElement) || !modal.classList.contains('modal')) return
    const open = modal instanceof HTMLDialogElement ? modal.open : modal.classList.contains('modal-open')
    if (!open || reducedMotion()) return
    const box = modal.querySelector<HTMLElement>('.modal-box')
    if (!box) return
    // Restart a bump still running, so every press shows.
    box.classList.remove(BUMP_CLASS)
    void box.offsetWidth
    box.classList.add(BUMP_CLASS)
    box.addEventListener('animationend', () => box.classList.remove(BUMP_CLASS), { once: true })
  })
}
