import { describe, expect, it } from 'vitest'
import { ReplayGate, type OutputEventData } from '../replay'

function run(before: OutputEventData[], snapshot: { data?: string; mark?: number } | null, after: OutputEventData[]) {
  const out: string[] = []
  const gate = new ReplayGate((d) => out.push(d))
  for (const ev of before) gate.push(ev)
  const heldBack = out.length === 0
  gate.start(snapshot)
  for (const ev of after) gate.push(ev)
  return { text: out.join(''), heldBack, chunks: out }
}

const ev = (data: string, total?: number): OutputEventData => ({ data, type: 'data', total })

describe('ReplayGate: a view joining a running session', () => {
  // The session printed "abc" (total 3), "de" (5), "f" (6); the snapshot was taken at some
  // moment, events arrive before and after the snapshot's answer.
  const cases: Array<{
    name: string
    before: OutputEventData[]
    snapshot: { data?: string; mark?: number } | null
    after: OutputEventData[]
    want: string
  }> = [
    {
      name: 'events already in the snapshot are dropped, later ones kept',
      before: [ev('abc', 3), ev('de', 5)],
      snapshot: { data: 'abcde', mark: 5 },
      after: [ev('f', 6)],
      want: 'abcdef',
    },
    {
      name: 'an event that arrived before the snapshot but is newer than it is kept, once',
      before: [ev('abc', 3), ev('de', 5)],
      snapshot: { data: 'abc', mark: 3 },
      after: [ev('f', 6)],
      want: 'abcdef',
    },
    {
      name: 'late delivery of an event the snapshot already holds',
      before: [],
      snapshot: { data: 'abcde', mark: 5 },
      after: [ev('de', 5), ev('f', 6)],
      want: 'abcdef',
    },
    {
      name: 'a fresh session: empty snapshot, everything passes',
      before: [ev('abc', 3)],
      snapshot: { data: '', mark: 0 },
      after: [ev('de', 5)],
      want: 'abcde',
    },
    {
      name: 'no snapshot (the call failed): held events pass as they are',
      before: [ev('abc', 3)],
      snapshot: null,
      after: [ev('de', 5)],
      want: 'abcde',
    },
    {
      name: 'events without a count are shown',
      before: [ev('x')],
      snapshot: { data: 'abc', mark: 3 },
      after: [ev('y')],
      want: 'abcxy',
    },
    {
      name: 'terminal events are never written',
      before: [{ data: 'PROCESS_EXITED', type: 'event', total: 3 }],
      snapshot: { data: 'abc', mark: 3 },
      after: [{ data: 'CONNECTION_LOST', type: 'event', total: 3 }],
      want: 'abc',
    },
  ]
  it.each(cases)('$name', ({ before, snapshot, after, want }) => {
    const r = run(before, snapshot, after)
    expect(r.heldBack).toBe(true)
    expect(r.text).toBe(want)
  })

  it('writes the snapshot before anything held back and applies it only once', () => {
    const out: string[] = []
    const gate = new ReplayGate((d) => out.push(d))
    gate.push(ev('new', 8))
    expect(gate.open).toBe(false)
    gate.start({ data: 'screen', mark: 5 })
    gate.start({ data: 'again', mark: 0 })
    expect(gate.open).toBe(true)
    expect(out).toEqual(['screen', 'new'])
  })
})
