// Playing a recording into a terminal view: the file is read in pieces (whole lines) and parsed
// as it comes; a second terminal that is never shown runs through the output once and leaves a
// keyframe (its serialized state) every KEYFRAME_EVERY_CHARS of output, so a seek restores the
// nearest keyframe and writes at most that much after it. The view writes only after its
// previous write was parsed, so a flood never piles up in the page. The rules are in
// castTimeline.ts.

import {
  CastReader,
  DEFAULT_IDLE_CAP,
  KEYFRAME_EVERY_CHARS,
  KEYFRAME_SCROLLBACK,
  READ_CHUNK_BYTES,
  keyframeDue,
  findText,
  planSeek,
  refuseSize,
  type Keyframe,
  type SeekPlan,
  type Timeline,
} from './castTimeline'

/** What the player needs of a terminal (TerminalFrontend has it). */
export interface PlayerScreen {
  write(data: string, done?: () => void): void
  resizeGrid(cols: number, rows: number): void
  reset(): void
  serialize(scrollback: number): string
}

export interface CastPiece {
  text: string
  next: number
  size: number
  eof: boolean
}

export type ReadPiece = (offset: number, limit: number) => Promise<CastPiece>

const written = (screen: PlayerScreen, data: string) =>
  new Promise<void>((resolve) => screen.write(data, () => resolve()))

export class CastPlayer {
  readonly reader = new CastReader()
  readonly keyframes: Keyframe[] = []
  /** Why the file cannot be played ("" while it can). */
  error = ''
  loaded = false
  /** Bytes of the file read so far, of `size`. */
  bytesRead = 0
  size = 0
  playing = false
  speed = 1
  /** Seconds from the start, under the idle cap. */
  position = 0
  /** Events the view shows ([0, current)). */
  current = 0

  private busy = false
  private closed = false
  private shadowAt = 0
  private lastKeyframeAt = 0
  private wallBase = 0
  private positionBase = 0
  private frame: number | null = null

  constructor(
    private readonly read: ReadPiece,
    private readonly view: PlayerScreen,
    private readonly shadow: PlayerScreen,
    private readonly changed: () => void = () => {},
    private readonly now: () => number = () => performance.now(),
    private readonly keyframeEvery = KEYFRAME_EVERY_CHARS,
  ) {}

  get timeline(): Timeline | null {
    return this.reader.timeline
  }

  /** A write into the view is under way. */
  get isBusy(): boolean {
    return this.busy
  }

  get duration(): number {
    return this.timeline?.duration ?? 0
  }

  /** Reads the whole file piece by piece; the view may play what has arrived meanwhile. */
  async load(): Promise<void> {
    let offset = 0
    let applied = false
    for (;;) {
      if (this.closed) return
      let piece: CastPiece
      try {
        piece = await this.read(offset, READ_CHUNK_BYTES)
      } catch (err) {
        this.fail(err instanceof Error ? err.message : String(err))
        return
      }
      const refused = refuseSize(piece.size)
      if (refused) {
        this.fail(refused)
        return
      }
      this.size = piece.size
      this.bytesRead = piece.next
      if (!this.reader.feed(piece.text) || (piece.eof && !this.reader.finish())) {
        this.fail(this.reader.error)
        return
      }
      const tl = this.timeline
      if (tl && !applied) {
        applied = true
        tl.idleCap = tl.header.idleTimeLimit ?? DEFAULT_IDLE_CAP
        this.view.resizeGrid(tl.header.cols, tl.header.rows)
        this.shadow.resizeGrid(tl.header.cols, tl.header.rows)
      }
      await this.buildKeyframes(piece.eof)
      this.changed()
      if (piece.eof || piece.next <= offset) break
      offset = piece.next
    }
    this.loaded = true
    this.changed()
  }

