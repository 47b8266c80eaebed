import { afterEach, describe, expect, it } from 'vitest'
import { CLAMPED_SEQUENCES, clampedCount, type ClampRule } from '../escapeClamp'
import { TerminalFrontend } from '../TerminalFrontend'

const MAX = 2147483647 // what xterm.js's parser caps a parameter at
const rule = (final: string) => CLAMPED_SEQUENCES.find((r) => r.final === final)!

describe('clampedCount', () => {
  const size = { cols: 80, rows: 24 }
  it.each([
    // final, count, size, cut count (null: runs as written)
    ['b', 0, size, null],
    ['b', 80, size, null],
    ['b', 81, size, 80],
    ['b', MAX, size, 80],
    ['S', 24, size, null],
    ['S', 10_000_000, size, 24],
    ['T', 25, size, 24],
    ['L', MAX, size, 24],
    ['M', MAX, size, 24],
    ['I', 81, size, 80],
    ['Z', MAX, size, 80],
    ['S', 5, { cols: 80, rows: 0 }, 1], // a screen not laid out yet still allows one step
  ] as const)('CSI %s with %d on %o runs with %s', (final, count, s, want) => {
    expect(clampedCount(rule(final), count, s)).toBe(want)
  })

  it('covers the looping sequences of xterm.js 6, each with the bound that makes larger counts equal', () => {
    expect(CLAMPED_SEQUENCES.map((r: ClampRule) => `${r.final}:${r.bound}`).sort()).toEqual(
      ['I:cols', 'L:rows', 'M:rows', 'S:rows', 'T:rows', 'Z:cols', 'b:cols'].sort(),
    )
  })
})

// A real xterm.js terminal (80x24, not attached to the page), written to the
// way a tab writes shell output.
describe('a terminal given huge counts', () => {
  let fe: TerminalFrontend | null = null
  afterEach(() => {
    fe?.dispose()
    fe = null
  })

  const write = (t: TerminalFrontend, data: string) => new Promise<void>((resolve) => t.write(data, resolve))

  // 24 distinct rows, then the cursor at row 6, column 11.
  const SCREEN = Array.from({ length: 24 }, (_, i) => `row${String(i).padStart(2, '0')} ` + 'abcdefghij'.repeat(6)).join('\r\n')
  const SETUP = '\x1b[H\x1b[2J' + SCREEN + '\x1b[6;11H'

  /** The text after `setup` + the sequence with `count`, with "#" printed where the cursor ended. */
  async function screenAfter(setup: string, seq: (n: number) => string, count: number): Promise<string> {
    const t = new TerminalFrontend({ fontSize: 14, theme: {} })
    fe = t
    await write(t, setup + seq(count) + '#')
    const text = t.readBuffer()
    t.dispose()
    fe = null
    return text
  }

  it('rewrites counts inside xterm.js rather than dropping the sequence', () => {
    fe = new TerminalFrontend({ fontSize: 14, theme: {} })
    expect(fe.escapeClampMode).toBe('rewrite')
  })

  it('x then CSI 2147483647 b repeats the x one row wide', async () => {
    fe = new TerminalFrontend({ fontSize: 14, theme: {} })
    await write(fe, 'x\x1b[2147483647b')
    const text = fe.readBuffer()
    expect(fe.cols).toBe(80)
    expect(text).toBe('x'.repeat(81))
  })

  it('CSI 10000000 S scrolls the screen empty', async () => {
    fe = new TerminalFrontend({ fontSize: 14, theme: {} })
    await write(fe, SETUP + '\x1b[10000000S')
    expect(fe.readBuffer()).toBe('')
  })

  // Every count-driven sequence, looping or not in xterm.js 6: the huge count
  // finishes and leaves the same screen as the bound does.
  it.each([
    ['REP', 'x', (n: number) => `\x1b[${n}b`, 80],
    ['SU', SETUP, (n: number) => `\x1b[${n}S`, 24],
    ['SD', SETUP, (n: number) => `\x1b[${n}T`, 24],
    ['IL', SETUP, (n: number) => `\x1b[${n}L`, 24],
    ['DL', SETUP, (n: number) => `\x1b[${n}M`, 24],
    ['CHT', SETUP, (n: number) => `\x1b[${n}I`, 80],
    ['CBT', SETUP, (n: number) => `\x1b[${n}Z`, 80],
    ['ICH', SETUP, (n: number) => `\x1b[${n}@`, 80],
    ['DCH', SETUP, (n: number) => `\x1b[${n}P`, 80],
    ['ECH', SETUP, (n: number) => `\x1b[${n}X`, 80],
    ['CUU', SETUP, (n: number) => `\x1b[${n}A`, 24],
    ['CUD', SETUP, (n: number) => `\x1b[${n}B`, 24],
    ['CUF', SETUP, (n: number) => `\x1b[${n}C`, 80],
    ['CUB', SETUP, (n: number) => `\x1b[${n}D`, 80],
    ['CNL', SETUP, (n: number) => `\x1b[${n}E`, 24],
    ['CPL', SETUP, (n: number) => `\x1b[${n}F`, 24],
    ['HPR', SETUP, (n: number) => `\x1b[${n}a`, 80],
    ['VPR', SETUP, (n: number) => `\x1b[${n}e`, 24],
    ['SL', SETUP, (n: number) => `\x1b[${n} @`, 80],
    ['SR', SETUP, (n: number) => `\x1b[${n} A`, 80],
    ['DECIC', SETUP, (n: number) => `\x1b[${n}'}`, 80],
    ['DECDC', SETUP, (n: number) => `\x1b[${n}'~`, 80],
  ] as const)('%s', async (_name, setup, seq, bound) => {
    const huge = await screenAfter(setup, seq, MAX)
    expect(huge).toBe(await screenAfter(setup, seq, bound))
    // The setup gives the sequence something to change.
    expect(huge).not.toBe(await screenAfter(setup, seq, 1))
  })
})
