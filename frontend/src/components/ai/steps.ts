// The assistant's messages and the steps of a reply: how the stream events of
// one turn build them, how a finished turn is closed, what the panel shows as
// the answer and what goes into the collapsible section, and how steps are
// stored with a message and read back.
//
// Messages are plain objects mutated in place (a reply receives thousands of
// fragments); `rev` counts the changes so a view can tell that one changed.

import type { CommandResult, DiagnosisResult } from '@/api/ai'

export type Phase = 'thinking' | 'executing' | 'confirm' | 'done' | 'error'

export interface TextStep {
  type: 'text'
  text: string
}
export interface ExecStep {
  type: 'exec'
  command: string
  output: string
  error: string
  execDone: boolean
}
export interface ConfirmStep {
  type: 'confirm'
  confirmId: string
  command: string
  risk: string
  reason: string
  /** The command as the rating read it, when that differs from the text. */
  normalized?: string
  resolved?: 'executed' | 'skipped'
  /** What the user typed into the unlock field (never stored). */
  unlockText?: string
}
export interface PtySwitchStep {
  type: 'pty-switch'
  confirmId: string
  command: string
  resolved?: 'switched' | 'cancelled'
}
export type Step = TextStep | ExecStep | ConfirmStep | PtySwitchStep

export interface ChatMessage {
  role: 'user' | 'assistant'
  content: string
  steps: Step[]
  streaming: boolean
  phase: Phase
  round: number
  maxRounds: number
  suggestion?: CommandResult
  diagnosis?: DiagnosisResult
  /** The user opened the thinking section. */
  expanded: boolean
  /** Bumped on every change. */
  rev: number
}

// ---- bounds on what the backend and stored rows may put into a message ----

/** Longest text kept in one message's content or one text step. */
export const MAX_TEXT = 4 * 1024 * 1024
/** Longest command or output kept in one step. */
export const MAX_STEP_FIELD = 1024 * 1024
/** Most steps one reply keeps. */
export const MAX_STEPS = 1000
/** Longest stored meta text that is read at all. */
export const MAX_META = 16 * 1024 * 1024
/** Appended once where a text hit its bound. */
export const CUT_MARK = '\n…(内容过长，已截断)'

function str(v: unknown, max = MAX_STEP_FIELD): string {
  if (typeof v !== 'string') return ''
  return v.length > max ? v.slice(0, max) : v
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

/** `base` + `more`, bounded by MAX_TEXT (the cut mark is added once). */
export function appendBounded(base: string, more: string): string {
  if (base.length >= MAX_TEXT) return base
  const room = MAX_TEXT - base.length
  return more.length <= room ? base + more : base + more.slice(0, room) + CUT_MARK
}

export function userMessage(text: string): ChatMessage {
  return {
    role: 'user', content: text, steps: [], streaming: false, phase: 'done', round: 0, maxRounds: 0,
    expanded: false, rev: 0,
  }
}

export function streamingReply(): ChatMessage {
  return {
    role: 'assistant', content: '', steps: [], streaming: true, phase: 'thinking', round: 0, maxRounds: 0,
    expanded: false, rev: 0,
  }
}

const PHASES: readonly Phase[] = ['thinking', 'executing', 'confirm', 'done', 'error']

// ---- stream events of one turn ----

export type StreamEventKind = 'round' | 'delta' | 'exec' | 'confirm' | 'pty-switch'

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {}
}

function lastStep(m: ChatMessage): Step | undefined {
  return m.steps[m.steps.length - 1]
}

function pushStep(m: ChatMessage, s: Step): boolean {
  if (m.steps.length >= MAX_STEPS) return false
  m.steps.push(s)
  return true
}