  /** Runs the hidden terminal through what arrived, leaving keyframes on the way. */
  private async buildKeyframes(last: boolean) {
    const tl = this.timeline
    if (!tl) return
    let i = this.shadowAt
    while (i < tl.length && !this.closed) {
      if (keyframeDue(tl.charsBetween(this.lastKeyframeAt, i + 1), this.keyframeEvery)) {
        await this.runShadow(i + 1)
        const size = tl.sizeAt(i + 1)
        this.keyframes.push({ index: i + 1, ...size, state: this.shadow.serialize(KEYFRAME_SCROLLBACK) })
        this.lastKeyframeAt = i + 1
      }
      i++
    }
    if (last) return
    await this.runShadow(tl.length)
  }

  private async runShadow(to: number) {
    const tl = this.timeline
    if (!tl || to <= this.shadowAt) return
    for (const step of tl.steps(this.shadowAt, to)) {
      if ('resize' in step) this.shadow.resizeGrid(step.resize.cols, step.resize.rows)
      else await written(this.shadow, step.write)
    }
    this.shadowAt = to
  }

  private fail(msg: string) {
    this.error = msg || '录像无法播放'
    this.pause()
    this.changed()
  }

  // --- playing ---

  play() {
    if (this.error || !this.timeline || this.closed) return
    if (this.loaded && this.position >= this.duration) this.seek(0)
    this.playing = true
    this.rebase()
    this.tick()
  }

  pause() {
    this.playing = false
    if (this.frame !== null) cancelAnimationFrame(this.frame)
    this.frame = null
    this.changed()
  }

  setSpeed(s: number) {
    this.speed = Math.max(1, Math.min(8, s))
    this.rebase()
    this.changed()
  }

  /** Changes the idle cap; the view keeps the moment it shows. */
  setIdleCap(cap: number) {
    const tl = this.timeline
    if (!tl) return
    tl.idleCap = cap
    this.position = this.current > 0 ? tl.timeOf(this.current - 1) : 0
    this.rebase()
    this.changed()
  }

  /** Shows the moment `t` (seconds under the cap). */
  seek(t: number) {
    const tl = this.timeline
    if (!tl) return
    this.position = Math.max(0, Math.min(t, tl.duration))
    this.rebase()
    this.sync()
    this.changed()
  }

  /**
   * Jumps to the next moment, after the one shown, where `query` was printed; false when it
   * is nowhere in the recording.
   */
  find(query: string): boolean {
    const tl = this.timeline
    if (!tl) return false
    const at = findText(tl, query, this.current)
    if (at === null) return false
    this.seek(tl.timeOf(at))
    return true
  }

  close() {
    this.closed = true
    this.pause()
  }

  private rebase() {
    this.wallBase = this.now()
    this.positionBase = this.position
  }

  private tick = () => {
    this.frame = null
    if (!this.playing || this.closed) return
    const tl = this.timeline
    if (!tl) return
    this.position = this.positionBase + ((this.now() - this.wallBase) / 1000) * this.speed
    if (this.position >= tl.duration && this.loaded) {
      this.position = tl.duration
      this.sync()
      this.pause()
      return
    }
    this.position = Math.min(this.position, tl.duration)
    this.sync()
    this.changed()
    this.frame = requestAnimationFrame(this.tick)
  }

  /** Brings the view to the position; one write at a time. */
  private sync() {
    const tl = this.timeline
    if (!tl || this.busy || this.closed) return
    const target = tl.indexAt(this.position)
    if (target === this.current) return
    const plan = planSeek(this.current, target, this.keyframes)
    this.busy = true
    void this.apply(plan).then(() => {
      this.busy = false
      this.current = plan.to
      this.changed()
      this.sync()
    })
  }

  /** Writes a plan into the view; resizes wait for the output before them. */
  private async apply(plan: SeekPlan) {
    const tl = this.timeline
    if (!tl) return
    if (plan.reset) {
      this.view.reset()
      const size = plan.keyframe ?? tl.sizeAt(0)
      this.view.resizeGrid(size.cols, size.rows)
      if (plan.keyframe) await written(this.view, plan.keyframe.state)
    }
    for (const step of tl.steps(plan.from, plan.to)) {
      if ('resize' in step) this.view.resizeGrid(step.resize.cols, step.resize.rows)
      else await written(this.view, step.write)
    }
  }
}
