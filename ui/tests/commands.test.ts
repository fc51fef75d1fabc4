// The page's side of its contract with the program, checked against the native sources: the
// command table, the argument keys each handler reads, and the service's reply codes.
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { describe, expect, it } from 'vitest'
import { native, ReplyCode } from '../src/native/commands'
import { fakeNative } from './support/native'

const top = path.join(__dirname, '../..')
const commandsCpp = readFileSync(path.join(top, 'src/commands.cpp'), 'utf8')

// The handler list: `sync("name", …)` and `async("name", …)` entries, the name perhaps on its own line.
const ENTRY = /\b(?:sync|async)\(\s*"([a-z_]+)",/g

function nativeTable(source: string): string[] {
  return [...source.matchAll(ENTRY)].map((m) => m[1]).sort()
}

// The keys each handler reads through `a.<kind>("key")`.
function nativeKeys(source: string): Map<string, string[]> {
  const out = new Map<string, string[]>()
  const starts = [...source.matchAll(ENTRY)]
  starts.forEach((m, i) => {
    const body = source.slice(m.index, starts[i + 1]?.index ?? source.length)
    out.set(m[1], [...body.matchAll(/\ba\.\w+\("(\w+)"\)/g)].map((k) => k[1]).sort())
  })
  return out
}

const ticket = { subject: 's', message: 'm', contactEmail: 'e@x', language: 'en', attachLog: true }

// Every wrapper, called once with sample arguments.
const calls: Array<[string, () => Promise<unknown>]> = [
  ['grantPermission', () => native.grantPermission('ffmpeg/bin/ffmpeg')],
  ['openDir', () => native.openDir('/w')],
  ['downloadFile', () => native.downloadFile('https://x/a.zip', '/w/a.zip')],
  ['getUid', () => native.getUid()],
  ['unzipFile', () => native.unzipFile('/w/a.zip', '/w')],
  ['getServerUrl', () => native.getServerUrl()],
  ['probeVideo', () => native.probeVideo('/w/a.mp4', 'a.mp4')],
  ['readDirectory', () => native.readDirectory('/w')],
  ['checkFileExists', () => native.checkFileExists('/w/a.mp4')],
  ['checkAppUpdate', () => native.checkAppUpdate()],
  ['checkLibsUpdate', () => native.checkLibsUpdate()],
  ['installAndRelaunchUpdate', () => native.installAndRelaunchUpdate()],
  ['detectEncoders', () => native.detectEncoders()],
  ['writeFrontendLogs', () => native.writeFrontendLogs([{ level: 'info', message: 'm' }])],
  ['ffmpegBatchToken', () => native.ffmpegBatchToken()],
  ['executeFfmpeg', () => native.executeFfmpeg({ outputPath: '/w/o.mp4' }, 'j1', 3)],
  ['stopFfmpeg', () => native.stopFfmpeg()],
  ['supportSummary', () => native.supportSummary()],
  ['supportTickets', () => native.supportTickets(1)],
  ['supportTicketDetail', () => native.supportTicketDetail('7')],
  ['supportCreateTicket', () => native.supportCreateTicket(ticket)],
  ['supportReply', () => native.supportReply('7', 'thanks')],
  ['supportCloseTicket', () => native.supportCloseTicket('7')],
]

async function sent(): Promise<Map<string, Record<string, unknown>>> {
  const n = fakeNative({ strict: false })
  for (const [, call] of calls) await call()
  return new Map(n.calls.map(([cmd, args]) => [cmd, args]))
}

describe('native commands', () => {
  it('cover the native command table, one wrapper each', async () => {
    const table = nativeTable(commandsCpp)
    expect(table.length).toBeGreaterThan(0)
    expect(Object.keys(native).sort()).toEqual(calls.map(([name]) => name).sort())
    const names = [...(await sent()).keys()]
    expect(names.length).toBe(calls.length)
    expect(names.sort()).toEqual(table)
  })

  it('send exactly the keys the native handler reads', async () => {
    const keys = nativeKeys(commandsCpp)
    for (const [cmd, args] of await sent()) {
      const read = keys.get(cmd)
      expect(read, cmd).toBeDefined()
      expect(Object.keys(args).sort(), cmd).toEqual(read)
    }
  })

  it('pass the answer and the error text through', async () => {
    const n = fakeNative()
    n.on('probe_video', (a) => ({ name: a.fileName, path: a.filePath, corrupted: false, error_message: '' }))
    await expect(native.probeVideo('/w/a.mp4', 'a.mp4')).resolves.toEqual({
      name: 'a.mp4',
      path: '/w/a.mp4',
      corrupted: false,
      error_message: '',
    })
    n.fail('read_directory', 'cannot read /w: Permission denied')
    await expect(native.readDirectory('/w')).rejects.toBe('cannot read /w: Permission denied')
  })
})

describe('reply codes', () => {
  it('are the ones the C++ side names', () => {
    const header = readFileSync(path.join(top, 'common/reply_codes.hpp'), 'utf8')
    const ns = /namespace kestrune::reply_code \{([\s\S]*?)\}/.exec(header)
    expect(ns, 'namespace kestrune::reply_code').not.toBeNull()
    const cpp = Object.fromEntries(
      [...ns![1].matchAll(/inline constexpr int k(\w+) = (\d+);/g)].map((m) => [m[1], Number(m[2])]),
    )
    expect(Object.keys(cpp).length).toBeGreaterThan(0)
    expect(cpp).toEqual({ ...ReplyCode })
  })

  it('are distinct', () => {
    const values = Object.values(ReplyCode)
    expect(new Set(values).size).toBe(values.length)
  })
})
