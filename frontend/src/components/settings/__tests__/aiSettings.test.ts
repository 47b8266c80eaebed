import { describe, expect, it } from 'vitest'
import { canSave, configInput, defaultInput, newConfigForm, normalizeOutputLimit, normalizeRounds, sanitizeForced } from '../aiSettings'

describe('AI settings rules', () => {
  it.each<[unknown, number]>([
    [0, 0], [-5, 0], [NaN, 0], ['', 0], ['abc', 0], [null, 0], [4000, 4000], ['20000', 20000], [50, 100],
    [100.9, 100], [199999.7, 199999], [250000, 200000],
  ])('output limit %j saves as %d', (v, want) => {
    expect(normalizeOutputLimit(v)).toBe(want)
  })

  it.each<[unknown, number | null]>([[10, 10], [0, 1], [-3, 1], [51, 50], ['7', 7], [2.6, 3], ['', null], ['x', null]])(
    'rounds %j → %j',
    (v, want) => {
      expect(normalizeRounds(v)).toBe(want)
    },
  )

  it('a new configuration starts on a local ollama, default only when first', () => {
    expect(newConfigForm(true)).toEqual({
      id: '', provider: 'ollama', baseUrl: 'http://localhost:11434', apiKey: '', model: 'llama3', temperature: 0.7,
      maxTokens: 4096, isDefault: true, sanitize: true,
    })
    expect(newConfigForm(false).isDefault).toBe(false)
  })

  it.each<[string, boolean, boolean]>([
    ['ollama', false, false],
    ['ollama', true, true],
    ['openai', false, true],
    ['anthropic', false, true],
    ['custom', false, true],
  ])('provider %s with masking %s saves masking %s', (provider, sanitize, want) => {
    expect(sanitizeForced(provider)).toBe(provider !== 'ollama')
    expect(configInput({ ...newConfigForm(false), provider, sanitize }).sanitize).toBe(want)
  })

  it('normalises the form and needs a base URL and a model', () => {
    const f = { ...newConfigForm(false), baseUrl: ' http://h:1 ', model: ' m ', apiKey: ' sk-1 ', temperature: '3', maxTokens: '0.5' }
    expect(configInput(f)).toMatchObject({ baseUrl: 'http://h:1', model: 'm', apiKey: 'sk-1', temperature: 2, maxTokens: 1 })
    expect(canSave(f)).toBe(true)
    expect(canSave({ ...f, baseUrl: '  ' })).toBe(false)
    expect(canSave({ ...f, model: '' })).toBe(false)
  })

  it('setting the default re-saves with an empty key', () => {
    const c = { id: 'x', provider: 'openai', baseUrl: 'u', model: 'm', temperature: 0.2, maxTokens: 10, isDefault: false, sanitize: true }
    expect(defaultInput({ ...c, hasApiKey: true, updatedAt: '' })).toEqual({ ...c, apiKey: '', isDefault: true })
  })
})
