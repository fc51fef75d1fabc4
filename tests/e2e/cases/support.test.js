import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { rm } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { answerDialog, binary, busRoundTrip, run, startApp, updateChecked, waitFor, waitForPage } from '../lib/harness.js'
import { checkedStartEnv, serviceBinary, startService } from '../lib/service.js'

const invokeBinary = path.join(path.dirname(binary), 'kestrune-invoke')
const REPLACED = 'This machine session is now used by another copy of the application. Restart the application to sign in again.'

// The support screen as the user sees it, read in one go.
function screen(app) {
  return app.browser.execute(() => {
    const all = (sel, root = document) => [...root.querySelectorAll(sel)]
    const text = (el) => (el ? el.textContent.trim().replace(/\s+/g, ' ') : null)
    const dialog = document.querySelector('[data-test=support-close]')?.closest('dialog')
    return {
      open: Boolean(dialog?.open),
      tab: all('[data-test^=tab-]').find((t) => t.classList.contains('tab-active'))?.dataset.test ?? null,
      badge: text(document.querySelector('[data-testid=support-badge]')),
      tabBadge: text(document.querySelector('[data-test=tab-badge]')),
      rows: all('[data-test=ticket-row]').map((r) => text(r.querySelector('[data-test=ticket-status]')) + ' | ' +
        text(r.querySelector('.font-mono')) + ' | ' + text(r.querySelector('.truncate'))),
      title: text(document.querySelector('[data-test=ticket-title]')),
      status: text(document.querySelector('[data-test=ticket-title]')?.parentElement.querySelector('[data-test=ticket-status]')),
      closable: Boolean(document.querySelector('[data-test=ticket-close]')),
      loading: Boolean(document.querySelector('[data-test=thread-loading]')),
      bubbles: all('[data-test=ticket-message-bubble]').map((b) => ({
        side: b.classList.contains('chat-end') ? 'right' : 'left',
        who: text(b.querySelector('[data-test=bubble-head]')).split(' · ')[0],
        text: b.querySelector('[data-test=bubble-text]').textContent,
      })),
      toasts: all('[data-testid=toast]').map((t) => `${t.dataset.type}: ${text(t.querySelector('[data-testid=toast-message]'))}`),
    }
  })
}

async function until(app, check, what) {
  return waitFor(async () => {
    const s = await screen(app)
    return check(s) ? s : false
  }, { what })
}

// The driver's Return key: a plain line feed in typed text is dropped.
const ENTER = '\uE007'

const sql = (db, query) => JSON.parse(execFileSync('sqlite3', ['-json', db, query]).toString() || '[]')

