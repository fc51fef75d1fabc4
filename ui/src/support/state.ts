// The support screen's state and its talk with the native support commands. The state lives
// here, not in the dialog, so that the form, the list and the open thread survive closing.
import { reactive } from 'vue'
import { errorText } from '../native/bridge'
import {
  native,
  ReplyCode,
  type ApiReply,
  type TicketDetail,
  type TicketItem,
  type TicketMessage,
} from '../native/commands'
import { dialog } from '../native/plugins'
import { i18n } from '../i18n'
import { notify, type ToastType } from '../notify'

export type { ApiReply, TicketDetail, TicketItem, TicketMessage } from '../native/commands'

export type SupportView = 'new' | 'list' | 'detail'

export const SUMMARY_INTERVAL_MS = 600_000
export const TOAST_MS = 4000
const EMAIL_KEY = 'supportContactEmail'

const initialState = () => ({
  answeredCount: 0,
  open: false,
  view: 'new' as SupportView,
  form: { subject: '', message: '', email: '', attachLog: true },
  submitting: false,
  loading: false,
  sending: false,
  tickets: [] as TicketItem[],
  detail: null as TicketDetail | null,
  reply: '',
})

export const supportState = reactive(initialState())

const t = (key: string) => i18n.global.t(key)

async function toast(type: ToastType, message: string): Promise<void> {
  try {
    await notify(type, message, TOAST_MS)
  } catch (e) {
    console.warn('Toast could not be sent:', errorText(e))
  }
}

const replyError = (reply: ApiReply | null | undefined) =>
  toast('error', typeof reply?.message === 'string' && reply.message !== '' ? reply.message : t('loadFailed'))
const callError = (e: unknown) => toast('error', errorText(e) || t('loadFailed'))
const isOk = (reply: ApiReply | null | undefined): reply is ApiReply => reply?.code === ReplyCode.Ok

// The answered-ticket count the title bar shows; a failure keeps the last count.
export async function refreshSupportSummary(): Promise<void> {
  try {
    const reply = await native.supportSummary()
    if (!isOk(reply)) return
    const replied = reply.data?.byStatus?.replied
    supportState.answeredCount = typeof replied === 'number' && Number.isFinite(replied) ? replied : 0
  } catch (e) {
    console.warn('Support summary unavailable:', errorText(e))
  }
}

let timer: ReturnType<typeof setInterval> | null = null

// Loads the summary now and every ten minutes until the returned function is called.
export function startSupportSummary(): () => void {
  if (timer !== null) clearInterval(timer)
  void refreshSupportSummary()
  const own = setInterval(() => void refreshSupportSummary(), SUMMARY_INTERVAL_MS)
  timer = own
  return () => {
    clearInterval(own)
    if (timer === own) timer = null
  }
}

export const supportBadgeText = (count: number) => (count > 99 ? '99+' : String(count))

function ticketsChanged(): void {
  void refreshSupportSummary()
}

export async function loadTickets(): Promise<void> {
  supportState.loading = true
  try {
    const reply = await native.supportTickets(1)
    if (isOk(reply)) supportState.tickets = Array.isArray(reply.data?.items) ? reply.data.items : []
    else await replyError(reply)
  } catch (e) {
    await callError(e)
  } finally {
    supportState.loading = false
  }
}

export function showList(): Promise<void> {
  supportState.view = 'list'
  supportState.detail = null
  return loadTickets()
}

export function showNew(): void {
  supportState.view = 'new'
}

async function loadDetail(ticketId: string): Promise<boolean> {
  supportState.loading = true
  try {
    const reply = await native.supportTicketDetail(ticketId)
    if (isOk(reply) && reply.data) {
      supportState.detail = {
        ticket: reply.data.ticket,
        messages: Array.isArray(reply.data.messages) ? reply.data.messages : [],
      }
      return true
    }
    await replyError(reply)
  } catch (e) {
    await callError(e)
  } finally {
    supportState.loading = false
  }
  return false
}

export function openTicket(id: string | number): Promise<boolean> {
  supportState.view = 'detail'
  supportState.reply = ''
  return loadDetail(String(id))
}

// Opens on the list while support has answered something, else on a new ticket.
export async function openSupport(view?: 'new' | 'list'): Promise<void> {
  const target = view ?? (supportState.answeredCount > 0 ? 'list' : 'new')
  if (supportState.form.email === '') supportState.form.email = localStorage.getItem(EMAIL_KEY) ?? ''
  supportState.open = true
  if (target === 'list') await showList()
  else showNew()
}

