import { describe, expect, it } from 'vitest'
import { clampFontSize } from '../fontSize'

describe('clampFontSize', () => {
  it.each([
    [40, 32],
    [7.6, 8],
    [7.4, 8],
    [14.5, 15],
    [8, 8],
    [32, 32],
    [-3, 8],
    [NaN, 14],
  ])('%d -> %d', (v, want) => {
    expect(clampFontSize(v)).toBe(want)
  })
})
