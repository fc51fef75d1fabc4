// Leaving the program while jobs run, by SIGTERM. Running
// jobs are stopped and their half-written outputs removed before the process ends; finished
// outputs and files that were there before a job stay.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { writeFile } from 'node:fs/promises'
import path from 'node:path'
import { describe, it } from 'node:test'
import { waitFor } from '../lib/harness.js'
import { alive, clipFolder, exists, finishedJob, request, size, startJobs, startRecorded } from '../lib/leaving.js'

describe('leaving the program by SIGTERM while a batch runs', () => {
  const folder = clipFolder()

  it('SIGTERM stops the jobs and removes their outputs before the program ends', async () => {
    const { dir, clips } = folder
    const app = await startRecorded(dir)
    try {
      const finished = path.join(dir, 'finished.mp4')
      const finishedSize = await finishedJob(app, clips.short, finished)
      const one = path.join(dir, 'portrait_1.mp4')
      const two = path.join(dir, 'portrait_2.mp4')
      const earlier = path.join(dir, 'earlier.mp4')
      await writeFile(earlier, 'there before the job')
      await startJobs(app, [request(clips.long, one, 1200), request(clips.long, two, 1200), request(clips.long, earlier, 1200)])
      await waitFor(async () => (await size(one)) > 0 && (await size(two)) > 0, { what: 'both outputs being written' })

      process.kill(app.pid(), 'SIGTERM')
      assert.equal((await app.exitCode()).trim(), '0')
      assert.equal(await exists(one), false, 'portrait_1.mp4 is gone')
      assert.equal(await exists(two), false, 'portrait_2.mp4 is gone')
      assert.equal(await exists(earlier), true, 'the file that was there before stays')
      assert.equal(await size(finished), finishedSize)
      execFileSync('ffprobe', ['-v', 'error', finished])
      const log = await app.log()
      assert.match(log, new RegExp(`Removed unfinished output "${one}"`))
      const pids = [...log.matchAll(/Stopped ffmpeg pid (\d+)/g)].map((m) => Number(m[1]))
      assert.ok(pids.length >= 3, log)
      for (const pid of pids) assert.equal(alive(pid), false, `encoder ${pid} has ended`)
    } finally {
      await app.stop()
    }
  })

})
