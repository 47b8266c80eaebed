import { describe, expect, it } from 'vitest'
import { historyOutcome } from '../history'

describe('historyOutcome: a status and a duration only when they are known', () => {
  it.each([
    { name: 'typed command line (older backends)', item: { duration: 0, success: true }, want: null },
    { name: 'typed command line', item: { duration: -1, success: true }, want: null },
    { name: 'no duration at all', item: { success: false }, want: null },
    { name: 'not a number', item: { duration: Number.NaN, success: true }, want: null },
    { name: 'measured success', item: { duration: 2003, success: true }, want: { success: true, duration: 2003 } },
    { name: 'measured failure', item: { duration: 5, success: false }, want: { success: false, duration: 5 } },
  ])('$name', ({ item, want }) => {
    expect(historyOutcome(item)).toEqual(want)
  })
})
