import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { LogForwarder, messageOf, truncateMessage, type ForwardedRecord } from '../src/shell/consoleForwarder'

// A send that stays open until the test settles it.
function controlledSend() {
  const batches: ForwardedRecord[][] = []
  const settle: Array<{ ok: () => void; fail: (e: unknown) => void }> = []
  const send = vi.fn(
    (records: ForwardedRecord[]) =>
      new Promise<unknown>((ok, fail) => {
        batches.push(records)
        settle.push({ ok: () => ok(null), fail })
      }),
  )
  return { send, batches, settle }
}

describe('message text', () => {
  it.each([
    ['strings and numbers joined by spaces', ['a', 1, true], 'a 1 true'],
    ['undefined and null', [undefined, null], 'undefined null'],
    [
      'named and anonymous functions',
      [function named() {}, (() => () => {})()],
      '[function named] [function anonymous]',
    ],
    ['big integers, alone and inside objects', [12n, { n: 5n }], '12 {"n":"5"}'],
    ['plain objects as JSON', [{ a: [1, 'x'] }], '{"a":[1,"x"]}'],
    ['a symbol by its text form', [Symbol('s')], 'Symbol(s)'],
  ])('%s', (_name, args, text) => {
    expect(messageOf(args as unknown[])).toBe(text)
  })

  it('writes a cycle as [circular] but a shared object in full', () => {
    const loop: Record<string, unknown> = { name: 'loop' }
    loop.self = loop
    const shared = { v: 1 }
    expect(messageOf([loop])).toBe('{"name":"loop","self":"[circular]"}')
    expect(messageOf([{ a: shared, b: shared }])).toBe('{"a":{"v":1},"b":{"v":1}}')
  })

  it('gives an error its stack, or its name and message without one', () => {
    const e = new TypeError('bad thing')
    e.stack = 'TypeError: bad thing\n    at f (a.js:1:2)'
    expect(messageOf([e])).toBe('TypeError: bad thing\n    at f (a.js:1:2)')
    // A stack of frames alone (WebKit's form) gets the error's text in front.
    e.stack = 'f@kestrune://app/a.js:1:2'
    expect(messageOf([e])).toBe('TypeError: bad thing\nf@kestrune://app/a.js:1:2')
    const bare = new RangeError('too far')
    bare.stack = ''
    expect(messageOf(['failed:', bare])).toBe('failed: RangeError: too far')
  })

  it('falls back to the plain form, then to [unserializable]', () => {
    const throwsInJson = {
      toJSON() {
        throw new Error('no')
      },
      toString: () => 'plain form',
    }
    const throwsEverywhere = {
      toJSON() {
        throw new Error('no')
      },
      toString() {
        throw new Error('no')
      },
    }
    expect(messageOf([throwsInJson])).toBe('plain form')
    expect(messageOf([throwsEverywhere])).toBe('[unserializable]')
  })

  it('cuts long messages to 4000 code units without splitting a surrogate pair', () => {
    expect(truncateMessage('x'.repeat(4000))).toBe('x'.repeat(4000))
    expect(truncateMessage('x'.repeat(5000))).toBe('x'.repeat(4000) + ' …[truncated]')
    // Units 3999 and 4000 (1-based) are one emoji: both go.
    const split = 'x'.repeat(3999) + '😀' + 'y'.repeat(100)
    expect(truncateMessage(split)).toBe('x'.repeat(3999) + ' …[truncated]')
  })
})

