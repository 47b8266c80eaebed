// AiBind: the assistant — agent chat and one-shot tasks, answers to its
// questions, the execution mode, model configurations, conversations, the call
// log and the assistant's switches and limits.
//
// Requests that stream take a stream id chosen by the caller (a fresh UUID per
// request) as their last argument; their events are named with it (see
// `Events.AiChatDelta` and the others in `@/services/events`).

import { call } from '@/services/bridge'

/** One chat message sent to the model. */
export interface ChatMessage {
  role: 'system' | 'user' | 'assistant' | string
  content: string
}

export interface ChatResult {
  /** The model's final answer. */
  response: string
  /** The model name of the configuration used. */
  model: string
}

export type RiskLevelName = 'safe' | 'low' | 'high' | 'critical'

export interface CommandResult {
  command: string
  /** Always empty from the backend; the UI may put its own error text here. */
  explanation: string
  model: string
  risk: RiskLevelName | string
  riskReason: string
  /** The command as the rating read it, when that differs from `command` ("" or absent otherwise). */
  normalized?: string
  /** The call-log entry, for markAiCommandExecuted. */
  logId: string
}

export interface DiagnosisResult {
  analysis: string
  suggestedCommands: string[] | null
  risks: string[] | null
  severity: 'info' | 'warning' | 'critical' | string
  model: string
  logId: string
}

export interface ExplainResult {
  explanation: string
  model: string
}

/** A stored model configuration as listed: the API key never leaves the backend. */
export interface AiConfig {
  id: string
  provider: string
  baseUrl: string
  model: string
  temperature: number
  maxTokens: number
  isDefault: boolean
  sanitize: boolean
  /** True when a key is stored; the key itself never reaches the page. */
  hasApiKey: boolean
  /** RFC 3339. */
  updatedAt: string
}

/** What the configuration form sends. An empty apiKey keeps the stored key; id "" saves a new one. */
export interface AiConfigInput {
  id: string
  provider: string
  baseUrl: string
  apiKey: string
  model: string
  temperature: number
  maxTokens: number
  isDefault: boolean
  sanitize: boolean
}

export interface AiConversation {
  id: string
  hostId: string
  title: string
  createdAt: string
  updatedAt: string
}

export interface AiConvMessage {
  id: string
  conversationId: string
  role: string
  content: string
  /** JSON object text kept for the UI ("{}" when none). */
  meta: string
  createdAt: string
}

export interface AiCallLog {
  id: string
  sessionId: string
  hostId: string
  kind: string
  promptDigest: string
  resultCommand: string
  riskLevel: string
  executed: boolean
  model: string
  createdAt: string
}

export type ExecMode = 'background' | 'pty'

// --- requests -------------------------------------------------------------

/** One agent turn. Fails with "AI 功能已在设置中关闭" while the assistant is switched off. */
export const chat = (
  messages: ChatMessage[],
  hostDescription: string,
  hostId: string,
  sessionId: string,
  configId: string,
  streamId: string,
) => call<ChatResult>('AiBind.Chat', messages, hostDescription, hostId, sessionId, configId, streamId)

export const naturalLanguageToCommand = (
  request: string,
  hostDescription: string,
  hostId: string,
  sessionId: string,
  streamId: string,
) =>
  call<CommandResult>('AiBind.NaturalLanguageToCommand', request, hostDescription, hostId, sessionId, streamId)

export const diagnoseError = (
  errorText: string,
  hostDescription: string,
  hostId: string,
  sessionId: string,
  streamId: string,
) => call<DiagnosisResult>('AiBind.DiagnoseError', errorText, hostDescription, hostId, sessionId, streamId)

export const explainCommand = (command: string) => call<ExplainResult>('AiBind.ExplainCommand', command)

export const analyzeLog = (logText: string, hostDescription: string, hostId: string) =>
  call<DiagnosisResult>('AiBind.AnalyzeLog', logText, hostDescription, hostId)

/**
 * Cancels a running request by its key: its own stream id, or the session it
 * was started with. True when there was one.
 */
export const cancelChat = (key: string) => call<boolean>('AiBind.CancelChat', key)

// --- answers and mode -----------------------------------------------------

export const respondCommandConfirm = (confirmId: string, approved: boolean) =>
  call<void>('AiBind.RespondCommandConfirm', confirmId, approved)

/** Approving also switches the execution mode to "pty". */
export const respondPtySwitch = (confirmId: string, approved: boolean) =>
  call<void>('AiBind.RespondPtySwitch', confirmId, approved)

export const setExecMode = (mode: ExecMode) => call<void>('AiBind.SetExecMode', mode)

/** The backend's execution mode (it outlives a reload of the page). */
export const getExecMode = () => call<ExecMode | string>('AiBind.GetExecMode')

// --- model configurations -------------------------------------------------

export const listAiConfigs = () => call<AiConfig[] | null>('AiBind.ListAiConfigs')

/** Answers the configuration's id. Saving a key while the vault is locked fails. */
export const saveAiConfig = (input: AiConfigInput) => call<string>('AiBind.SaveAiConfig', input)

export const deleteAiConfig = (id: string) => call<void>('AiBind.DeleteAiConfig', id)

// --- conversations --------------------------------------------------------

export const listAiConversations = (hostId: string) =>
  call<AiConversation[] | null>('AiBind.ListAiConversations', hostId)

export const createAiConversation = (hostId: string, title: string) =>
  call<string>('AiBind.CreateAiConversation', hostId, title)

export const deleteAiConversation = (id: string) => call<void>('AiBind.DeleteAiConversation', id)

export const listAiMessages = (conversationId: string) =>
  call<AiConvMessage[] | null>('AiBind.ListAiMessages', conversationId)

export const appendAiMessage = (conversationId: string, role: string, content: string, meta: string) =>
  call<void>('AiBind.AppendAiMessage', conversationId, role, content, meta)

// --- call log -------------------------------------------------------------

export const markAiCommandExecuted = (logId: string) => call<void>('AiBind.MarkAiCommandExecuted', logId)

/** Newest first; 0 or less lists 100. */
export const listAiCallLogs = (limit: number) => call<AiCallLog[] | null>('AiBind.ListAiCallLogs', limit)

// --- switches and limits --------------------------------------------------

export const getAiEnabled = () => call<boolean>('AiBind.GetAiEnabled')
export const setAiEnabled = (on: boolean) => call<void>('AiBind.SetAiEnabled', on)

/** 1..50, 10 when unset. */
export const getAiMaxAgentRounds = () => call<number>('AiBind.GetAiMaxAgentRounds')
/** Stored within 1..50. */
export const setAiMaxAgentRounds = (n: number) => call<void>('AiBind.SetAiMaxAgentRounds', n)

/** Bytes of one command's output passed to the model; 0 means no limit. */
export const getAiMaxCommandOutput = () => call<number>('AiBind.GetAiMaxCommandOutput')
/** Stored within 0..200000. */
export const setAiMaxCommandOutput = (n: number) => call<void>('AiBind.SetAiMaxCommandOutput', n)
