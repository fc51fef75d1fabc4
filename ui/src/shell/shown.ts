// Whether the first frame is on screen. What that frame cannot show — closed dialogs, the
// entries of closed menus — is built only then, so that building it does not hold up the
// window: it becomes true a frame after the page asked to be shown, or after
// LATE_BUILD_MS at the latest (a window that stays hidden paints no frames).
import { ref } from 'vue'

export const LATE_BUILD_MS = 300

export const firstFrameShown = ref(false)

export function afterFirstFrame(): void {
  if (firstFrameShown.value) return
  const done = () => {
    firstFrameShown.value = true
  }
  const timer = setTimeout(done, LATE_BUILD_MS)
  requestAnimationFrame(() =>
    setTimeout(() => {
      clearTimeout(timer)
      done()
    }),
  )
}
