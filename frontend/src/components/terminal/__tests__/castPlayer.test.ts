// The player against real (unattached) terminals: a seek that restores a keyframe shows what
// writing the whole recording from the start shows.
import { afterEach, describe, expect, it } from 'vitest'
import { CastPlayer, type CastPiece } from '../castPlayer'
import { TerminalFrontend } from '../TerminalFrontend'

const HEADER = '{"version":3,"term":{"cols":40,"rows":10,"type":"xterm-256color"},"timestamp":1,"title":"t","input":false}'

function recording(): string {
  const lines = [HEADER]
  for (let i = 0; i < 60; i++) {
    // Colours, cursor moves and a resize half-way: state a keyframe has to carry.
    lines.push(JSON.stringify([0.5, 'o', `\x1b[3${i % 8}mline ${i}\x1b[0m ${'x'.repeat(i % 7)}\r\n`]))
    if (i === 30) lines.push(JSON.stringify([0.1, 'r', '50x12']))
    if (i % 10 === 9) lines.push(JSON.stringify([0, 'o', `\x1b[2;5Hmark-${i}\x1b[12;1H`]))
  }
  return lines.join('\n') + '\n'
}

/** Reads from a string in pieces of whole lines, as the backend answers. */
function reader(text: string, calls: number[] = []) {
  return async (offset: number, limit: number): Promise<CastPiece> => {
    calls.push(offset)
    const max = Math.min(text.length, offset + Math.min(limit, 300))
    let end = text.lastIndexOf('\n', max - 1) + 1
    if (end <= offset) end = max
    return { text: text.slice(offset, end), next: end, size: text.length, eof: end >= text.length }
  }
}

const made: TerminalFrontend[] = []
const term = () => {
  const t = new TerminalFrontend({ fontSize: 14, theme: {}, scrollback: 1000, readOnly: true })
  made.push(t)
  return t
}
afterEach(() => {
  for (const t of made.splice(0)) t.dispose()
})

// The player reports each change; a seek has settled when the view stands at its target.
let changed: () => void = () => {}
const onChange = () => changed()
function settled(p: CastPlayer): Promise<void> {
  return new Promise((resolve) => {
    changed = () => {
      if (p.timeline && p.current === p.timeline.indexAt(p.position)) resolve()
    }
    changed()
  })
}

describe('the cast player', () => {
  it('reads in pieces, leaves keyframes, and a seek shows what a full replay shows', async () => {
    const text = recording()
    const calls: number[] = []
    const view = term()
    const p = new CastPlayer(reader(text, calls), view, term(), onChange, () => 0, 300)
    await p.load()
    expect(p.error).toBe('')
    expect(p.loaded).toBe(true)
    expect(calls.length).toBeGreaterThan(5)
    expect(p.keyframes.length).toBeGreaterThanOrEqual(3)
    const tl = p.timeline!
    tl.idleCap = 0

    for (const target of [tl.timeOf(45), tl.timeOf(5), tl.timeOf(64), tl.timeOf(33), tl.duration]) {
      p.seek(target)
      await settled(p)
      // The same moment written from the start into a fresh terminal.
      const fresh = term()
      fresh.resizeGrid(40, 10)
      for (const step of tl.steps(0, p.current)) {
        if ('resize' in step) fresh.resizeGrid(step.resize.cols, step.resize.rows)
        else await new Promise<void>((r) => fresh.write(step.write, r))
      }
      const screen = (t: TerminalFrontend) => t.readBuffer().split('\n').slice(-8).join('\n')
      expect(screen(view)).toBe(screen(fresh))
      expect([view.cols, view.rows]).toEqual([fresh.cols, fresh.rows])
    }

    expect(p.find('mark-49')).toBe(true)
    await settled(p)
    expect(view.readBuffer()).toContain('mark-49')
    expect(p.find('no such text')).toBe(false)
    p.close()
  })

  it.each([
    ['garbage\n', '录像格式无效（第 1 行）：不是 asciicast v2/v3 文件头'],
    [HEADER + '\n[1, "o"\n[1, "o", "x"]\n', '录像格式无效（第 2 行）'],
  ])('refuses a malformed file %#', async (text, error) => {
    const p = new CastPlayer(reader(text), term(), term())
    await p.load()
    expect(p.error).toBe(error)
    expect(p.loaded).toBe(false)
  })

  it('refuses a huge file from its first answer, reading nothing more', async () => {
    const calls: number[] = []
    const huge = async (offset: number): Promise<CastPiece> => {
      calls.push(offset)
      return { text: HEADER + '\n', next: HEADER.length + 1, size: 2 * 1024 ** 3, eof: false }
    }
    const p = new CastPlayer(huge, term(), term())
    await p.load()
    expect(p.error).toMatch(/^录像过大/)
    expect(calls).toEqual([0])
  })
})
