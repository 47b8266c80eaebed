// Rules of the "AI 设置" page: providers, the output-limit choices and how
// the limits are normalised, and the model configuration form.

import type { AiConfig, AiConfigInput } from '@/api/ai'

export const PROVIDERS = [
  { id: 'ollama', label: 'Ollama（本地）' },
  { id: 'openai', label: 'OpenAI' },
  { id: 'anthropic', label: 'Anthropic' },
  { id: 'custom', label: '自定义（OpenAI 兼容）' },
] as const

export const OLLAMA_BASE_URL = 'http://localhost:11434'

export const OUTPUT_LIMITS = [
  { label: '不限', value: 0 },
  { label: '4K', value: 4000 },
  { label: '20K', value: 20000 },
  { label: '100K', value: 100000 },
  { label: '200K（最大）', value: 200000 },
] as const

/** What is saved for a chosen output limit: not a positive number → 0 (no limit); else 100..200,000, rounded down. */
export function normalizeOutputLimit(v: unknown): number {
  const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v
  if (typeof n !== 'number' || !Number.isFinite(n) || n <= 0) return 0
  return Math.min(200000, Math.max(100, Math.floor(n)))
}

/** The round limit to save, or null for a value that is not a number (the field goes back). */
export function normalizeRounds(v: unknown): number | null {
  const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v
  if (typeof n !== 'number' || !Number.isFinite(n)) return null
  return Math.min(50, Math.max(1, Math.round(n)))
}

export interface ConfigForm {
  id: string
  provider: string
  baseUrl: string
  apiKey: string
  model: string
  temperature: number | string
  maxTokens: number | string
  isDefault: boolean
  sanitize: boolean
}

export function newConfigForm(first: boolean): ConfigForm {
  return {
    id: '', provider: 'ollama', baseUrl: OLLAMA_BASE_URL, apiKey: '', model: 'llama3', temperature: 0.7,
    maxTokens: 4096, isDefault: first, sanitize: true,
  }
}

/** Editing starts from the stored record with an empty key (an empty key keeps the stored one). */
export function formFromConfig(c: AiConfig): ConfigForm {
  return {
    id: c.id, provider: c.provider, baseUrl: c.baseUrl, apiKey: '', model: c.model, temperature: c.temperature,
    maxTokens: c.maxTokens, isDefault: c.isDefault, sanitize: c.sanitize,
  }
}

/** Masking before sending can be switched off only for a local model (ollama). */
export function sanitizeForced(provider: string): boolean {
  return provider !== 'ollama'
}

export function canSave(f: ConfigForm): boolean {
  return f.baseUrl.trim() !== '' && f.model.trim() !== ''
}

function toNumber(v: number | string, fallback: number): number {
  const n = typeof v === 'number' ? v : Number(String(v).trim())
  return Number.isFinite(n) ? n : fallback
}

/** The record sent to SaveAiConfig: texts trimmed, temperature within 0..2, max tokens a whole number of at least 1. */
export function configInput(f: ConfigForm): AiConfigInput {
  return {
    id: f.id,
    provider: f.provider,
    baseUrl: f.baseUrl.trim(),
    apiKey: f.apiKey.trim(),
    model: f.model.trim(),
    temperature: Math.min(2, Math.max(0, toNumber(f.temperature, 0.7))),
    maxTokens: Math.max(1, Math.floor(toNumber(f.maxTokens, 4096))),
    isDefault: f.isDefault,
    sanitize: sanitizeForced(f.provider) ? true : f.sanitize,
  }
}

/** Setting a configuration as the default re-saves it unchanged with an empty key (the stored key stays). */
export function defaultInput(c: AiConfig): AiConfigInput {
  return { ...configInput(formFromConfig(c)), isDefault: true, sanitize: c.sanitize }
}
