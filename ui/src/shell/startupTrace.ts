// Start-up stamps for the native start-up trace: only when the native side turned it on, the
// page posts each stamp's name on the trace channel, which exists only then.
import { nativeConfig } from '../native/bridge'

interface TraceChannel {
  postMessage(name: string): void
}

export function traceStamp(name: string): void {
  if (nativeConfig().startupTrace !== true) return
  const channel = (window as unknown as { webkit?: { messageHandlers?: { kestruneTrace?: TraceChannel } } }).webkit
    ?.messageHandlers?.kestruneTrace
  channel?.postMessage(name)
}

// The bundle's first module: its stamp marks the moment the page's script starts running.
traceStamp('script started')
