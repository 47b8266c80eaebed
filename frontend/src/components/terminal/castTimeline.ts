// The player's rules for a recording (asciicast v3, or a v2 copy): reading its lines into a
// timeline, the idle-time cap, which event a moment is, what a seek writes (from the view's
// position or from a keyframe), and finding text. No terminal and no bridge here.

/** Files past this are refused by the player (export them for an outside player). */
export const MAX_PLAYABLE_BYTES = 256 * 1024 * 1024
/** One read of the file. */
export const READ_CHUNK_BYTES = 1024 * 1024
/** Output between two keyframes: a seek writes at most about this much after restoring one. */
export const KEYFRAME_EVERY_CHARS = 1024 * 1024
/** Rows of scroll-back a keyframe keeps. */
export const KEYFRAME_SCROLLBACK = 500
export const MAX_EVENTS = 5_000_000
/** The largest grid a recording may ask for. */
export const MAX_GRID = 1000
export const SPEEDS = [1, 2, 4, 8] as const
/** Idle-time caps offered, in seconds; 0 is none. */
export const IDLE_CAPS = [0, 0.5, 1, 2, 5] as const
export const DEFAULT_IDLE_CAP = 2

export interface CastHeader {
  version: 2 | 3
  cols: number
  rows: number
  title: string
  /** Unix seconds at the start; null when the file does not say. */
  timestamp: number | null
  /** The cap the file suggests, seconds; null when none. */
  idleTimeLimit: number | null
}

type Parsed<T> = { ok: true; value: T } | { ok: false }

function parseJson(line: string): Parsed<unknown> {
  try {
    return { ok: true, value: JSON.parse(line) }
  } catch {
    return { ok: false }
  }
}

const isGrid = (n: unknown): n is number => Number.isInteger(n) && (n as number) >= 1 && (n as number) <= MAX_GRID

/** The header line, or null when it is not a v2 or v3 header. */
export function parseHeader(line: string): CastHeader | null {
  const p = parseJson(line)
  if (!p.ok || typeof p.value !== 'object' || p.value === null || Array.isArray(p.value)) return null
  const h = p.value as Record<string, unknown>
  let cols: unknown, rows: unknown
  if (h.version === 3) {
    const term = h.term as Record<string, unknown> | undefined
    if (typeof term !== 'object' || term === null) return null
    cols = term.cols
    rows = term.rows
  } else if (h.version === 2) {
    cols = h.width
    rows = h.height
  } else {
    return null
  }
  if (!isGrid(cols) || !isGrid(rows)) return null
  const limit = h.idle_time_limit
  return {
    version: h.version,
    cols,
    rows,
    title: typeof h.title === 'string' ? h.title : '',
    timestamp: typeof h.timestamp === 'number' && Number.isFinite(h.timestamp) ? h.timestamp : null,
    idleTimeLimit: typeof limit === 'number' && limit > 0 && Number.isFinite(limit) ? limit : null,
  }
}

export interface CastEvent {
  /** Seconds: since the previous event (v3) or since the start (v2). */
  time: number
  code: string
  data: string
}

/** One event line, or null when it is not `[time, "code", "data"]` with a time ≥ 0. */
export function parseEvent(line: string): CastEvent | null {
  const p = parseJson(line)
  if (!p.ok || !Array.isArray(p.value) || p.value.length !== 3) return null
  const [time, code, data] = p.value as unknown[]
  if (typeof time !== 'number' || !Number.isFinite(time) || time < 0) return null
  if (typeof code !== 'string' || typeof data !== 'string') return null
  return { time, code, data }
}

/** "COLSxROWS" of a resize event, or null. */
export function parseSize(data: string): { cols: number; rows: number } | null {
  const m = /^(\d{1,5})x(\d{1,5})$/.exec(data)
  if (!m) return null
  const cols = Number(m[1])
  const rows = Number(m[2])
  return isGrid(cols) && isGrid(rows) ? { cols, rows } : null
}

const enum Code {
  Output = 0,
  Resize = 1,
  Exit = 2,
}

/**
 * The events of a recording in order: output, resizes and the exit (input and markers are not
 * shown). Times are kept as intervals, so the idle cap can change without reading again.
 */
export class Timeline {
  private readonly intervals: number[] = []
  private readonly codes: Code[] = []
  private readonly datas: string[] = []
  /** Output characters before each event, and after the last one. */
  private readonly charsBefore: number[] = [0]
  /** Resizes: the event index and the size from it on. */
  private readonly resizes: Array<{ index: number; cols: number; rows: number }> = []
  /** Times of the events under the current cap; rebuilt lazily. */
  private times: number[] = []
  private cap = 0
  private lastV2 = 0

  constructor(readonly header: CastHeader) {}

