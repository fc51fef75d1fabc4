import { beforeEach, describe, expect, it, vi } from 'vitest'
import { config, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { resetListeners } from '../src/native/bridge'
import { i18n } from '../src/i18n'
import {
  openSupport,
  refreshSupportSummary,
  startSupportSummary,
  supportBadgeText,
  supportState,
  SupportDialog,
} from '../src/support'
import { formatTime, resetSupport } from '../src/support/state'
import { fakeNative, type Handler } from './support/native'

config.global.plugins = [i18n]

const ok = (data: unknown = {}) => ({ code: 20000, message: '', data })

const TICKETS = [
  { id: 'T1', status: 'replied', ticket_no: 'KS-0001', subject: 'Export hangs', updated_at: '1700000000000' },
  { id: 'T2', status: 'archived', ticket_no: 'KS-0002', subject: 'Odd status', updated_at: 'not a date' },
  { id: 'T3', status: 'closed', ticket_no: 'KS-0003', subject: 'Done', updated_at: '2024-05-01T10:00:00Z' },
]

const THREAD = {
  ticket: { id: 'T1', status: 'replied', subject: 'Export hangs' },
  messages: [
    { id: 1, role: 'customer', content: 'It hangs\nat 50%', created_at: '1700000000000' },
    { id: 2, role: 'system', content: 'Ticket assigned', created_at: '1700000001000' },
    { id: 3, role: 'agent', content: '   ', created_at: '1700000002000' },
    { id: 4, role: 'agent', content: 'Please send the log.', created_at: 'garbage' },
  ],
}

function support(overrides: Record<string, Handler> = {}) {
  let confirmAnswer = true
  const answers: Record<string, Handler> = {
    support_summary: () => ok({ byStatus: { replied: 0 } }),
    support_tickets: () => ok({ items: TICKETS }),
    support_ticket_detail: () => ok(THREAD),
    support_create_ticket: () => ok({ ticketId: 'T9' }),
    support_reply: () => ok(),
    support_close_ticket: () => ok(),
    'plugin:dialog|message': () => confirmAnswer,
    ...overrides,
  }
  const n = fakeNative({ answers, strict: true })
  return { ...n, answerConfirm: (v: boolean) => (confirmAnswer = v), toasts: () => n.eventsOf('NOTIFY') }
}

let wrapper: VueWrapper | null = null
const q = (t: string) => wrapper!.find(`[data-test="${t}"]`)
const qa = (t: string) => wrapper!.findAll(`[data-test="${t}"]`)

async function mountDialog(): Promise<VueWrapper> {
  wrapper = mount(SupportDialog, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

// A filled-in new-ticket form, sent.
async function submitTicketForm(): Promise<void> {
  await q('ticket-subject').setValue('S')
  await q('ticket-message').setValue('M')
  await q('ticket-submit').trigger('submit')
  await flushPromises()
}

beforeEach(() => {
  resetListeners()
  resetSupport()
  localStorage.clear()
  i18n.global.locale.value = 'en'
})

describe('answered-ticket summary', () => {
  it.each([
    ['a success sets the replied count', () => ok({ byStatus: { replied: 3, open: 9 } }), 3],
    ['a success without the count means 0', () => ok({}), 0],
    ['another code keeps the last count', () => ({ code: 40901, message: 'replaced', data: {} }), 5],
  ])('%s', async (_, answer, count) => {
    support({ support_summary: answer })
    supportState.answeredCount = 5
    await refreshSupportSummary()
    expect(supportState.answeredCount).toBe(count)
  })

  it('a failing call only warns and keeps the count', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    support({
      support_summary: () => {
        throw 'Failed to call client API'
      },
    })
    supportState.answeredCount = 2
    await refreshSupportSummary()
    expect(supportState.answeredCount).toBe(2)
    expect(warn).toHaveBeenCalledWith('Support summary unavailable:', 'Failed to call client API')
  })

  it('loads at once and then every ten minutes until stopped', async () => {
    vi.useFakeTimers()
    const n = support()
    const stop = startSupportSummary()
    await vi.advanceTimersByTimeAsync(0)
    expect(n.names()).toEqual(['support_summary'])
    await vi.advanceTimersByTimeAsync(599_999)
    expect(n.names()).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(n.names()).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(600_000)
    expect(n.names()).toHaveLength(3)
    stop()
    await vi.advanceTimersByTimeAsync(1_800_000)
    expect(n.names()).toHaveLength(3)
  })

  it.each([
    [0, '0'],
    [99, '99'],
    [100, '99+'],
    [150, '99+'],
  ])('the title bar badge of %i reads %s', (count, text) => {
    expect(supportBadgeText(count)).toBe(text)
  })

  it('the tab badge shows the count itself', async () => {
    support()
    supportState.answeredCount = 150
    await mountDialog()
    expect(q('tab-badge').text()).toBe('150')
    supportState.answeredCount = 0
    await flushPromises()
    expect(q('tab-badge').exists()).toBe(false)
  })
})

describe('opening', () => {
  it('opens on a new ticket with nothing answered, on the list otherwise', async () => {
    const n = support()
    await mountDialog()
    await openSupport()
    await flushPromises()
    expect((wrapper!.find('dialog').element as HTMLDialogElement).open).toBe(true)
    expect(q('ticket-subject').exists()).toBe(true)
    expect(n.names()).toEqual([])

    supportState.answeredCount = 1
    await openSupport()
    await flushPromises()
    expect(n.calls).toEqual([['support_tickets', { page: 1 }]])
    expect(qa('ticket-row')).toHaveLength(3)
  })

  it('fills an empty e-mail field from the last ticket, but keeps one typed since', async () => {
    support()
    localStorage.setItem('supportContactEmail', 'me@example.com')
    await mountDialog()
    await openSupport('new')
    await flushPromises()
    expect((q('ticket-email').element as HTMLInputElement).value).toBe('me@example.com')
    await q('ticket-email').setValue('  other@example.com ')
    expect(supportState.form.email).toBe('other@example.com')
    await openSupport('new')
    expect(supportState.form.email).toBe('other@example.com')
  })

  it('keeps half-typed text across closing; the close button closes, nothing else around it', async () => {
    support()
    await mountDialog()
    await openSupport('new')
    await flushPromises()
    await q('ticket-subject').setValue('Half a')
    await q('ticket-message').setValue('thought')
    expect(wrapper!.find('[data-test="backdrop"]').exists()).toBe(false)
    await q('support-close').trigger('click')
    expect((wrapper!.find('dialog').element as HTMLDialogElement).open).toBe(false)
    await openSupport('new')
    await flushPromises()
    expect((q('ticket-subject').element as HTMLInputElement).value).toBe('Half a')
    expect((q('ticket-message').element as HTMLTextAreaElement).value).toBe('thought')
  })
})

describe('new ticket', () => {
  it.each([
    ['   ', 'message', true],
    ['Subject', '  \n ', true],
    ['Subject', 'message', false],
  ])('subject %j and message %j: submit disabled %s', async (subject, message, disabled) => {
    support()
    await mountDialog()
    await openSupport('new')
    await q('ticket-subject').setValue(subject)
    await q('ticket-message').setValue(message)
    expect(q('ticket-submit').attributes('disabled') !== undefined).toBe(disabled)
  })

  it.each([
    ['ticketId', { ticketId: 'T9' }, 'T9'],
    ['ticket_id only', { ticket_id: 'T8' }, 'T8'],
    ['a numeric id', { ticketId: 77 }, '77'],
    ['an empty ticketId beside ticket_id', { ticketId: '', ticket_id: 'T7' }, 'T7'],
    ['a null ticketId beside ticket_id', { ticketId: null, ticket_id: 'T6' }, 'T6'],
  ])('a creation naming %s opens that thread', async (_, data, id) => {
    const n = support({ support_create_ticket: () => ok(data) })
    await mountDialog()
    await openSupport('new')
    await submitTicketForm()
    expect(n.callsOf('support_ticket_detail')).toEqual([{ ticketId: id }])
    expect(supportState.view).toBe('detail')
  })

  it('sends the form as typed, then stores the e-mail, clears the text, tells success and refreshes the badge', async () => {
    const n = support({ support_create_ticket: () => ok({}) })
    i18n.global.locale.value = 'de'
    await mountDialog()
    await openSupport('new')
    await q('ticket-subject').setValue(' Crash on export ')
    await q('ticket-message').setValue('It crashed\n')
    await q('ticket-email').setValue(' me@example.com ')
    await q('ticket-attach').setValue(false)
    await q('ticket-submit').trigger('submit')
    await flushPromises()
    expect(n.callsOf('support_create_ticket')).toEqual([
      {
        subject: ' Crash on export ',
        message: 'It crashed\n',
        contactEmail: 'me@example.com',
        language: 'de',
        attachLog: false,
      },
    ])
    expect(localStorage.getItem('supportContactEmail')).toBe('me@example.com')
    expect(supportState.form).toEqual({ subject: '', message: '', email: 'me@example.com', attachLog: false })
    // The toast speaks the page's language.
    expect(n.toasts()).toEqual([
      { type: 'success', message: 'Ticket gesendet. Wir antworten so schnell wie möglich.', timeout: 4000 },
    ])
    expect(n.names()).toContain('support_summary')
    // No id in the reply: the list opens.
    expect(supportState.view).toBe('list')
    expect(n.callsOf('support_tickets')).toEqual([{ page: 1 }])
  })

  it('an empty e-mail is not stored over the last one', async () => {
    support()
    localStorage.setItem('supportContactEmail', 'old@example.com')
    await mountDialog()
    supportState.form.email = ''
    supportState.view = 'new'
    supportState.open = true
    await flushPromises()
    await submitTicketForm()
    expect(localStorage.getItem('supportContactEmail')).toBe('old@example.com')
  })

  it.each([
    [
      'a reply with a message shows it',
      () => ({ code: 40901, message: 'Session replaced by another instance', data: {} }),
      'Session replaced by another instance',
    ],
    [
      'a reply without a message shows the fallback',
      () => ({ code: 50000, message: '', data: null }),
      'Failed to load, please try again later',
    ],
    [
      'a failing call shows its error',
      () => {
        throw 'Subject and message are required'
      },
      'Subject and message are required',
    ],
  ])('%s and keeps the form', async (_, answer, text) => {
    const n = support({ support_create_ticket: answer })
    await mountDialog()
    await openSupport('new')
    await submitTicketForm()
    expect(n.toasts()).toEqual([{ type: 'error', message: text, timeout: 4000 }])
    expect(supportState.form.subject).toBe('S')
    expect(supportState.form.message).toBe('M')
    expect(supportState.submitting).toBe(false)
    expect(supportState.view).toBe('new')
    expect(q('ticket-submit').attributes('disabled')).toBeUndefined()
  })
})

describe('ticket list', () => {
  it('shows each ticket with its status badge, number, subject and time', async () => {
    support()
    await mountDialog()
    await openSupport('list')
    await flushPromises()
    const rows = qa('ticket-row')
    expect(rows.map((r) => r.find('[data-test="ticket-status"]').text())).toEqual(['Replied', 'Open', 'Closed'])
    expect(
      rows.map((r) =>
        r
          .find('[data-test="ticket-status"]')
          .classes()
          .find((c) => c.startsWith('badge-') && c !== 'badge-sm'),
      ),
    ).toEqual(['badge-success', 'badge-info', 'badge-neutral'])
    expect(rows[0].text()).toContain('#KS-0001')
    expect(rows[0].text()).toContain('Export hangs')
    expect(rows[0].find('[data-test="ticket-updated"]').text()).toBe(new Date(1_700_000_000_000).toLocaleString())
    expect(rows[1].find('[data-test="ticket-updated"]').text()).toBe('')
    expect(q('no-tickets').exists()).toBe(false)
  })

  it('shows the empty text for no items, and refresh loads page 1 again', async () => {
    const n = support({ support_tickets: () => ok({}) })
    await mountDialog()
    await openSupport('list')
    await flushPromises()
    expect(q('no-tickets').text()).toBe('You have no tickets yet')
    n.on('support_tickets', () => ok({ items: TICKETS.slice(0, 1) }))
    await q('tickets-refresh').trigger('click')
    await flushPromises()
    expect(n.callsOf('support_tickets')).toEqual([{ page: 1 }, { page: 1 }])
    expect(qa('ticket-row')).toHaveLength(1)
  })

  it('a failed load keeps the last list and shows the error toast', async () => {
    const n = support()
    await mountDialog()
    await openSupport('list')
    await flushPromises()
    n.on('support_tickets', () => ({ code: 50000, message: 'Service busy', data: {} }))
    await q('tickets-refresh').trigger('click')
    await flushPromises()
    expect(qa('ticket-row')).toHaveLength(3)
    expect(n.toasts()).toEqual([{ type: 'error', message: 'Service busy', timeout: 4000 }])
  })

  it.each([
    ['1700000000000', new Date(1_700_000_000_000).toLocaleString()],
    ['2024-05-01T10:00:00Z', new Date('2024-05-01T10:00:00Z').toLocaleString()],
    ['soon', ''],
    [undefined, ''],
    [null, ''],
  ])('time %j shows %j', (value, shown) => {
    expect(formatTime(value)).toBe(shown)
  })
})

describe('thread', () => {
  async function openThread(n: ReturnType<typeof support>) {
    await mountDialog()
    await openSupport('list')
    await flushPromises()
    await qa('ticket-row')[0].trigger('click')
    await flushPromises()
    return n
  }

  it('shows customer and support messages, but no system or blank ones', async () => {
    const n = await openThread(support())
    expect(n.callsOf('support_ticket_detail')).toEqual([{ ticketId: 'T1' }])
    const bubbles = qa('ticket-message-bubble')
    expect(bubbles).toHaveLength(2)
    expect(bubbles[0].classes()).toContain('chat-end')
    expect(bubbles[0].find('[data-test="bubble-head"]').text()).toBe(
      `You · ${new Date(1_700_000_000_000).toLocaleString()}`,
    )
    expect(bubbles[0].find('[data-test="bubble-text"]').text()).toBe('It hangs\nat 50%')
    expect(bubbles[1].classes()).toContain('chat-start')
    expect(bubbles[1].find('[data-test="bubble-head"]').text()).toBe('Support Team ·')
    expect(q('ticket-title').text()).toBe('Export hangs')
  })

  it('sends a reply as typed, empties the box, reloads the thread and the badge', async () => {
    const n = await openThread(support())
    await q('reply-text').setValue('   ')
    expect(q('reply-send').attributes('disabled')).toBeDefined()
    await q('reply-text').setValue('Here it is ')
    await q('reply-send').trigger('click')
    await flushPromises()
    expect(n.callsOf('support_reply')).toEqual([{ ticketId: 'T1', message: 'Here it is ' }])
    expect((q('reply-text').element as HTMLTextAreaElement).value).toBe('')
    expect(n.callsOf('support_ticket_detail')).toHaveLength(2)
    expect(n.names()).toContain('support_summary')
  })

  it('a refused reply keeps the text and tells why', async () => {
    const n = await openThread(support({ support_reply: () => ({ code: 40001, message: 'Ticket is closed' }) }))
    await q('reply-text').setValue('Hello')
    await q('reply-send').trigger('click')
    await flushPromises()
    expect((q('reply-text').element as HTMLTextAreaElement).value).toBe('Hello')
    expect(n.toasts()).toEqual([{ type: 'error', message: 'Ticket is closed', timeout: 4000 }])
    expect(q('reply-send').attributes('disabled')).toBeUndefined()
  })

  it('closing asks first; Cancel sends nothing, OK closes and the button disappears', async () => {
    const n = await openThread(support())
    n.answerConfirm(false)
    await q('ticket-close').trigger('click')
    await flushPromises()
    expect(n.callsOf('plugin:dialog|message')).toEqual([
      {
        message: 'Close this ticket? You can still open a new one at any time.',
        title: 'Close Ticket',
        buttons: 'OkCancel',
      },
    ])
    expect(n.callsOf('support_close_ticket')).toEqual([])

    n.answerConfirm(true)
    n.on('support_ticket_detail', () => ok({ ...THREAD, ticket: { ...THREAD.ticket, status: 'closed' } }))
    await q('ticket-close').trigger('click')
    await flushPromises()
    expect(n.callsOf('support_close_ticket')).toEqual([{ ticketId: 'T1' }])
    expect(q('ticket-close').exists()).toBe(false)
    // A closed ticket can still be answered.
    expect(q('reply-text').exists()).toBe(true)
    expect(n.names()).toContain('support_summary')
  })

  it('a failing close shows its error and leaves the thread as it was', async () => {
    const n = await openThread(
      support({
        support_close_ticket: () => {
          throw 'Invalid ticket id'
        },
      }),
    )
    await q('ticket-close').trigger('click')
    await flushPromises()
    expect(n.toasts()).toEqual([{ type: 'error', message: 'Invalid ticket id', timeout: 4000 }])
    expect(n.callsOf('support_ticket_detail')).toHaveLength(1)
    expect(qa('ticket-message-bubble')).toHaveLength(2)
    expect(q('ticket-close').attributes('disabled')).toBeUndefined()
  })

  it('back returns to the list and loads it again', async () => {
    const n = await openThread(support())
    await q('ticket-back').trigger('click')
    await flushPromises()
    expect(supportState.view).toBe('list')
    expect(supportState.detail).toBeNull()
    expect(n.callsOf('support_tickets')).toHaveLength(2)
  })
})
