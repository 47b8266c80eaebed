import { describe, expect, it } from 'vitest'
import { formatBytes, formatDate, formatDateTime, formatDuration, formatTime } from '../format'

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024 KB'],
    [1234567, '1.18 MB'],
    [5 * 1024 ** 3, '5 GB'],
    [1024 ** 4 * 2.25, '2.25 TB'],
    [1024 ** 5 * 3, '3 PB'],
    [1024 ** 6, '1024 PB'],
  ])('%d -> %s', (n, want) => {
    expect(formatBytes(n)).toBe(want)
  })
})

describe('formatDuration', () => {
  it.each([
    [0, '0ms'],
    [999, '999ms'],
    [1000, '1.0s'],
    [12345, '12.3s'],
    [59_999, '60.0s'],
    [60_000, '1m 0s'],
    [125_900, '2m 5s'],
    [3_599_999, '59m 59s'],
    [3_600_000, '1h 0m'],
    [8_100_000, '2h 15m'],
    [90_061_000, '25h 1m'],
  ])('%d ms -> %s', (ms, want) => {
    expect(formatDuration(ms)).toBe(want)
  })
})

describe('zh-CN times', () => {
  const t = new Date(2024, 2, 5, 9, 7, 30)
  it('formats date, time and both; empty for missing or invalid input', () => {
    expect(formatDate(t)).toBe(t.toLocaleDateString('zh-CN'))
    expect(formatTime(t)).toMatch(/^09:07$/)
    expect(formatDateTime(t.getTime())).toBe(`${formatDate(t)} ${formatTime(t)}`)
    expect(formatDate('')).toBe('')
    expect(formatTime(null)).toBe('')
    expect(formatDateTime('not a time')).toBe('')
  })
})
