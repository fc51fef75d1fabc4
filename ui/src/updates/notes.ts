// Release notes may open with a JSON metadata block ended by "\n---\n"; the user sees only
// what follows it. Anything else is shown as it came.
const SEPARATOR = '\n---\n'

export function notesToShow(body: string): string {
  if (body === '') return ''
  const pieces = body.split(SEPARATOR)
  if (pieces.length !== 2) return body
  try {
    JSON.parse(pieces[0].trim())
  } catch {
    return body
  }
  return pieces[1].trim()
}
