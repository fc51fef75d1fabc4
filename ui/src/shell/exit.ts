// Leaving the program: asked first, and only after every running job has been stopped.
import { native } from '../native/commands'
import { dialog, process } from '../native/plugins'
import { i18n } from '../i18n'
import { flushLogs } from './consoleForwarder'

let asking = false

export async function confirmExit(): Promise<void> {
  // One question at a time, however often the window is asked to close meanwhile.
  if (asking) return
  asking = true
  let yes: boolean
  try {
    yes = await dialog.ask(i18n.global.t('exitConfirm'), { title: i18n.global.t('confirm') })
  } finally {
    asking = false
  }
  if (!yes) return
  try {
    await native.stopFfmpeg()
  } catch (e) {
    console.error('stop_ffmpeg failed before exit:', e)
  }
  await flushLogs()
  await process.exit(0)
}