  get length(): number {
    return this.codes.length
  }

  /** Output characters in events [from, to). */
  charsBetween(from: number, to: number): number {
    return this.charsBefore[this.clamp(to)] - this.charsBefore[this.clamp(from)]
  }

  get totalChars(): number {
    return this.charsBefore[this.length]
  }

  /** Adds one parsed event; false when it is not one the timeline keeps. */
  add(ev: CastEvent): boolean {
    let interval = ev.time
    if (this.header.version === 2) {
      interval = Math.max(0, ev.time - this.lastV2)
      this.lastV2 = Math.max(this.lastV2, ev.time)
    }
    let code: Code
    if (ev.code === 'o') code = Code.Output
    else if (ev.code === 'x') code = Code.Exit
    else if (ev.code === 'r') {
      const size = parseSize(ev.data)
      if (!size) return false
      code = Code.Resize
      this.resizes.push({ index: this.length, ...size })
    } else {
      // Input and markers take time but show nothing: their time goes to the next event.
      if (this.header.version === 3) this.pendingInterval += interval
      return false
    }
    this.intervals.push(interval + this.pendingInterval)
    this.pendingInterval = 0
    this.codes.push(code)
    this.datas.push(code === Code.Output ? ev.data : '')
    this.charsBefore.push(this.charsBefore[this.charsBefore.length - 1] + (code === Code.Output ? ev.data.length : 0))
    return true
  }
  private pendingInterval = 0

  /** Seconds; a pause longer than the cap counts as the cap (0: no cap). */
  get idleCap(): number {
    return this.cap
  }

  set idleCap(cap: number) {
    const c = Number.isFinite(cap) && cap > 0 ? cap : 0
    if (c === this.cap) return
    this.cap = c
    this.times = []
  }

  private ensureTimes() {
    let t = this.times.length > 0 ? this.times[this.times.length - 1] : 0
    for (let i = this.times.length; i < this.length; i++) {
      const d = this.intervals[i]
      t += this.cap > 0 ? Math.min(d, this.cap) : d
      this.times.push(t)
    }
  }

  /** When event i happens (seconds from the start, under the cap). */
  timeOf(i: number): number {
    if (this.length === 0 || i < 0) return 0
    this.ensureTimes()
    return this.times[Math.min(i, this.length - 1)]
  }

  get duration(): number {
    return this.timeOf(this.length - 1)
  }

  /** How many events have happened by time t (those at t included). */
  indexAt(t: number): number {
    this.ensureTimes()
    let lo = 0
    let hi = this.length
    while (lo < hi) {
      const mid = (lo + hi) >> 1
      if (this.times[mid] <= t) lo = mid + 1
      else hi = mid
    }
    return lo
  }

  /** The grid after events [0, i). */
  sizeAt(i: number): { cols: number; rows: number } {
    let size = { cols: this.header.cols, rows: this.header.rows }
    for (const r of this.resizes) {
      if (r.index >= i) break
      size = { cols: r.cols, rows: r.rows }
    }
    return size
  }

  /** What events [from, to) do to a terminal, in order: output joined, resizes between. */
  steps(from: number, to: number): Array<{ write: string } | { resize: { cols: number; rows: number } }> {
    const out: Array<{ write: string } | { resize: { cols: number; rows: number } }> = []
    let text = ''
    for (let i = this.clamp(from); i < this.clamp(to); i++) {
      const c = this.codes[i]
      if (c === Code.Output) text += this.datas[i]
      else if (c === Code.Resize) {
        if (text) out.push({ write: text })
        text = ''
        const r = this.resizes.find((x) => x.index === i)
        if (r) out.push({ resize: { cols: r.cols, rows: r.rows } })
      }
    }
    if (text) out.push({ write: text })
    return out
  }

  /** Whether event i is the recording's end (the shell exited, the connection dropped). */
  isExit(i: number): boolean {
    return this.codes[i] === Code.Exit
  }

  /** The output text of event i ("" for other events). */
  outputOf(i: number): string {
    return this.datas[i] ?? ''
  }

  private clamp(i: number): number {
    return Math.max(0, Math.min(this.length, i))
  }
}

/**
 * Reads a recording's text as it arrives in pieces of whole lines. The first line must be a
 * header; an event line that does not parse refuses the file, except the very last line of the
 * file (cut short by a crash), which is left out.
 */
export class CastReader {
  timeline: Timeline | null = null
  error = ''
  private lineNo = 0
  private held: string | null = null

  /** Feeds a piece; false once the file is refused (see `error`). */
  feed(text: string): boolean {
    if (this.error) return false
    const lines = text.split('\n')
    // A piece ends on a newline: the last element is empty, or the file's unfinished last line.
    const tail = lines.pop() ?? ''
    for (const line of lines) if (!this.line(line)) return false
    if (tail) this.held = (this.held ?? '') + tail
    return true
  }

