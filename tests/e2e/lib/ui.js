// Pressing the page's controls the way a person does (WebDriver element clicks, which fail
// when something else covers the target) and measuring what the real web view lays out.
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { execFileSync } from 'node:child_process'
import os from 'node:os'
import path from 'node:path'
import { waitFor, xdotool } from './harness.js'

// Where the screenshots of a run stay for a person to look at.
export const screensDir = path.resolve(import.meta.dirname, '../../../build/e2e-screens')

// A saved window state that makes the program start unmaximized at `width` x `height`
// (for `prepare`: there is no window manager under Xvfb to resize a maximized window).
export async function startAtSize(workDir, width, height) {
  await mkdir(path.join(workDir, 'data'), { recursive: true })
  const saved = { main: { width, height, x: 0, y: 0, maximized: false, fullscreen: false } }
  await writeFile(path.join(workDir, 'data', 'window-state.json'), JSON.stringify(saved))
}

// Gives the program's window the keyboard focus, as a person's first click does under a
// window manager (Xvfb has none): without it the page never matches :focus, and the title
// bar's menus, which open while their button holds the focus, stay shut.
export async function focusProgram(app) {
  await waitFor(async () => {
    for (const id of xdotool('search', '--name', '^Kestrune$').split('\n')) {
      try {
        xdotool('windowfocus', '--sync', id)
      } catch {
        // a helper window of the toolkit that takes no focus
      }
    }
    return app.browser.execute(() => document.hasFocus())
  }, { what: 'the window focused' })
}

// Resizes the window and waits until the page has the new viewport.
export async function resizeTo(app, width, height) {
  await app.browser.setWindowSize(width, height)
  await waitFor(
    () => app.browser.execute((w, h) => window.innerWidth === w && window.innerHeight === h, width, height),
    { what: `a ${width} x ${height} viewport` },
  )
}

// A real element click on the first element matching `selector`.
// Waits until the element is rendered (checked in the page, cheaper than the driver's own
// test), then clicks it through the protocol: the click is refused when anything lies over
// the target's middle, and the error names what does.
export async function click(app, selector) {
  await waitFor(() => app.browser.execute((s) => document.querySelector(s)?.checkVisibility({ opacityProperty: true }) === true, selector), {
    what: `${selector} shown`,
    intervalMs: 25,
  })
  // A control still moving into place (a panel that is opening) refuses for a moment.
  const deadline = Date.now() + 2000
  try {
    for (;;) {
      try {
        // Scrolled into view first, as a person scrolls to it.
        await app.browser.execute((s) => document.querySelector(s).scrollIntoView({ block: 'center' }), selector)
        const el = await app.browser.$(selector)
        await app.browser.elementClick(el.elementId)
        break
      } catch (e) {
        if (Date.now() > deadline || !/intercepted|not interactable/.test(e.message)) throw e
        await new Promise((r) => setTimeout(r, 50))
      }
    }
  } catch (e) {
    const over = await app.browser.execute((s) => {
      const r = document.querySelector(s).getBoundingClientRect()
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
      return top ? top.outerHTML.slice(0, 160) : 'nothing'
    }, selector)
    if (process.env.E2E_DEBUG_SHOTS) await app.browser.saveScreenshot(`/tmp/uil-dbg/fail-${Date.now()}.png`)
    throw new Error(`clicking ${selector}: ${e.message} (over its middle: ${over})`)
  }
}

// Whether the element is rendered now (opacity 0 counts as hidden).
export const shown = (app, selector) =>
  app.browser.execute((s) => document.querySelector(s)?.checkVisibility({ opacityProperty: true }) === true, selector)

// Waits, polling briefly, until `selector` is shown (or, with `gone`, no longer shown).
export const waitShown = (app, selector, { gone = false, timeoutMs = 10000 } = {}) =>
  waitFor(async () => (await shown(app, selector)) !== gone, { what: `${selector} ${gone ? 'hidden' : 'shown'}`, intervalMs: 25, timeoutMs })

// Picks a language through the title bar's menu and waits until the page shows it.
export async function chooseLanguage(app, code) {
  await click(app, '[data-testid="language-button"]')
  await click(app, `[data-testid="language-menu"] [data-code="${code}"]`)
  await waitFor(() => app.browser.execute((c) => document.documentElement.lang === c, code), { what: `language ${code}`, intervalMs: 25 })
  // The menu closes when its entry loses the focus.
  await waitShown(app, '[data-testid="language-menu"]', { gone: true })
}

export const currentLanguage = (app) => app.browser.execute(() => document.documentElement.lang)

// Short videos in the library folder (for `prepare`); `broken` names a file that is no video.
export async function putVideos(workDir, names, broken) {
  const lib = path.join(workDir, 'SrcVideos')
  await mkdir(lib, { recursive: true })
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'kestrune-clip-'))
  const clip = path.join(tmp, 'clip.mp4')
  execFileSync(
    'ffmpeg',
    ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10:duration=1',
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', clip],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  )
  for (const name of names) execFileSync('cp', [clip, path.join(lib, name)])
  if (broken) await writeFile(path.join(lib, broken), 'this is not a video')
  await rm(tmp, { recursive: true, force: true })
}