describe('the support screen against the maker\'s service', () => {
  let service
  let app
  let dataHome
  let ticketId
  let listed
  // The start-up checks run for real: with nothing offered, the update check ends quietly
  // and the title bar then loads the support summary.
  const startChecked = async (reuse) => {
    const a = await startApp({ env: checkedStartEnv(service.url), dataHome: reuse })
    await waitForPage(a)
    await waitFor(() => updateChecked(a), { what: 'the start-up update check' })
    return a
  }
  const click = (sel) => app.browser.$(sel).click()

  before(async () => {
    service = await startService()
    app = await startChecked()
    dataHome = app.dataHome
  })
  after(async () => {
    if (app) await app.stop()
    if (dataHome) await rm(dataHome, { recursive: true, force: true })
    if (service) {
      await service.stop()
      await rm(service.root, { recursive: true, force: true })
    }
  })

  it('sends a new ticket with the contact e-mail and the log tail', async () => {
    await click('[data-testid=support]')
    let s = await until(app, (x) => x.open, 'the support dialog')
    assert.equal(s.tab, 'tab-new', 'nothing answered yet: opens on a new ticket')
    assert.equal(s.badge, null)

    await app.browser.$('[data-test=ticket-subject]').setValue('Export stops at half')
    assert.equal(await app.browser.$('[data-test=ticket-submit]').isEnabled(), false, 'no message yet')
    await app.browser.$('[data-test=ticket-message]').setValue(`I pressed Start.${ENTER}It stopped at 50%.`)
    await app.browser.$('[data-test=ticket-email]').setValue('user@example.com')
    assert.equal(await app.browser.$('[data-test=ticket-attach]').isSelected(), true)
    await click('[data-test=ticket-submit]')

    s = await until(app, (x) => x.title !== null && !x.loading, 'the new ticket\'s thread')
    assert.ok(s.toasts.includes('success: Ticket submitted. We will reply as soon as possible.'), JSON.stringify(s.toasts))
    assert.deepEqual([s.title, s.status, s.closable], ['Export stops at half', 'Open', true])
    assert.deepEqual(s.bubbles, [{ side: 'right', who: 'You', text: 'I pressed Start.\nIt stopped at 50%.' }])

    const [row] = sql(service.db, 'SELECT * FROM support_tickets')
    ticketId = row.id
    assert.deepEqual(
      [row.status, row.subject, row.contact_email, row.language, row.os, row.category, row.client_app],
      ['open', 'Export stops at half', 'user@example.com', 'en', 'linux-x64', 'other', 'Kestrune'])
    // The tail is the end of the program's own log as it was when the ticket went out.
    const log = await app.log()
    assert.ok(row.message_tail.length > 0, 'a log tail is attached')
    assert.ok(log.includes(row.message_tail), 'the tail is a piece of the current log')
    assert.match(row.message_tail, /Machine session established/)
    assert.equal((await app.page(() => localStorage.getItem('supportContactEmail'))).value, 'user@example.com')

    await click('[data-test=tab-list]')
    s = await until(app, (x) => x.rows.length > 0, 'the ticket list')
    assert.deepEqual(s.rows, [`Open | #${row.ticket_no} | Export stops at half`])
    // The form was emptied, the e-mail stays for the next ticket.
    await click('[data-test=tab-new]')
    assert.equal(await app.browser.$('[data-test=ticket-subject]').getValue(), '')
    assert.equal(await app.browser.$('[data-test=ticket-email]').getValue(), 'user@example.com')
    await click('[data-test=support-close]')
    await until(app, (x) => !x.open, 'the dialog to close')
  })

  it('shows the staff answer, takes a reply and closes the ticket', async () => {
    assert.ok(ticketId, 'the first case made a ticket')
    const staff = await run(serviceBinary, ['--db', service.db, '--reply-ticket', ticketId, 'Please try again\nwith the new version'])
    assert.equal(staff.code, 0, staff.err)

    // The next start loads the summary after its update check.
    await app.stop({ keep: true })
    app = await startChecked(dataHome)
    let s = await until(app, (x) => x.badge === '1', 'the answered-ticket badge')
    await click('[data-testid=support]')
    s = await until(app, (x) => x.open && x.rows.length > 0, 'the ticket list')
    assert.equal(s.tab, 'tab-list', 'an answered ticket opens the list')
    assert.equal(s.tabBadge, '1')
    assert.match(s.rows[0], /^Replied \| #\d+ \| Export stops at half$/)
    listed = s.rows

    await click('[data-test=ticket-row]')
    s = await until(app, (x) => x.title !== null && !x.loading && x.bubbles.length === 2, 'the thread')
    assert.equal(s.status, 'Replied')
    assert.deepEqual(s.bubbles, [
      { side: 'right', who: 'You', text: 'I pressed Start.\nIt stopped at 50%.' },
      { side: 'left', who: 'Support Team', text: 'Please try again\nwith the new version' },
    ])

    await app.browser.$('[data-test=reply-text]').setValue(`Still${ENTER}stops.`)
    await click('[data-test=reply-send]')
    s = await until(app, (x) => x.bubbles.length === 3 && !x.loading, 'the reply in the thread')
    assert.deepEqual(s.bubbles[2], { side: 'right', who: 'You', text: 'Still\nstops.' })
    assert.equal(s.status, 'In Progress')
    assert.equal(await app.browser.$('[data-test=reply-text]').getValue(), '')
    // The reply told the title bar: nothing is waiting for the user any more.
    await until(app, (x) => x.badge === null && x.tabBadge === null, 'the badge to go')
    assert.deepEqual(sql(service.db, `SELECT role, content FROM support_messages WHERE ticket_id = '${ticketId}' ORDER BY id`)
      .map((m) => m.role), ['customer', 'staff', 'customer'])

    // Cancel sends nothing; OK closes. Once the question is gone and the page has had the
    // answer, a close under way would show as the disabled button.
    await click('[data-test=ticket-close]')
    await answerDialog('Close Ticket', 'Escape')
    await busRoundTrip(app)
    assert.equal(await app.browser.execute(() => document.querySelector('[data-test=ticket-close]')?.disabled), false)
    assert.equal(sql(service.db, 'SELECT status FROM support_tickets')[0].status, 'pending')
    assert.equal((await screen(app)).closable, true)

    await click('[data-test=ticket-close]')
    await answerDialog('Close Ticket', 'alt+o')
    s = await until(app, (x) => x.status === 'Closed' && !x.loading, 'the closed status')
    assert.equal(s.closable, false)
    assert.equal(sql(service.db, 'SELECT status FROM support_tickets')[0].status, 'closed')
  })

  it('answers the replaced session after another copy signs in', async () => {
    assert.ok(app, 'the program runs')
    const other = await run(invokeBinary, ['support_summary'], { env: app.env })
    assert.equal(other.code, 0, other.err)
    const answer = JSON.parse(other.out.trim().split('\n').at(-1))
    assert.equal(answer.ok?.code, 20000, other.out)
    assert.equal(answer.ok.data.total, 1, 'the same installation\'s ticket')

    await click('[data-test=ticket-back]')
    const s = await until(app, (x) => x.toasts.includes(`error: ${REPLACED}`), 'the replaced-session toast')
    // The list keeps what it showed before the failed load.
    assert.deepEqual(s.rows, listed)
    assert.equal(s.tab, 'tab-list')
    await waitFor(async () => (await app.log()).includes('Machine session was replaced by another application instance'),
      { what: 'the replaced session in the log' })
  })
})
