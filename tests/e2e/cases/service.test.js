import assert from 'node:assert/strict'
import { rm } from 'node:fs/promises'
import { after, before, describe, it } from 'node:test'
import { run, startApp, waitFor, waitForPage } from '../lib/harness.js'
import { serviceBinary, startService } from '../lib/service.js'

describe('the maker\'s service from the running program', () => {
  let service
  let app
  before(async () => {
    service = await startService()
    app = await startApp({ env: { SERVER_URL: service.url + '/' } })
    await waitForPage(app)
  })
  after(async () => {
    if (app) await app.stop()
    if (service) {
      await service.stop()
      await rm(service.root, { recursive: true, force: true })
    }
  })

  it('signs in at start and answers its base address', async () => {
    const log = await waitFor(async () => {
      const text = await app.log()
      return text.includes('Machine session established') && text
    }, { what: 'the start-up sign-in' })
    assert.doesNotMatch(log, /Startup login failed/)
    assert.deepEqual(await app.invoke('get_server_url'), { ok: true, value: service.url })
  })

  it('opens a ticket, sees the staff answer and closes it', async () => {
    const created = await app.invoke('support_create_ticket', {
      subject: ' Export stops ', message: 'At 50%', contactEmail: '', language: 'en', attachLog: true,
    })
    assert.equal(created.ok, true, created.reason)
    assert.equal(created.value.code, 20000)
    const id = created.value.data.ticketId

    const staff = await run(serviceBinary, ['--db', service.db, '--reply-ticket', id, 'Please try again'])
    assert.equal(staff.code, 0, staff.err)
    const summary = await app.invoke('support_summary')
    assert.equal(summary.value.data.byStatus.replied, 1)

    const list = await app.invoke('support_tickets', { page: 1 })
    assert.deepEqual(list.value.data.items.map((t) => [t.id, t.status, t.subject]), [[id, 'replied', 'Export stops']])
    const detail = await app.invoke('support_ticket_detail', { ticketId: id })
    assert.deepEqual(detail.value.data.messages.map((m) => [m.role, m.content]),
      [['customer', 'At 50%'], ['staff', 'Please try again']])

    assert.equal((await app.invoke('support_close_ticket', { ticketId: id })).value.code, 20000)
    const closed = await app.invoke('support_ticket_detail', { ticketId: id })
    assert.equal(closed.value.data.ticket.status, 'closed')
    assert.deepEqual(await app.invoke('support_reply', { ticketId: 'no/such', message: 'x' }),
      { ok: false, reason: 'Invalid ticket id' })
  })
})
