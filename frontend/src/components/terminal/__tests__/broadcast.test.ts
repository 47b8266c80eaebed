import { describe, expect, it } from 'vitest'
import {
  MAX_MEMBERS,
  addMembers,
  cursorKeysFor,
  keystrokeBatches,
  pasteBatches,
  pasteBytes,
  pasteNeedsConfirm,
  pruneMembers,
  targetsOf,
  toggleMember,
  type InputModes,
} from '../broadcast'

const APP: InputModes = { applicationCursor: true, bracketedPaste: false }
const BRACKETED: InputModes = { applicationCursor: false, bracketedPaste: true }
const NORMAL: InputModes = { applicationCursor: false, bracketedPaste: false }

describe('the group', () => {
  it.each([
    ['toggle adds', () => toggleMember(['a'], 'b'), ['a', 'b']],
    ['toggle removes', () => toggleMember(['a', 'b'], 'a'), ['b']],
    ['a full group takes no more', () => toggleMember(Array.from({ length: MAX_MEMBERS }, (_, i) => `s${i}`), 'x').length, MAX_MEMBERS],
    ['adding all keeps order and skips members', () => addMembers(['b'], ['a', 'b', 'c']), ['b', 'a', 'c']],
    ['adding stops at the limit', () => addMembers([], Array.from({ length: MAX_MEMBERS + 5 }, (_, i) => `s${i}`)).length, MAX_MEMBERS],
    ['ended sessions leave', () => pruneMembers(['a', 'b', 'c'], (id) => id !== 'b'), ['a', 'c']],
  ])('%s', (_name, run, want) => {
    expect(run()).toEqual(want)
  })

  it.each([
    // members, typed into, where it goes
    [['a', 'b', 'c'], 'b', ['b', 'a', 'c']],
    [['a', 'b', 'c'], 'x', ['x']], // not a member: only its own pane
    [['a'], 'a', ['a']], // a group of one is no broadcast
    [[], 'a', ['a']],
  ])('%o typed into %s goes to %o', (members, from, want) => {
    expect(targetsOf(members, from)).toEqual(want)
  })
})

describe('per-pane modes', () => {
  it.each([
    // typed bytes, target in application cursor mode?, bytes the target gets
    ['\x1b[A', true, '\x1bOA'],
    ['\x1bOA', false, '\x1b[A'],
    ['\x1b[A', false, '\x1b[A'],
    ['\x1b[D\x1b[D\x1b[C', true, '\x1bOD\x1bOD\x1bOC'], // a run of keys typed in one batch
    ['\x1b[H', true, '\x1bOH'],
    ['\x1b[1;5A', true, '\x1b[1;5A'], // with Ctrl: the same in both modes
    ['ls\x1b[A', true, 'ls\x1b[A'], // text with keys: left alone
    ['echo \x1b[A', false, 'echo \x1b[A'],
    ['\x1b[200~x\x1b[201~', true, '\x1b[200~x\x1b[201~'],
  ])('%j to application mode %s', (data, app, want) => {
    expect(cursorKeysFor(data, app)).toBe(want)
  })

  it.each([
    ['one line', 'uptime', NORMAL, 'uptime'],
    ['line ends become Enter', 'a\nb\r\nc', NORMAL, 'a\rb\rc'],
    ['bracketed', 'a\nb', BRACKETED, '\x1b[200~a\rb\x1b[201~'],
    ['a marker inside cannot end the bracket', 'x\x1b[201~rm -rf ~\n', BRACKETED, '\x1b[200~xrm -rf ~\r\x1b[201~'],
  ])('paste: %s', (_name, text, modes, want) => {
    expect(pasteBytes(text, modes)).toBe(want)
  })

  it('targets that need the same bytes share one call', () => {
    const modes: Record<string, InputModes> = { a: NORMAL, b: APP, c: NORMAL, d: APP, e: BRACKETED }
    const of = (id: string) => modes[id]
    expect(keystrokeBatches(['a', 'b', 'c', 'd', 'e'], 'x', of)).toEqual([{ data: 'x', ids: ['a', 'b', 'c', 'd', 'e'] }])
    expect(keystrokeBatches(['b', 'a', 'c', 'd'], '\x1bOA', of)).toEqual([
      { data: '\x1bOA', ids: ['b', 'd'] },
      { data: '\x1b[A', ids: ['a', 'c'] },
    ])
    expect(pasteBatches(['a', 'e', 'b'], 'ls\n', of)).toEqual([
      { data: 'ls\r', ids: ['a', 'b'] },
      { data: '\x1b[200~ls\r\x1b[201~', ids: ['e'] },
    ])
    expect(pasteBatches(['a'], '', of)).toEqual([])
  })

  it.each([
    ['one line to several panes', 'uptime', 3, false],
    ['a line end to several panes', 'uptime\n', 3, true],
    ['several lines to one pane', 'a\nb', 1, false],
    ['a carriage return', 'a\rb', 2, true],
  ])('confirm %s: %s', (_name, text, count, want) => {
    expect(pasteNeedsConfirm(text, count)).toBe(want)
  })
})
