// Risk levels of commands the assistant proposes, and what each decides: the
// badge colour, whether filling it into the terminal asks first, and the
// unlock word a critical command needs.

import type { DiagnosisResult } from '@/api/ai'

export type RiskLevel = 'safe' | 'low' | 'high' | 'critical'

/** A level name as the backend sends it; anything unknown counts as "high". */
export function riskLevel(v: unknown): RiskLevel {
  return v === 'safe' || v === 'low' || v === 'critical' ? v : 'high'
}

export const RISK_LABELS: Record<RiskLevel, string> = {
  safe: '安全',
  low: '低风险',
  high: '高危',
  critical: '极高危',
}

export type RiskTone = 'green' | 'yellow' | 'red'

/** Badge colour: green for safe and low, yellow for high, red for critical. */
export function riskTone(v: unknown): RiskTone {
  const level = riskLevel(v)
  return level === 'critical' ? 'red' : level === 'high' ? 'yellow' : 'green'
}

/** Filling the command into the terminal goes through the risk dialog first. */
export function needsRiskDialog(v: unknown): boolean {
  const level = riskLevel(v)
  return level === 'high' || level === 'critical'
}

/** The level of a diagnosis's suggested command: its `risks` entry, else "safe". */
export function diagnosisCommandRisk(d: Pick<DiagnosisResult, 'risks'>, index: number): RiskLevel {
  const entry = Array.isArray(d.risks) ? d.risks[index] : undefined
  return entry === undefined ? 'safe' : riskLevel(entry)
}

export const UNLOCK_WORD = 'ecmie'

/** The confirmation card's field: exactly the word. */
export function confirmStepUnlocked(risk: unknown, typed: string | undefined): boolean {
  return riskLevel(risk) !== 'critical' || typed === UNLOCK_WORD
}

/** The risk dialog's field: the word, surrounding blanks ignored. */
export function riskDialogUnlocked(risk: unknown, typed: string): boolean {
  return riskLevel(risk) !== 'critical' || typed.trim() === UNLOCK_WORD
}

export function riskDialogTitle(risk: unknown): string {
  return riskLevel(risk) === 'critical' ? '极高危命令确认' : '高危命令确认'
}

/**
 * The command as the rating read it, shown beside the text in the consent
 * dialogs when it says something the text does not ("" otherwise).
 */
export function shownNormalized(command: string, normalized: unknown): string {
  if (typeof normalized !== 'string') return ''
  const n = normalized.trim()
  return n && n !== command.trim() ? n : ''
}