  /** The end of the file: an unfinished last line that does not parse is left out. */
  finish(): boolean {
    if (this.error) return false
    if (this.held !== null) {
      const last = this.held
      this.held = null
      const ev = parseEvent(last)
      if (ev && this.timeline) this.timeline.add(ev)
    }
    if (!this.timeline) return this.fail('录像格式无效：没有文件头')
    return true
  }

  private line(raw: string): boolean {
    if (this.held !== null) {
      raw = this.held + raw
      this.held = null
    }
    this.lineNo++
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw
    if (!this.timeline) {
      const h = parseHeader(line)
      if (!h) return this.fail(`录像格式无效（第 ${this.lineNo} 行）：不是 asciicast v2/v3 文件头`)
      this.timeline = new Timeline(h)
      return true
    }
    if (line.trim() === '' || line.startsWith('#')) return true
    const ev = parseEvent(line)
    if (!ev) return this.fail(`录像格式无效（第 ${this.lineNo} 行）`)
    if (this.timeline.length >= MAX_EVENTS) return this.fail(`录像事件过多（超过 ${MAX_EVENTS} 个）`)
    this.timeline.add(ev)
    return true
  }

  private fail(msg: string): boolean {
    this.error = msg
    return false
  }
}

/** A terminal's state after events [0, index): what the serialize add-on wrote out. */
export interface Keyframe {
  index: number
  cols: number
  rows: number
  state: string
}

/** Whether the output since the last keyframe calls for a new one. */
export function keyframeDue(charsSinceLast: number, every = KEYFRAME_EVERY_CHARS): boolean {
  return charsSinceLast >= every
}

/** The last keyframe at or before event index `target`, or null. */
export function keyframeBefore(keyframes: readonly Keyframe[], target: number): Keyframe | null {
  let lo = 0
  let hi = keyframes.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (keyframes[mid].index <= target) lo = mid + 1
    else hi = mid
  }
  return lo > 0 ? keyframes[lo - 1] : null
}

/**
 * How the view goes from showing events [0, current) to showing [0, target): keep its screen and
 * write what lies between (forward, no keyframe past the view's position), or reset it — to a
 * keyframe, or to empty — and write from there.
 */
export interface SeekPlan {
  reset: boolean
  keyframe: Keyframe | null
  from: number
  to: number
}

export function planSeek(current: number, target: number, keyframes: readonly Keyframe[]): SeekPlan {
  const k = keyframeBefore(keyframes, target)
  const kIndex = k ? k.index : 0
  if (target >= current && kIndex <= current) return { reset: false, keyframe: null, from: current, to: target }
  return { reset: true, keyframe: k, from: kIndex, to: target }
}

// CSI, OSC, DCS/SOS/PM/APC strings, two-byte escapes, and control characters but the line feed.
const ESCAPES =
  // eslint-disable-next-line no-control-regex
  /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[P^_X][^\x1b]*(?:\x1b\\)?|\x1b[ -/]*[0-~]|[\x00-\x09\x0b-\x1f\x7f]/g

/** The text a person reads in some output (escape sequences and control characters removed). */
export function visibleText(s: string): string {
  return s.replace(ESCAPES, '')
}

/**
 * The first output event, from index `from` on and then from the start, where `query` has been
 * printed in full (case ignored; a match split across events is found at the event that ends
 * it). Null when it is nowhere.
 */
export function findText(tl: Timeline, query: string, from: number): number | null {
  const q = query.toLowerCase()
  if (!q || tl.length === 0) return null
  const start = Math.max(0, Math.min(from, tl.length))
  const scan = (a: number, b: number): number | null => {
    let carry = ''
    for (let i = a; i < b; i++) {
      const text = tl.outputOf(i)
      if (!text) continue
      const seen = carry + visibleText(text).toLowerCase()
      if (seen.includes(q)) return i
      carry = q.length > 1 ? seen.slice(-(q.length - 1)) : ''
    }
    return null
  }
  return scan(start, tl.length) ?? scan(0, start)
}

/** "m:ss" or "h:mm:ss". */
export function formatClock(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0))
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const ss = String(s % 60).padStart(2, '0')
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`
}

/** Why a file cannot be played in the app, or null when it can. */
export function refuseSize(bytes: number): string | null {
  if (bytes > MAX_PLAYABLE_BYTES) {
    return `录像过大（${Math.round(bytes / 1024 / 1024)} MiB，应用内播放上限 ${MAX_PLAYABLE_BYTES / 1024 / 1024} MiB），请导出后用外部播放器播放`
  }
  return null
}
