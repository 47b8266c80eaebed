import { describe, expect, it } from 'vitest'
import {
  CastReader,
  MAX_PLAYABLE_BYTES,
  Timeline,
  findText,
  formatClock,
  keyframeBefore,
  parseEvent,
  parseHeader,
  planSeek,
  refuseSize,
  visibleText,
  type Keyframe,
} from '../castTimeline'

const V3 = '{"version":3,"term":{"cols":80,"rows":24,"type":"xterm-256color"},"timestamp":1765000000,"title":"web","input":false}'
const ev = (t: number, code: string, data: string) => JSON.stringify([t, code, data])

function timeline(lines: string[], header = V3): Timeline {
  const r = new CastReader()
  expect(r.feed([header, ...lines].join('\n') + '\n')).toBe(true)
  expect(r.finish()).toBe(true)
  return r.timeline!
}

describe('reading a recording', () => {
  it.each([
    [V3, { version: 3, cols: 80, rows: 24, title: 'web', timestamp: 1765000000, idleTimeLimit: null }],
    ['{"version":2,"width":100,"height":30,"idle_time_limit":1.5}', { version: 2, cols: 100, rows: 30, title: '', timestamp: null, idleTimeLimit: 1.5 }],
    ['{"version":3,"term":{"cols":0,"rows":24}}', null],
    ['{"version":3,"term":{"cols":80,"rows":100000}}', null],
    ['{"version":1,"width":80,"height":24}', null],
    ['{"version":3}', null],
    ['[1, "o", "x"]', null],
    ['not json', null],
    ['', null],
  ])('header %s', (line, want) => {
    expect(parseHeader(line)).toEqual(want)
  })

  it.each([
    ['[0.5, "o", "hi"]', { time: 0.5, code: 'o', data: 'hi' }],
    ['[0, "r", "100x30"]', { time: 0, code: 'r', data: '100x30' }],
    ['[-1, "o", "x"]', null],
    ['[1, "o"]', null],
    ['[1, "o", 5]', null],
    ['["1", "o", "x"]', null],
    ['{"t":1}', null],
  ])('event %s', (line, want) => {
    expect(parseEvent(line)).toEqual(want)
  })

  it('takes pieces of whole lines, refuses a bad line, leaves out a cut-short last line', () => {
    const r = new CastReader()
    expect(r.feed(V3 + '\n' + ev(0.5, 'o', 'a') + '\n')).toBe(true)
    expect(r.feed(ev(1, 'i', 'typed') + '\n' + ev(1, 'o', 'b') + '\n\n[0.2, "o", "cut')).toBe(true)
    expect(r.finish()).toBe(true)
    expect(r.timeline!.length).toBe(2)
    expect(r.timeline!.timeOf(1)).toBeCloseTo(2.5) // the input's second goes to the next output

    const cases: Array<[string, string]> = [
      ['', '录像格式无效：没有文件头'],
      ['garbage\n', '录像格式无效（第 1 行）：不是 asciicast v2/v3 文件头'],
      [V3 + '\n' + ev(1, 'o', 'a') + '\n[1, "o"\n' + ev(1, 'o', 'b') + '\n', '录像格式无效（第 3 行）'],
    ]
    for (const [text, error] of cases) {
      const bad = new CastReader()
      const ok = bad.feed(text) && bad.finish()
      expect(ok).toBe(false)
      expect(bad.error).toBe(error)
    }
    expect(refuseSize(MAX_PLAYABLE_BYTES)).toBeNull()
    expect(refuseSize(2 * 1024 * 1024 * 1024)).toMatch(/^录像过大（2048 MiB/)
  })

  it('reads a v2 copy: absolute times become the same intervals', () => {
    const v3 = timeline([ev(0.5, 'o', 'a'), ev(0.25, 'r', '100x30'), ev(2, 'o', 'b')])
    const v2 = timeline(
      [ev(0.5, 'o', 'a'), ev(0.75, 'r', '100x30'), ev(2.75, 'o', 'b')],
      '{"version":2,"width":80,"height":24}',
    )
    for (const tl of [v3, v2]) {
      expect([0, 1, 2].map((i) => tl.timeOf(i))).toEqual([0.5, 0.75, 2.75])
      expect(tl.sizeAt(1)).toEqual({ cols: 80, rows: 24 })
      expect(tl.sizeAt(2)).toEqual({ cols: 100, rows: 30 })
    }
  })
})