describe('batching', () => {
  beforeEach(() => vi.useFakeTimers())

  it('sends after 3000 ms, with the console levels mapped, and keeps debug out', async () => {
    const { send, batches, settle } = controlledSend()
    const f = new LogForwarder(send, vi.fn())
    f.record('info', ['plain'])
    f.record('debug', ['quiet'])
    f.record('warn', ['careful', 2])
    f.record('error', ['broken'])
    vi.advanceTimersByTime(2999)
    expect(send).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(batches).toEqual([
      [
        { level: 'info', message: 'plain' },
        { level: 'warn', message: 'careful 2' },
        { level: 'error', message: 'broken' },
      ],
    ])
    settle[0].ok()
  })

  it('sends at once when 50 records wait', () => {
    const { send, batches } = controlledSend()
    const f = new LogForwarder(send, vi.fn())
    for (let i = 0; i < 49; i++) f.record('info', [i])
    expect(send).not.toHaveBeenCalled()
    f.record('info', [49])
    expect(batches[0]).toHaveLength(50)
    expect(batches[0][49]).toEqual({ level: 'info', message: '49' })
  })

  it('keeps one send at a time, drops the oldest beyond 500 and says so first in the next send', async () => {
    const { send, batches, settle } = controlledSend()
    const f = new LogForwarder(send, vi.fn())
    for (let i = 0; i < 50; i++) f.record('info', ['first', i])
    expect(send).toHaveBeenCalledTimes(1)
    // While that send is open, 620 more lines arrive: 120 of them cannot be kept.
    for (let i = 0; i < 620; i++) f.record('info', ['line', i])
    expect(send).toHaveBeenCalledTimes(1)
    settle[0].ok()
    await vi.advanceTimersByTimeAsync(0)
    // Nothing starts on its own once the send is over; the next trigger does.
    expect(send).toHaveBeenCalledTimes(1)
    f.flush()
    const next = batches[1]
    expect(next).toHaveLength(501)
    expect(next[0]).toEqual({ level: 'warn', message: '[logger] dropped 120 log records due to buffer overflow' })
    expect(next[1].message).toBe('line 120')
    expect(next[500].message).toBe('line 619')
    settle[1].ok()
    await vi.advanceTimersByTimeAsync(0)
    // The count starts again after it has been reported.
    f.record('info', ['after'])
    f.flush()
    expect(batches[2]).toEqual([{ level: 'info', message: 'after' }])
  })

  it('disables itself after a failed send and reports that to the console only', async () => {
    const { send, settle } = controlledSend()
    const warn = vi.fn()
    const f = new LogForwarder(send, warn)
    f.record('error', ['lost'])
    f.flush()
    settle[0].fail('write_frontend_logs task failed: boom')
    await vi.advanceTimersByTimeAsync(0)
    expect(warn).toHaveBeenCalledWith('[logger] log forwarding disabled:', 'write_frontend_logs task failed: boom')
    for (let i = 0; i < 60; i++) f.record('info', ['later', i])
    f.flush()
    await vi.advanceTimersByTimeAsync(5000)
    expect(send).toHaveBeenCalledTimes(1)
  })

  it('does nothing on a flush with an empty buffer', () => {
    const { send } = controlledSend()
    new LogForwarder(send, vi.fn()).flush()
    expect(send).not.toHaveBeenCalled()
  })
})

describe('installation', () => {
  afterEach(() => {
    vi.resetModules()
  })

  it('leaves the console alone in a plain browser', async () => {
    const before = console.log
    const { installConsoleForwarder } = await import('../src/shell/consoleForwarder')
    expect(installConsoleForwarder()).toBeNull()
    expect(console.log).toBe(before)
  })

  it('in the window, still writes to the console and forwards through write_frontend_logs, flushing when hidden', async () => {
    const { fakeNative } = await import('./support/native')
    const n = fakeNative()
    const saved = {
      log: console.log,
      info: console.info,
      warn: console.warn,
      error: console.error,
      debug: console.debug,
    }
    const seen: unknown[][] = []
    for (const m of Object.keys(saved) as Array<keyof typeof saved>)
      console[m] = (...a: unknown[]) => void seen.push([m, ...a])
    try {
      const { installConsoleForwarder } = await import('../src/shell/consoleForwarder')
      expect(installConsoleForwarder()).not.toBeNull()
      console.log('hello', { a: 1 })
      console.debug('only here')
      console.info('info line')
      expect(seen).toEqual([
        ['log', 'hello', { a: 1 }],
        ['debug', 'only here'],
        ['info', 'info line'],
      ])
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true })
      document.dispatchEvent(new Event('visibilitychange'))
      expect(n.callsOf('write_frontend_logs')).toEqual([
        {
          records: [
            { level: 'info', message: 'hello {"a":1}' },
            { level: 'info', message: 'info line' },
          ],
        },
      ])
    } finally {
      Object.assign(console, saved)
      Reflect.deleteProperty(document, 'visibilityState')
    }
  })
})

