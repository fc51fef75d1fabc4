// Toasts: the notice goes through native and comes back to the notice area of every window.
import { emit } from './native/bridge'

export type ToastType = 'success' | 'error' | 'warning' | 'info'

export const notify = (type: ToastType, message: string, timeout: number) => emit('NOTIFY', { type, message, timeout })
