import { describe, expect, it } from 'vitest'
import {
  applyInput,
  groupPresets,
  presetMatches,
  replacementInput,
  suggestPresets,
  type CommandPreset,
} from '../commandLine'

function preset(command: string, name = command, category = ''): CommandPreset {
  return { id: command, name, command, category, builtin: false, sortOrder: 0 }
}

describe('applyInput', () => {
  const cases: Array<[string, string[], string, string[]]> = [
    // start line, keystrokes, resulting line, submitted lines
    ['', ['l', 's'], 'ls', []],
    ['', ['l', 's', ' -la', '\r'], '', ['ls -la']],
    ['', ['  df -h  ', '\n'], '', ['df -h']],
    ['', ['   ', '\r'], '', []],
    ['lss', ['\x7f'], 'ls', []],
    ['ls', ['\b', '\b', '\b'], '', []],
    ['ab😀', ['\x7f'], 'ab', []],
    ['ls', ['\x03'], '', []],
    ['ls', ['\x1b[A'], '', []],
    ['', ['echo 1\recho 2\r'], '', ['echo 1', 'echo 2']],
    ['', ['中文'], '中文', []],
  ]
  it.each(cases)('from %j after %j gives %j', (start, keys, line, submitted) => {
    let cur = start
    const all: string[] = []
    for (const k of keys) {
      const r = applyInput(cur, k)
      cur = r.line
      all.push(...r.submitted)
    }
    expect(cur).toBe(line)
    expect(all).toEqual(submitted)
  })
})

describe('suggestPresets', () => {
  const presets = [preset('ls'), preset('ls -la'), preset('LS -R'), preset('kubectl get pods')]

  it('offers commands that extend the typed line, never the line itself', () => {
    expect(suggestPresets(presets, 'ls').map((p) => p.command)).toEqual(['ls -la', 'LS -R'])
    expect(suggestPresets(presets, '  KUBE').map((p) => p.command)).toEqual(['kubectl get pods'])
  })

  it('offers nothing for an empty line unless asked, and at most six', () => {
    const many = Array.from({ length: 9 }, (_, i) => preset(`cmd ${i}`))
    expect(suggestPresets(many, '  ')).toEqual([])
    expect(suggestPresets(many, '', true)).toHaveLength(6)
    expect(suggestPresets(many, 'cmd')).toHaveLength(6)
  })

  it('replaces the typed characters with DELs before the command', () => {
    expect(replacementInput('ls', 'ls -la')).toBe('\x7f\x7fls -la')
    expect(replacementInput('中😀', 'x')).toBe('\x7f\x7fx')
  })
})

describe('presetMatches', () => {
  const p = preset('kubectl get pods -A', '查看所有 Pod')
  const cases: Array<[string, boolean]> = [
    ['', true],
    ['GET PODS', true], // case and blanks ignored
    ['getpods', true],
    ['kgp', true], // characters in order
    ['所有pod', true],
    ['pdk', false],
    ['docker', false],
  ]
  it.each(cases)('query %j -> %s', (q, expected) => {
    expect(presetMatches(p, q)).toBe(expected)
  })
})

describe('groupPresets', () => {
  it('groups by category in order of appearance, empty as 自定义', () => {
    const groups = groupPresets([
      preset('a', 'a', 'k8s'),
      preset('b', 'b', ''),
      preset('c', 'c', 'k8s'),
      preset('d', 'd', '自定义'),
    ])
    expect(groups.map((g) => [g.category, g.presets.map((p) => p.command)])).toEqual([
      ['k8s', ['a', 'c']],
      ['自定义', ['b', 'd']],
    ])
  })
})
