// Start-up stamps for the native start-up trace: only when the native side turned it on, the
// page posts each stamp's name to the bridge's trace address, which answers only then.
import { nativeConfig } from '../native/bridge'

export function traceStamp(name: string): void {
  if (nativeConfig().startupTrace !== true) return
  void fetch('kestrune://app/__bridge/trace', { method: 'POST', body: name }).catch(() => undefined)
}

// The bundle's first module: its stamp marks the moment the page's script starts running.
traceStamp('script started')
