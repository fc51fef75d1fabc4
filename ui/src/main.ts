import { createApp } from 'vue'
import App from './App.vue'
import './style.css'
import * as bridge from './native/bridge'
import * as plugins from './native/plugins'
import { i18n } from './i18n'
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
app.mount('#app')