// Every place where the page, as laid out now, cuts or pushes out something: a column or
// a dialog box that scrolls sideways, an element whose text or children are wider than
// its box, a control that sticks out of the box that clips it. Text cut on purpose with an
// ellipsis is fine. Answers a list of readable findings (empty when all fits).
export function layoutFaults(app) {
  return app.browser.execute(() => {
    const found = []
    const styles = new Map()
    const getComputedStyle = (el) => {
      let st = styles.get(el)
      if (!st) styles.set(el, (st = window.getComputedStyle(el)))
      return st
    }
    const describe = (el) => {
      const id = el.getAttribute('data-testid') ?? el.getAttribute('data-test')
      const text = (el.innerText ?? el.value ?? '').trim().replace(/\s+/g, ' ').slice(0, 40)
      return `${el.tagName.toLowerCase()}${id ? `[${id}]` : ''} "${text}"`
    }
    const shown = (el) => el.checkVisibility({ visibilityProperty: true, contentVisibilityAuto: true })
    const openDialog = [...document.querySelectorAll('dialog')].find((d) => d.open)
    const scope = openDialog ?? document.body
    // Scrolling sideways: the columns and the dialog boxes.
    for (const box of scope.querySelectorAll('[data-testid^="column-"], .modal-box, [role=tablist]')) {
      if (shown(box) && box.scrollWidth > box.clientWidth) found.push(`${describe(box)} scrolls sideways (${box.scrollWidth} > ${box.clientWidth})`)
    }
    const cutOnPurpose = (el) => {
      const s = getComputedStyle(el)
      return s.textOverflow === 'ellipsis' && s.overflowX !== 'visible'
    }
    const textWidth = (el) => {
      const range = document.createRange()
      range.selectNodeContents(el)
      const text = range.getBoundingClientRect().width
      // Sub-pixel widths: the text fits when it is no wider than the box as laid out.
      return text <= el.getBoundingClientRect().width + 0.5 ? el.clientWidth : Math.ceil(text)
    }
    const hasText = (el) => [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '')
    const clipper = (el) => {
      for (let a = el.parentElement; a; a = a.parentElement) {
        const o = getComputedStyle(a).overflowX
        if (o !== 'visible') return a
      }
      return null
    }
    const controls = 'button, a, label, input, select, textarea, [role=tab], [role=button], .badge, h2, h3, p, span, td, th, li'
    for (const el of scope.querySelectorAll(controls)) {
      if (!shown(el)) continue
      const s = getComputedStyle(el)
      const block = s.display !== 'inline' && s.display !== 'contents'
      // A tooltip's tip is drawn beside its anchor on hover and counts in its scroll width:
      // there only the anchor's own text must fit.
      const width = el.hasAttribute('data-tip') ? textWidth(el) : el.scrollWidth
      if (block && (hasText(el) || el.matches('button, label, a, [role=tab]')) && !cutOnPurpose(el) && width > el.clientWidth)
        found.push(`${describe(el)} is wider than its box (${width} > ${el.clientWidth})`)
      if (!el.matches('button, a, label, input, select, textarea, [role=tab], [role=button]') && !hasText(el)) continue
      // The box that cuts it off: the nearest one that clips, else the window itself.
      const c = clipper(el)
      if (c && cutOnPurpose(c)) continue
      const r = el.getBoundingClientRect()
      const left = c ? c.getBoundingClientRect().left + c.clientLeft : 0
      const right = c ? left + c.clientWidth : window.innerWidth
      if (r.width > 0 && (r.left < left - 0.5 || r.right > right + 0.5))
        found.push(`${describe(el)} sticks out of ${c ? describe(c) : 'the window'} (${Math.round(r.left)}..${Math.round(r.right)} outside ${Math.round(left)}..${Math.round(right)})`)
    }
    return [...new Set(found)]
  })
}

// How many leading characters of each library name fit in its line.
export function nameRoom(app) {
  return app.browser.execute(() =>
    [...document.querySelectorAll('[data-test=video-row] [data-test=name]')].map((p) => {
      const node = [...p.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '')
      const text = node.textContent
      const start = text.length - text.trimStart().length
      const range = document.createRange()
      const box = p.getBoundingClientRect()
      let fits = 0
      for (let n = 1; start + n <= text.trimEnd().length; n++) {
        range.setStart(node, start)
        range.setEnd(node, start + n)
        const r = range.getBoundingClientRect()
        if (r.right > box.right + 0.5 || r.left < box.left - 0.5) break
        fits = n
      }
      return { name: text.trim(), fits }
    }),
  )
}

// A screenshot kept under build/e2e-screens/<name>.png: of the window, or of one element.
export async function keepScreenshot(app, name, element) {
  await mkdir(screensDir, { recursive: true })
  const file = path.join(screensDir, `${name}.png`)
  // The driver copies what was last painted: let the page paint its current state first. The
  // driver now and then fails to read an async script's answer; one more try is enough.
  const painted = () =>
    app.browser.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))
  await painted().catch(painted)
  if (element) await element.saveScreenshot(file)
  else await app.browser.saveScreenshot(file)
}

// The element's box once it has stopped moving (dialogs grow into place when they open).
export async function settledRect(app, selector) {
  let last = null
  return waitFor(async () => {
    const r = await app.browser.execute((s) => document.querySelector(s).getBoundingClientRect().toJSON(), selector)
    const same = last && ['left', 'top', 'width', 'height'].every((k) => Math.abs(last[k] - r[k]) < 0.5)
    last = r
    return same && r
  }, { what: `${selector} in place` })
}
