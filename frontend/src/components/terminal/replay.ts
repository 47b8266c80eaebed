// Joining a running session: the view shows the backend's snapshot of the session's
// output (raw, so the screen redraws) and then only the output that came after it.
//
// Every "terminal:output:" event carries `total`, the session's output count after its
// data; the snapshot carries `mark`, the count its data ends at. An event at or below the
// mark is already in the snapshot; the others are new. Events that arrive before the
// snapshot does are held back, so output printed while the snapshot travels is neither
// lost nor shown twice.

export interface OutputEventData {
  data?: string
  type?: string
  total?: number
}

export class ReplayGate {
  private mark: number | null = null
  private held: OutputEventData[] = []

  /** `deliver` receives each chunk of new output, in order. */
  constructor(private readonly deliver: (data: string) => void) {}

  /** Whether the snapshot has been applied (events now pass straight through). */
  get open(): boolean {
    return this.mark !== null
  }

  /** An output event of the session, as it arrives. */
  push(ev: OutputEventData | null | undefined) {
    if (!ev || ev.type === 'event' || typeof ev.data !== 'string') return
    if (this.mark === null) {
      this.held.push(ev)
      return
    }
    if (this.isNew(ev)) this.deliver(ev.data)
  }

  /**
   * Applies the snapshot: its data first (when there is any), then the held events after
   * its mark. Without a snapshot (the call failed) the held events pass as they are.
   */
  start(snapshot: { data?: string; mark?: number } | null) {
    if (this.mark !== null) return
    const mark = snapshot && typeof snapshot.mark === 'number' ? snapshot.mark : -1
    this.mark = mark
    if (snapshot && typeof snapshot.data === 'string' && snapshot.data !== '') this.deliver(snapshot.data)
    const held = this.held
    this.held = []
    for (const ev of held) if (this.isNew(ev)) this.deliver(ev.data as string)
  }

  private isNew(ev: OutputEventData): boolean {
    // An event without a count (an older backend) cannot be placed: show it.
    return typeof ev.total !== 'number' || ev.total > (this.mark as number)
  }
}