describe('the last lines before the page goes', () => {
  afterEach(() => {
    vi.resetModules()
  })

  // A forwarder installed on a fake native side whose first log send stays open until released.
  async function installed() {
    const native = await import('./support/native')
    const n = native.fakeNative()
    let release!: () => void
    let sends = 0
    n.on('write_frontend_logs', () => (++sends === 1 ? new Promise((r) => (release = () => r(null))) : null))
    const saved = {
      log: console.log,
      info: console.info,
      warn: console.warn,
      error: console.error,
      debug: console.debug,
    }
    for (const m of Object.keys(saved) as Array<keyof typeof saved>) console[m] = () => {}
    const { installConsoleForwarder } = await import('../src/shell/consoleForwarder')
    const { confirmExit } = await import('../src/shell/exit')
    const updates = await import('../src/updates/check')
    installConsoleForwarder()
    const restore = () => Object.assign(console, saved)
    const order = () => n.names().filter((c) => c !== 'stop_ffmpeg' && c !== 'check_libs_update')
    const sent = () =>
      n.callsOf('write_frontend_logs').flatMap((a) => (a.records as ForwardedRecord[]).map((r) => r.message))
    return { n, native, release: () => release(), restore, order, sent, confirmExit, updates }
  }

  // Fresh modules for each case: importing the page's catalogues again takes a while.
  const SLOW = 20_000

  it(
    'Yes to the exit question sends what is buffered, after the send under way, before the process exits',
    async () => {
      const { n, native, release, restore, order, sent, confirmExit } = await installed()
      try {
        n.on('plugin:dialog|message', true)
        for (let i = 0; i < 50; i++) console.log(`line ${i}`) // the 50th starts a send that stays open
        console.error('last words')
        const exiting = confirmExit()
        await native.until(() => n.callsOf('stop_ffmpeg').length === 1, 'stop_ffmpeg')
        await native.settle()
        expect(n.callsOf('plugin:process|exit')).toEqual([])
        release()
        await exiting
        expect(order()).toEqual(['write_frontend_logs', 'write_frontend_logs'])
        expect(n.names(true).at(-1)).toBe('plugin:process|exit')
        expect(sent().at(-1)).toBe('last words')
      } finally {
        restore()
      }
    },
    SLOW,
  )

  it(
    'an accepted install sends the lines logged so far before the program restarts',
    async () => {
      const { n, native, restore, order, sent, updates } = await installed()
      try {
        n.on('write_frontend_logs', () => null)
        n.on('plugin:os|info', () => ({ platform: 'windows', type: 'Windows_NT' }))
        n.on('check_app_update', () => ({
          should_update: true,
          version: '1.3.0',
          date: '2026-01-02',
          body: 'notes',
          force_update: false,
        }))
        n.on('install_and_relaunch_update', () => null)
        const { runUpdateCheck, answerUpdate, updateState } = updates
        const check = runUpdateCheck({ force: true })
        await native.until(() => updateState.pendingUpdateInfo !== null, 'the update question')
        answerUpdate(true)
        await check
        expect(order()).toEqual(['check_app_update', 'write_frontend_logs', 'install_and_relaunch_update'])
        expect(sent()).toContain('Installing update 1.3.0, 2026-01-02, notes')
      } finally {
        restore()
      }
    },
    SLOW,
  )
})
