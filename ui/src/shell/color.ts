// Turns a computed CSS colour into "#rrggbb" for the native window background. Engines
// report the theme colours as rgb() or, for daisyUI's oklch() values, as written.

const clamp01 = (v: number) => Math.min(1, Math.max(0, v))
const hex2 = (v: number) =>
  Math.round(clamp01(v) * 255)
    .toString(16)
    .padStart(2, '0')

function number(part: string, percentOf = 1): number {
  const p = part.trim()
  if (p.endsWith('%')) return (parseFloat(p) / 100) * percentOf
  return parseFloat(p)
}

function oklchToRgb(l: number, c: number, hDeg: number): [number, number, number] {
  const h = (hDeg * Math.PI) / 180
  const a = c * Math.cos(h)
  const b = c * Math.sin(h)
  const l_ = (l + 0.3963377774 * a + 0.2158037573 * b) ** 3
  const m_ = (l - 0.1055613458 * a - 0.0638541728 * b) ** 3
  const s_ = (l - 0.0894841775 * a - 1.291485548 * b) ** 3
  const lin = [
    4.0767416621 * l_ - 3.3077115913 * m_ + 0.2309699292 * s_,
    -1.2684380046 * l_ + 2.6097574011 * m_ - 0.3413193965 * s_,
    -0.0041960863 * l_ - 0.7034186147 * m_ + 1.707614701 * s_,
  ]
  const gamma = (x: number) => (x <= 0.0031308 ? 12.92 * x : 1.055 * Math.pow(x, 1 / 2.4) - 0.055)
  return [gamma(lin[0]), gamma(lin[1]), gamma(lin[2])]
}

// null when the text is no colour we can read.
export function cssColorToHex(text: string): string | null {
  const s = text.trim().toLowerCase()
  let m = /^#([0-9a-f]{3}|[0-9a-f]{6})([0-9a-f]{2}|[0-9a-f])?$/.exec(s)
  if (m) {
    const h = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1]
    return '#' + h
  }
  m = /^rgba?\(([^)]*)\)$/.exec(s)
  if (m) {
    const parts = m[1].split(/[\s,/]+/).filter((p) => p !== '')
    if (parts.length < 3) return null
    const rgb = parts.slice(0, 3).map((p) => number(p, 255) / 255)
    if (rgb.some((v) => !Number.isFinite(v))) return null
    return '#' + rgb.map(hex2).join('')
  }
  m = /^oklch\(([^)]*)\)$/.exec(s)
  if (m) {
    const parts = m[1].split(/[\s/]+/).filter((p) => p !== '')
    if (parts.length < 3) return null
    const l = number(parts[0])
    const c = number(parts[1], 0.4)
    const h = parts[2] === 'none' ? 0 : parseFloat(parts[2])
    if (![l, c, h].every(Number.isFinite)) return null
    return '#' + oklchToRgb(l, c, h).map(hex2).join('')
  }
  return null
}
