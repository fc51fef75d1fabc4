// Opening a folder or a web page in the desktop's default handler. A failure (no file
// manager, no browser) is logged and shown, so a click that opens nothing is explained.
import { errorText } from '../native/bridge'
import { shell } from '../native/plugins'
import { i18n } from '../i18n'
import { notify } from '../notify'

export async function openExternally(target: string): Promise<boolean> {
  try {
    await shell.open(target)
    return true
  } catch (e) {
    console.error(`Failed to open ${target}:`, errorText(e))
    await notify('error', i18n.global.t('openFailed', { target }), 5000).catch((n) =>
      console.error('Failed to show a notice:', n),
    )
    return false
  }
}