/** Applies one stream event of the turn to its reply; answers whether anything changed. */
export function applyEvent(m: ChatMessage, kind: StreamEventKind, payload: unknown): boolean {
  const d = obj(payload)
  switch (kind) {
    case 'round': {
      m.round = num(d.round)
      m.maxRounds = num(d.maxRounds)
      const phase = PHASES.find((p) => p === d.phase)
      if (phase) m.phase = phase
      // A new model request: its text goes into a step of its own (an
      // untouched empty one is reused).
      if (phase === 'thinking') {
        const last = lastStep(m)
        if (!(last?.type === 'text' && last.text === '')) pushStep(m, { type: 'text', text: '' })
      }
      break
    }
    case 'delta': {
      const text = str(d.text, MAX_TEXT)
      if (!text) return false
      let last = lastStep(m)
      if (last?.type !== 'text') {
        last = { type: 'text', text: '' }
        if (!pushStep(m, last)) return false
      }
      last.text = appendBounded(last.text, text)
      break
    }
    case 'exec': {
      const command = str(d.command)
      if (d.done !== true) {
        if (!pushStep(m, { type: 'exec', command, output: '', error: '', execDone: false })) return false
        break
      }
      let target: ExecStep | undefined
      for (let i = m.steps.length - 1; i >= 0; i--) {
        const s = m.steps[i]
        if (s.type === 'exec' && !s.execDone && s.command === command) {
          target = s
          break
        }
      }
      if (!target) {
        // The start went unseen (a page that joined late): keep the result anyway.
        target = { type: 'exec', command, output: '', error: '', execDone: false }
        if (!pushStep(m, target)) return false
      }
      target.output = str(d.output)
      target.error = str(d.error)
      target.execDone = true
      break
    }
    case 'confirm': {
      const confirmId = str(d.confirmId, 512)
      if (!confirmId) return false
      const step: ConfirmStep = { type: 'confirm', confirmId, command: str(d.command), risk: str(d.risk, 32), reason: str(d.reason, 4096) }
      const normalized = str(d.normalized)
      if (normalized) step.normalized = normalized
      if (!pushStep(m, step)) return false
      break
    }
    case 'pty-switch': {
      const confirmId = str(d.confirmId, 512)
      if (!confirmId) return false
      if (!pushStep(m, { type: 'pty-switch', confirmId, command: str(d.command) })) return false
      break
    }
  }
  m.rev++
  return true
}

/** Questions nobody answered are closed: confirmations skipped, switches cancelled. */
export function closeOpenQuestions(m: ChatMessage) {
  for (const s of m.steps) {
    if (s.type === 'confirm' && !s.resolved) s.resolved = 'skipped'
    if (s.type === 'pty-switch' && !s.resolved) s.resolved = 'cancelled'
  }
  m.rev++
}

/**
 * The turn answered `response`. The call's answer can overtake the last
 * fragments of its stream, so a text step at the end (the final request's
 * text, perhaps cut short) is replaced by the response rather than kept
 * beside it as a step of its own.
 */
export function finishReply(m: ChatMessage, response: string) {
  m.content = str(response, MAX_TEXT)
  m.streaming = false
  m.phase = 'done'
  const last = lastStep(m)
  if (last?.type === 'text') last.text = m.content
  else if (!pushStep(m, { type: 'text', text: m.content })) m.steps[m.steps.length - 1] = { type: 'text', text: m.content }
  m.rev++
}

/** The turn failed with `text` (the error text of `aiErrorText`). */
export function failReply(m: ChatMessage, text: string) {
  m.content = text
  m.streaming = false
  m.phase = 'error'
  if (m.steps.length >= MAX_STEPS) m.steps.pop()
  m.steps.push({ type: 'text', text })
  m.rev++
}

/** Stopped by the user: the reply keeps what it has. */
export function stopReply(m: ChatMessage) {
  if (!m.streaming) return
  m.streaming = false
  m.phase = 'done'
  m.rev++
}

// ---- what the panel shows ----

function lastTextStep(m: ChatMessage): TextStep | undefined {
  for (let i = m.steps.length - 1; i >= 0; i--) {
    const s = m.steps[i]
    if (s.type === 'text') return s
  }
  return undefined
}

function lastTextIndex(m: ChatMessage): number {
  for (let i = m.steps.length - 1; i >= 0; i--) if (m.steps[i].type === 'text') return i
  return -1
}

/** The answer text: the last text step, else the content; while streaming the content so far. */
export function answerText(m: ChatMessage): string {
  if (m.streaming) return m.content
  return lastTextStep(m)?.text ?? m.content
}

/** The steps inside the collapsible section (all of them while streaming); empty text steps are left out. */
export function sectionSteps(m: ChatMessage): Step[] {
  const upto = m.streaming ? m.steps.length : Math.max(0, lastTextIndex(m))
  return m.steps.slice(0, upto).filter((s) => !(s.type === 'text' && s.text.trim() === ''))
}

export function sectionHeading(m: ChatMessage): string {
  if (m.streaming) {
    if (m.phase === 'confirm') return '等待用户确认…'
    if (m.phase === 'executing') return '执行命令中…'
    return 'AI 正在思考…'
  }
  return '思考过程'
}

