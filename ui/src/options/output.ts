// Where the outputs go: the output tab's folder, or OutputVideos in the work directory.
import { path as paths } from '../native/plugins'

export async function defaultOutputFolder(): Promise<string> {
  return paths.join(await paths.appDataDir(), 'OutputVideos')
}

export async function outputFolderOf(setting: unknown): Promise<string> {
  return typeof setting === 'string' && setting !== '' ? setting : defaultOutputFolder()
}