describe('the timeline', () => {
  // Output at 1 s, a 60 s pause, output, a resize, output, the exit.
  const tl = () =>
    timeline([ev(1, 'o', 'one\r\n'), ev(60, 'o', 'two\r\n'), ev(0.5, 'r', '120x40'), ev(0.5, 'o', 'three'), ev(0, 'x', '0')])

  it.each([
    // cap, times of the events, duration
    [0, [1, 61, 61.5, 62, 62], 62],
    [2, [1, 3, 3.5, 4, 4], 4],
    [0.25, [0.25, 0.5, 0.75, 1, 1], 1],
  ])('idle cap %s', (cap, times, duration) => {
    const t = tl()
    t.idleCap = cap
    expect(times.map((_, i) => t.timeOf(i))).toEqual(times)
    expect(t.duration).toBe(duration)
  })

  it.each([
    // time (cap 2) -> events that have happened
    [0, 0],
    [0.99, 0],
    [1, 1],
    [2.5, 1],
    [3, 2],
    [3.9, 3],
    [4, 5],
    [100, 5],
  ])('by %s s, %s events happened', (t, n) => {
    const x = tl()
    x.idleCap = 2
    expect(x.indexAt(t)).toBe(n)
  })

  it('turns events into writes with the resizes between them, in order', () => {
    const t = tl()
    expect(t.steps(0, 5)).toEqual([{ write: 'one\r\ntwo\r\n' }, { resize: { cols: 120, rows: 40 } }, { write: 'three' }])
    expect(t.steps(3, 5)).toEqual([{ write: 'three' }])
    expect(t.steps(1, 1)).toEqual([])
    expect(t.charsBetween(0, 5)).toBe('one\r\ntwo\r\nthree'.length)
    expect(t.charsBetween(1, 2)).toBe(5)
    expect(t.isExit(4)).toBe(true)
  })
})

describe('seeking', () => {
  const kf = (index: number): Keyframe => ({ index, cols: 80, rows: 24, state: `k${index}` })
  const keyframes = [kf(100), kf(200), kf(300)]

  it.each([
    // current, target -> reset, keyframe index (null: from empty), from, to
    ['forward, no keyframe passed', 10, 50, false, null, 10, 50],
    ['forward within a keyframe span', 150, 190, false, null, 150, 190],
    ['forward past keyframes: the last one before the target', 10, 250, true, 200, 200, 250],
    ['forward onto a keyframe', 10, 300, true, 300, 300, 300],
    ['backward before any keyframe: from empty', 150, 50, true, null, 0, 50],
    ['backward: the keyframe before the target', 290, 210, true, 200, 200, 210],
    ['to the start', 290, 0, true, null, 0, 0],
    ['past the last keyframe', 0, 10_000, true, 300, 300, 10_000],
    ['standing', 250, 250, false, null, 250, 250],
  ])('%s', (_name, current, target, reset, kIndex, from, to) => {
    const plan = planSeek(current as number, target as number, keyframes)
    expect(plan.reset).toBe(reset)
    expect(plan.keyframe?.index ?? null).toBe(kIndex)
    expect([plan.from, plan.to]).toEqual([from, to])
  })

  it('finds the keyframe before an event by halves', () => {
    expect(keyframeBefore([], 5)).toBeNull()
    expect(keyframeBefore(keyframes, 99)).toBeNull()
    expect(keyframeBefore(keyframes, 100)?.index).toBe(100)
    expect(keyframeBefore(keyframes, 299)?.index).toBe(200)
  })
})

describe('finding text', () => {
  const tl = timeline([
    ev(1, 'o', '$ ls\r\n'),
    ev(1, 'o', '\x1b[1;31mERR\x1b[0mOR: disk\r\n'), // colours split the word
    ev(1, 'r', '100x30'),
    ev(1, 'o', 'fu'),
    ev(1, 'o', 'll\r\n\x1b]0;title\x07'), // "full" split across two events
    ev(1, 'o', 'error again\r\n'),
  ])

  it.each([
    ['error', 0, 1],
    ['ERROR: DISK', 0, 1],
    ['error', 2, 5],
    ['error', 6, 1], // from the end it starts again at the beginning
    ['full', 0, 4],
    ['title', 0, null], // a window title is not printed text
    ['absent', 0, null],
    ['', 0, null],
  ])('%s from event %s -> %s', (q, from, want) => {
    expect(findText(tl, q as string, from as number)).toBe(want)
  })

  it.each([
    ['\x1b[1;31mred\x1b[0m', 'red'],
    ['a\rb\x07c\x1b(Bd', 'abcd'],
    ['\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\', 'link'],
    ['\x1bP+q\x1b\\x', 'x'],
    ['line\r\nnext', 'line\nnext'],
  ])('visible text of %j', (s, want) => {
    expect(visibleText(s)).toBe(want)
  })

  it.each([
    [0, '0:00'],
    [61.9, '1:01'],
    [3600 + 62, '1:01:02'],
    [NaN, '0:00'],
  ])('clock %s', (s, want) => {
    expect(formatClock(s)).toBe(want)
  })
})
