// Leaving the program while a job runs, by Yes in the close confirmation. Running
// jobs are stopped and their half-written outputs removed before the process ends; finished
// outputs and files that were there before a job stay.
import assert from 'node:assert/strict'
import path from 'node:path'
import { describe, it } from 'node:test'
import { answerDialog, waitFor } from '../lib/harness.js'
import { clipFolder, exists, request, size, startJobs, startRecorded } from '../lib/leaving.js'

describe('leaving the program through the close confirmation while a job runs', () => {
  const folder = clipFolder()

  it('Yes in the close confirmation leaves no half-written output', async () => {
    const { dir, clips } = folder
    const app = await startRecorded(dir)
    try {
      const out = path.join(dir, 'beach_1.mp4')
      await startJobs(app, [request(clips.long, out, 1200)])
      await waitFor(async () => (await size(out)) > 0, { what: 'the output being written' })

      await app.browser.$('[data-testid="close"]').click()
      await answerDialog('Confirm', 'alt+y')
      assert.equal((await app.exitCode()).trim(), '0')
      assert.equal(await exists(out), false, 'beach_1.mp4 is gone')
    } finally {
      await app.stop()
    }
  })
})
