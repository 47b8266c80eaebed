// Output flow control between the backend's pty reader and xterm.js.
//
// The backend pauses a session's pseudo-terminal once too many bytes are
// unacknowledged by the page. We acknowledge only after xterm.js has parsed
// the data (its write callback), so a flood such as `yes` can never pile up
// more than the backend's high-water mark inside the page.

/** Default number of parsed bytes that triggers an acknowledgement. */
export const ACK_THRESHOLD = 5000

/** Output events arriving within this many milliseconds are written together. */
export const BATCH_MS = 4

/** A batch is written at once when it grows beyond this many code units. */
export const MAX_BATCH = 256 * 1024

/**
 * Byte length of the UTF-8 encoding of `s`, without encoding it: 1, 2 or 3
 * bytes per UTF-16 code unit and 4 per surrogate pair. A lone surrogate
 * counts as the 3 bytes of the replacement character it would encode to.
 */
export function utf8ByteLength(s: string): number {
  let n = 0
  const len = s.length
  for (let i = 0; i < len; i++) {
    const c = s.charCodeAt(i)
    if (c < 0x80) n += 1
    else if (c < 0x800) n += 2
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < len) {
      const d = s.charCodeAt(i + 1)
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4
        i++
      } else n += 3
    } else n += 3
  }
  return n
}

export interface OutputPumpOptions {
  /** Writes one batch into the terminal and calls `done` once it is parsed. */
  write: (data: string, done: () => void) => void
  /** Reports parsed bytes to the backend (fire and forget). */
  ack: (bytes: number) => void
  ackThreshold?: number
  batchMs?: number
  maxBatch?: number
}

/**
 * Batches output chunks for a few milliseconds, hands them to the terminal
 * and accounts for the bytes parsed so far.
 */
export class OutputPump {
  private readonly opts: Required<OutputPumpOptions>
  private pending: string[] = []
  private pendingLength = 0
  private timer: ReturnType<typeof setTimeout> | null = null
  private unacked = 0
  private disposed = false

  constructor(opts: OutputPumpOptions) {
    this.opts = {
      ackThreshold: ACK_THRESHOLD,
      batchMs: BATCH_MS,
      maxBatch: MAX_BATCH,
      ...opts,
    }
  }

  /** Bytes parsed by the terminal and not yet acknowledged. */
  get unacknowledged(): number {
    return this.unacked
  }

  push(data: string): void {
    if (this.disposed || data.length === 0) return
    this.pending.push(data)
    this.pendingLength += data.length
    if (this.pendingLength >= this.opts.maxBatch) {
      this.flush()
    } else if (this.timer === null) {
      this.timer = setTimeout(() => this.flush(), this.opts.batchMs)
    }
  }

  /** Writes whatever is queued right now. */
  flush(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer)
      this.timer = null
    }
    if (this.disposed || this.pending.length === 0) return
    const data = this.pending.length === 1 ? this.pending[0] : this.pending.join('')
    this.pending = []
    this.pendingLength = 0
    this.opts.write(data, () => this.parsed(data))
  }

  /** Drops queued output; callbacks of writes in flight are ignored. */
  dispose(): void {
    this.disposed = true
    if (this.timer !== null) clearTimeout(this.timer)
    this.timer = null
    this.pending = []
    this.pendingLength = 0
  }

  private parsed(data: string): void {
    if (this.disposed) return
    this.unacked += utf8ByteLength(data)
    if (this.unacked >= this.opts.ackThreshold) {
      const bytes = this.unacked
      this.unacked = 0
      this.opts.ack(bytes)
    }
  }
}
