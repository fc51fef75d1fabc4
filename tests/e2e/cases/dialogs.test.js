import assert from 'node:assert/strict'
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { answerDialog, startApp, waitForPage } from '../lib/harness.js'

describe('dialogs', () => {
  let app
  let picked
  let elsewhere
  before(async () => {
    app = await startApp()
    await waitForPage(app)
    picked = await mkdtemp(path.join(os.tmpdir(), 'kestrune-picked-'))
    elsewhere = await mkdtemp(path.join(os.tmpdir(), 'kestrune-elsewhere-'))
    await mkdir(path.join(picked, 'inner'))
    await writeFile(path.join(picked, 'inner', 'note.txt'), 'chosen')
    await writeFile(path.join(elsewhere, 'note.txt'), 'not chosen')
  })
  after(async () => {
    if (app) await app.stop()
    for (const d of [picked, elsewhere]) if (d) await rm(d, { recursive: true, force: true })
  })

  // Starts a dialog from the page, answers it with `key` once it is up, returns its answer.
  async function answer(cmd, args, title, key) {
    const pending = app.invoke(cmd, args)
    await answerDialog(title, key)
    return pending
  }

  it('asks Yes/No and OK/Cancel questions with their title', async () => {
    const ask = { message: 'Exit now?', title: 'Question one', kind: 'warning', buttons: 'YesNo' }
    assert.deepEqual(await answer('plugin:dialog|message', ask, 'Question one', 'alt+y'), { ok: true, value: true })
    assert.deepEqual(await answer('plugin:dialog|message', { ...ask, title: 'Question two' }, 'Question two', 'alt+n'), { ok: true, value: false })
    const confirm = { message: 'Go on?', title: 'Question three', kind: 'error', buttons: 'OkCancel' }
    assert.deepEqual(await answer('plugin:dialog|message', confirm, 'Question three', 'Escape'), { ok: true, value: false })
    assert.match((await app.invoke('plugin:dialog|message', { message: 'x', buttons: 'Maybe' })).reason, /^invalid args `buttons`/)
  })

  it('makes a chosen folder readable for the rest of the run, and nothing more', async () => {
    const outsideRead = await app.invoke('plugin:fs|read_text_file', { path: path.join(picked, 'inner', 'note.txt') })
    assert.match(outsideRead.reason, /^path not allowed for reading: /)
    const cancelled = await answer('plugin:dialog|open', { directory: true, title: 'Pick one', defaultPath: picked }, 'Pick one', 'Escape')
    assert.deepEqual(cancelled, { ok: true, value: null })
    const chosen = await answer('plugin:dialog|open', { directory: true, title: 'Pick two', defaultPath: picked }, 'Pick two', 'alt+o')
    assert.deepEqual(chosen, { ok: true, value: picked })

    assert.deepEqual(await app.invoke('plugin:fs|read_text_file', { path: path.join(picked, 'inner', 'note.txt') }), { ok: true, value: 'chosen' })
    const listed = await app.invoke('plugin:fs|read_dir', { path: picked })
    assert.deepEqual(listed.value.map((e) => e.name), ['inner'])
    // Readable is not writable, and other folders stay closed.
    assert.match((await app.invoke('plugin:fs|write_text_file', { path: path.join(picked, 'x'), contents: '' })).reason, /^path not allowed for writing: /)
    assert.match((await app.invoke('plugin:fs|read_text_file', { path: path.join(elsewhere, 'note.txt') })).reason, /^path not allowed for reading: /)
    assert.match((await app.invoke('plugin:fs|read_text_file', { path: path.join(picked, '..', path.basename(elsewhere), 'note.txt') })).reason, /^path not allowed for reading: /)
  })
})