export function sectionOpen(m: ChatMessage): boolean {
  return m.streaming || m.expanded
}

// ---- stored form ----

function cleanStep(raw: unknown): Step | null {
  const d = obj(raw)
  switch (d.type) {
    case 'text':
      return { type: 'text', text: str(d.text, MAX_TEXT) }
    case 'exec':
      return { type: 'exec', command: str(d.command), output: str(d.output), error: str(d.error), execDone: d.execDone === true }
    case 'confirm': {
      const s: ConfirmStep = { type: 'confirm', confirmId: str(d.confirmId, 512), command: str(d.command), risk: str(d.risk, 32), reason: str(d.reason, 4096) }
      const normalized = str(d.normalized)
      if (normalized) s.normalized = normalized
      if (d.resolved === 'executed' || d.resolved === 'skipped') s.resolved = d.resolved
      return s
    }
    case 'pty-switch': {
      const s: PtySwitchStep = { type: 'pty-switch', confirmId: str(d.confirmId, 512), command: str(d.command) }
      if (d.resolved === 'switched' || d.resolved === 'cancelled') s.resolved = d.resolved
      return s
    }
  }
  return null
}

function cleanSuggestion(raw: unknown): CommandResult | undefined {
  if (!raw || typeof raw !== 'object') return undefined
  const d = obj(raw)
  const out: CommandResult = {
    command: str(d.command), explanation: str(d.explanation), model: str(d.model, 512), risk: str(d.risk, 32),
    riskReason: str(d.riskReason, 4096), logId: str(d.logId, 512),
  }
  const normalized = str(d.normalized)
  if (normalized) out.normalized = normalized
  return out
}

function strList(v: unknown, max: number): string[] {
  return Array.isArray(v) ? v.slice(0, max).map((x) => str(x)) : []
}

function cleanDiagnosis(raw: unknown): DiagnosisResult | undefined {
  if (!raw || typeof raw !== 'object') return undefined
  const d = obj(raw)
  return {
    analysis: str(d.analysis, MAX_TEXT), suggestedCommands: strList(d.suggestedCommands, 200),
    risks: strList(d.risks, 200), severity: str(d.severity, 32), model: str(d.model, 512), logId: str(d.logId, 512),
  }
}

export interface StoredMeta {
  steps: Step[]
  suggestion?: CommandResult
  diagnosis?: DiagnosisResult
}

/** The meta text stored with a reply: its steps (without typed unlock text), suggestion or diagnosis. */
export function metaOf(m: ChatMessage): string {
  if (m.role === 'user') return '{}'
  const meta: StoredMeta = {
    steps: m.steps.map((s) => {
      if (s.type !== 'confirm') return s
      const { unlockText: _typed, ...kept } = s
      return kept
    }),
  }
  if (m.suggestion) meta.suggestion = m.suggestion
  if (m.diagnosis) meta.diagnosis = m.diagnosis
  return JSON.stringify(meta)
}

/** Reads stored meta; anything that is not a JSON object (empty text included) gives no steps. */
export function parseMeta(text: unknown): StoredMeta {
  if (typeof text !== 'string' || text === '' || text.length > MAX_META) return { steps: [] }
  let raw: unknown
  try {
    raw = JSON.parse(text)
  } catch {
    return { steps: [] }
  }
  const d = obj(raw)
  const steps = Array.isArray(d.steps)
    ? d.steps.slice(0, MAX_STEPS).map(cleanStep).filter((s): s is Step => s !== null)
    : []
  const out: StoredMeta = { steps }
  const suggestion = cleanSuggestion(d.suggestion)
  if (suggestion) out.suggestion = suggestion
  const diagnosis = cleanDiagnosis(d.diagnosis)
  if (diagnosis) out.diagnosis = diagnosis
  return out
}

/** A stored row as a message of the open conversation. */
export function messageFromStored(row: { role?: unknown; content?: unknown; meta?: unknown }): ChatMessage {
  const role = row.role === 'user' ? 'user' : 'assistant'
  const m = role === 'user' ? userMessage(str(row.content, MAX_TEXT)) : streamingReply()
  m.content = str(row.content, MAX_TEXT)
  m.streaming = false
  m.phase = 'done'
  if (role === 'assistant') {
    const meta = parseMeta(row.meta)
    m.steps = meta.steps
    if (meta.suggestion) m.suggestion = meta.suggestion
    if (meta.diagnosis) m.diagnosis = meta.diagnosis
  }
  return m
}
