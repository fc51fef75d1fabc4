import { createApp } from 'vue'
import App from './App.vue'
import './style.css'
import * as bridge from './native/bridge'
import * as plugins from './native/plugins'

// Reachable from test scripts and the developer console.
window.__KESTRUNE__ = Object.freeze({
  invoke: bridge.invoke,
  emit: bridge.emit,
  listen: bridge.listen,
  isNative: bridge.isNative,
  ...plugins,
})

createApp(App).mount('#app')
