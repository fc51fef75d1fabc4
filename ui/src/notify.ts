// Toasts: the notice goes through native and comes back to the notice area of every window.
import { Event, sendEvent } from './native/commands'

export type ToastType = 'success' | 'error' | 'warning' | 'info'

export const notify = (type: ToastType, message: string, timeout: number) =>
  sendEvent(Event.Notify, { type, message, timeout })
