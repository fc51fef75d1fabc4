import { traceStamp } from './shell/startupTrace'
import { createApp } from 'vue'
import App from './App.vue'
import './style.css'
import * as bridge from './native/bridge'
import * as plugins from './native/plugins'
import { i18n, loadCatalogue, storedLocale } from './i18n'
import { installConsoleForwarder } from './shell/consoleForwarder'
import { initTheme } from './shell/theme'
import { installModalBump } from './shell/modalBump'
import { installEditMenu } from './shell/editMenu'
import { installBlockedKeys } from './shell/blockedKeys'
import { installDropGuard } from './shell/dropGuard'

// Reachable from test scripts and the developer console.
window.__KESTRUNE__ = Object.freeze({
  invoke: bridge.invoke,
  emit: bridge.emit,
  listen: bridge.listen,
  isNative: bridge.isNative,
  ...plugins,
})

traceStamp('modules evaluated')
installConsoleForwarder()

window.addEventListener('error', (e) => {
  console.error('Uncaught error:', e.error ?? e.message)
})
window.addEventListener('unhandledrejection', (e) => {
  console.error('Unhandled promise rejection:', e.reason)
})

initTheme().catch((e) => console.error('Failed to apply the theme:', e))

installModalBump(document)
installEditMenu(document)
installBlockedKeys(document)
installDropGuard(document)

const app = createApp(App)
app.use(i18n)
app.config.errorHandler = (err, _instance, info) => {
  console.error(`Error in ${info}:`, err)
}
function mount(): void {
  app.mount('#app')
  traceStamp('app mounted')
}
// The stored language's texts are fetched first, so that the title bar can switch to them
// before the first paint; English needs nothing.
const locale = storedLocale()
if (locale === 'en') mount()
else void loadCatalogue(locale).finally(mount)
