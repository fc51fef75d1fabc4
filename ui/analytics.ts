// The outside analytics tag, built into index.html only when a tracking id is set at build
// time (KESTRUNE_ANALYTICS_ID). It runs in a sandboxed frame of its own origin: it can
// record the page view but never reach the page, its storage or the native bridge.
import type { HtmlTagDescriptor } from 'vite'

export const ANALYTICS_ENV = 'KESTRUNE_ANALYTICS_ID'

const ID_PATTERN = /^[A-Za-z0-9_-]{1,64}$/

export function analyticsTags(trackingId: string | undefined): HtmlTagDescriptor[] {
  const id = (trackingId ?? '').trim()
  if (id === '') return []
  if (!ID_PATTERN.test(id))
    throw new Error(`${ANALYTICS_ENV} must be letters, digits, "-" or "_" (got ${JSON.stringify(id)})`)
  const doc =
    `<!doctype html><script async src="https://www.googletagmanager.com/gtag/js?id=${id}"></script>` +
    `<script>window.dataLayer=window.dataLayer||[];function gtag(){dataLayer.push(arguments)}` +
    `gtag('js',new Date());gtag('config','${id}');</script>`
  return [
    {
      tag: 'iframe',
      attrs: {
        hidden: true,
        title: 'analytics',
        sandbox: 'allow-scripts',
        referrerpolicy: 'no-referrer',
        srcdoc: doc, // Vite escapes attribute values
      },
      injectTo: 'body-prepend',
    },
  ]
}
