// Everything the page writes to its console also goes to the application log, in batches
// through write_frontend_logs, so heavy logging costs few native calls.
import { isNative } from '../native/bridge'
import { native } from '../native/commands'

export interface ForwardedRecord {
  level: 'info' | 'warn' | 'error' | 'debug'
  message: string
}

export const BUFFER_LIMIT = 500
export const BATCH_SIZE = 50
export const FLUSH_DELAY_MS = 3000
export const MESSAGE_LIMIT = 4000

const RANK = { debug: 10, info: 20, warn: 30, error: 40 } as const
const CONSOLE_LEVELS = { log: 'info', info: 'info', warn: 'warn', error: 'error', debug: 'debug' } as const

function objectText(value: object): string {
  // Only an object already on the way down from the root is a cycle; a shared one is not.
  const ancestors: unknown[] = []
  try {
    const text = JSON.stringify(value, function (this: unknown, _key: string, v: unknown) {
      if (typeof v === 'bigint') return v.toString()
      if (typeof v !== 'object' || v === null) return v
      while (ancestors.length > 0 && ancestors[ancestors.length - 1] !== this) ancestors.pop()
      if (ancestors.includes(v)) return '[circular]'
      ancestors.push(v)
      return v
    })
    if (typeof text === 'string') return text
  } catch {
    // fall through to the plain form
  }
  try {
    return String(value)
  } catch {
    return '[unserializable]'
  }
}

function argText(value: unknown): string {
  if (value instanceof Error) {
    const head = `${value.name}: ${value.message}`
    if (!value.stack) return head
    // WebKit's stack lists only the frames; keep the error's own text in front of them.
    return value.stack.startsWith(head) ? value.stack : `${head}\n${value.stack}`
  }
  if (typeof value === 'string') return value
  if (value === undefined) return 'undefined'
  if (value === null) return 'null'
  if (typeof value === 'function') return `[function ${value.name || 'anonymous'}]`
  if (typeof value === 'bigint') return value.toString()
  if (typeof value === 'object') return objectText(value)
  return String(value)
}

export function messageOf(args: unknown[]): string {
  try {
    return args.map(argText).join(' ')
  } catch {
    return '[log serialization failed]'
  }
}

export function truncateMessage(message: string): string {
  if (message.length <= MESSAGE_LIMIT) return message
  let kept = message.slice(0, MESSAGE_LIMIT)
  const last = kept.charCodeAt(kept.length - 1)
  if (last >= 0xd800 && last <= 0xdbff) kept = kept.slice(0, -1)
  return kept + ' …[truncated]'
}

export class LogForwarder {
  private buffer: ForwardedRecord[] = []
  private dropped = 0
  private timer: ReturnType<typeof setTimeout> | null = null
  private sending: Promise<void> | null = null
  private disabled = false

  constructor(
    private readonly send: (records: ForwardedRecord[]) => Promise<unknown>,
    // The console's own warn, so that a failed send never feeds the forwarder.
    private readonly warn: (...args: unknown[]) => void,
  ) {}

  record(level: ForwardedRecord['level'], args: unknown[]): void {
    if (RANK[level] < RANK.info) return
    if (this.buffer.length >= BUFFER_LIMIT) {
      this.buffer.shift()
      this.dropped++
    }
    this.buffer.push({ level, message: truncateMessage(messageOf(args)) })
    if (this.buffer.length >= BATCH_SIZE) this.flush()
    else if (this.timer === null) this.timer = setTimeout(() => this.flush(), FLUSH_DELAY_MS)
  }

  // Resolves when the send it started has ended (at once when it started none).
  flush(): Promise<void> {
    if (this.timer !== null) {
      clearTimeout(this.timer)
      this.timer = null
    }
    if (this.sending || this.disabled || this.buffer.length === 0) return Promise.resolve()
    const records = this.buffer
    this.buffer = []
    if (this.dropped > 0) {
      records.unshift({
        level: 'warn',
        message: `[logger] dropped ${this.dropped} log records due to buffer overflow`,
      })
      this.dropped = 0
    }
    let sent: Promise<unknown>
    try {
      sent = this.send(records)
    } catch (e) {
      sent = Promise.reject(e)
    }
    const sending = sent
      .then(
        () => {},
        (e) => {
          this.disabled = true
          this.warn('[logger] log forwarding disabled:', e)
        },
      )
      .finally(() => {
        this.sending = null
      })
    this.sending = sending
    return sending
  }

  // Sends everything logged so far, after the send under way: the last lines before the
  // page goes away.
  async drain(): Promise<void> {
    while (this.sending) await this.sending
    await this.flush()
  }
}

let installed: LogForwarder | null = null

// Wraps the console once; in a plain browser the console stays as it is.
export function installConsoleForwarder(): LogForwarder | null {
  if (installed || !isNative()) return installed
  const c = console as unknown as Record<string, (...args: unknown[]) => void>
  const originalWarn = c.warn.bind(console)
  const forwarder = new LogForwarder((records) => native.writeFrontendLogs(records), originalWarn)
  for (const [method, level] of Object.entries(CONSOLE_LEVELS)) {
    const original = c[method].bind(console)
    c[method] = (...args: unknown[]) => {
      original(...args)
      forwarder.record(level, args)
    }
  }
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') forwarder.flush()
  })
  window.addEventListener('pagehide', () => forwarder.flush())
  window.addEventListener('beforeunload', () => forwarder.flush())
  installed = forwarder
  return forwarder
}

// Before the process ends or restarts: waits for the buffer to reach the log, but not for
// longer than `limitMs`, so a stuck native side cannot keep the program from ending.
export async function flushLogs(limitMs = 2000): Promise<void> {
  if (!installed) return
  let timer: ReturnType<typeof setTimeout> | undefined
  const bound = new Promise<void>((r) => (timer = setTimeout(r, limitMs)))
  try {
    await Promise.race([installed.drain(), bound])
  } finally {
    clearTimeout(timer)
  }
}