export function closeSupport(): void {
  supportState.open = false
}

export const canSubmit = () =>
  !supportState.submitting && supportState.form.subject.trim() !== '' && supportState.form.message.trim() !== ''

export async function submitTicket(): Promise<void> {
  if (!canSubmit()) return
  const form = supportState.form
  supportState.submitting = true
  try {
    const reply = await native.supportCreateTicket({
      subject: form.subject,
      message: form.message,
      contactEmail: form.email,
      language: i18n.global.locale.value,
      attachLog: form.attachLog,
    })
    if (!isOk(reply)) {
      await replyError(reply)
      return
    }
    if (form.email !== '') localStorage.setItem(EMAIL_KEY, form.email)
    form.subject = ''
    form.message = ''
    supportState.submitting = false
    await toast('success', t('ticketCreated'))
    ticketsChanged()
    // An empty or missing ticketId names nothing; ticket_id may still name the ticket.
    const named = (v: unknown): v is string | number => (typeof v === 'string' && v !== '') || typeof v === 'number'
    const id = [reply.data?.ticketId, reply.data?.ticket_id].find(named)
    if (id !== undefined) await openTicket(id)
    else await showList()
  } catch (e) {
    await callError(e)
  } finally {
    supportState.submitting = false
  }
}

export const canSendReply = () => !supportState.sending && supportState.reply.trim() !== ''

// A change to the open thread (a reply, closing it). The thread's controls wait while it is
// sent; once accepted, the thread and the summary are read again.
async function changeThread(
  ticketId: string,
  send: () => Promise<ApiReply>,
  accepted: () => void = () => {},
): Promise<void> {
  supportState.sending = true
  try {
    const reply = await send()
    if (!isOk(reply)) {
      await replyError(reply)
      return
    }
    accepted()
    supportState.sending = false
    ticketsChanged()
    await loadDetail(ticketId)
  } catch (e) {
    await callError(e)
  } finally {
    supportState.sending = false
  }
}

export async function sendReply(): Promise<void> {
  const detail = supportState.detail
  if (!detail || !canSendReply()) return
  const ticketId = String(detail.ticket.id)
  await changeThread(
    ticketId,
    () => native.supportReply(ticketId, supportState.reply),
    () => {
      supportState.reply = ''
    },
  )
}

export async function closeTicket(): Promise<void> {
  const detail = supportState.detail
  if (!detail || supportState.sending) return
  const ticketId = String(detail.ticket.id)
  let ok = false
  try {
    ok = await dialog.confirm(t('confirmCloseTicket'), { title: t('closeTicket') })
  } catch (e) {
    console.warn('Close confirmation unavailable:', errorText(e))
  }
  if (!ok) return
  await changeThread(ticketId, () => native.supportCloseTicket(ticketId))
}

// A text of digits is milliseconds since 1970; anything else is read as a date.
export function formatTime(value: unknown): string {
  let date: Date
  if (typeof value === 'string' && /^\d+$/.test(value)) date = new Date(Number(value))
  else if (typeof value === 'string' || typeof value === 'number') date = new Date(value)
  else return ''
  return Number.isNaN(date.getTime()) ? '' : date.toLocaleString()
}

export const STATUS_STYLES: Record<string, { key: string; badge: string }> = {
  open: { key: 'ticketStatusOpen', badge: 'badge-info' },
  pending: { key: 'ticketStatusPending', badge: 'badge-warning' },
  replied: { key: 'ticketStatusReplied', badge: 'badge-success' },
  closed: { key: 'ticketStatusClosed', badge: 'badge-neutral' },
}

export const statusStyle = (status: unknown) =>
  (typeof status === 'string' && Object.hasOwn(STATUS_STYLES, status) ? STATUS_STYLES[status] : undefined) ??
  STATUS_STYLES.open

// Messages worth showing: no system lines, nothing blank.
export const shownMessages = (messages: TicketMessage[]) =>
  messages.filter((m) => m.role !== 'system' && typeof m.content === 'string' && m.content.trim() !== '')

// Only for tests.
export function resetSupport(): void {
  if (timer !== null) clearInterval(timer)
  timer = null
  Object.assign(supportState, initialState())
}
