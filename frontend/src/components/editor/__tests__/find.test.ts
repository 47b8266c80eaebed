import { describe, expect, it } from 'vitest'
import { findMatches, initialQuery, matchAtOrAfter, matchCountText, stepMatch } from '../find'

describe('find in the editor', () => {
  it.each([
    ['aaaa', 'aa', true, [[0, 2], [2, 4]]], // no overlap
    ['Foo foo FOO', 'foo', false, [[0, 3], [4, 7], [8, 11]]],
    ['Foo foo FOO', 'foo', true, [[4, 7]]],
    ['abc', '', false, []],
    ['abc', 'x', false, []],
  ])('%j / %j (case %s)', (text, q, cs, want) => {
    expect(findMatches(text, q, cs).matches.map((m) => [m.from, m.to])).toEqual(want)
  })

  it('stops at the cap and says so', () => {
    const list = findMatches('x'.repeat(10), 'x', true, 4)
    expect([list.matches.length, list.capped]).toEqual([4, true])
    expect(matchCountText(list, 0)).toBe('1/4+')
    expect(matchCountText({ matches: [], capped: false }, -1)).toBe('无结果')
  })

  it('goes to the first match at or after the cursor, wrapping; steps wrap both ways', () => {
    const { matches } = findMatches('ab ab ab', 'ab', true)
    expect([0, 1, 3, 7].map((p) => matchAtOrAfter(matches, p))).toEqual([0, 1, 1, 0])
    expect(matchAtOrAfter([], 3)).toBe(-1)
    expect([stepMatch(3, 2, 1), stepMatch(3, 0, -1), stepMatch(3, -1, -1), stepMatch(0, 0, 1)]).toEqual([0, 2, 2, -1])
  })

  it('opens with a one-line selection of at most 200 characters', () => {
    expect(initialQuery('word', 'old')).toBe('word')
    expect(initialQuery('two\nlines', 'old')).toBe('old')
    expect(initialQuery('x'.repeat(201), 'old')).toBe('old')
    expect(initialQuery('', 'old')).toBe('old')
  })
})
