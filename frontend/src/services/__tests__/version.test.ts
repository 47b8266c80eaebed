import { describe, expect, it } from 'vitest'
import { isNewerVersion } from '../version'

describe('isNewerVersion', () => {
  it.each([
    // latest, current, newer?
    ['', '1.0.0', false],
    [null, '1.0.0', false],
    ['1.0.0', '', true],
    ['1.0.0', '1.0.0', false],
    ['v1.0.0', '1.0.0', false],
    ['1.0', '1.0.0', false],
    ['1.0.1', '1.0.0', true],
    ['1.2.0', '1.10.0', false],
    ['1.10.0', '1.9.9', true],
    ['2', '1.9.9', true],
    ['1.0.0', 'v1.0.1', false],
    ['1.0.0.5', '1.0.0', false], // only three parts count
    ['1.0.0-beta', '1.0.0', true],
    ['1.0.0', 'dev', true],
  ])('%s newer than %s: %s', (latest, current, want) => {
    expect(isNewerVersion(latest, current)).toBe(want)
  })
})
