// AiBind: the assistant's chat and one-shot tasks, the answers to its
// questions, the execution mode, model configurations, stored conversations,
// the call log and the assistant's switches.

import { call } from '@/services/bridge'

/** One chat message as the model sees it. */
export interface Message {
  role: string
  content: string
}

export interface ChatResult {
  response: string
  model: string
}

/** A natural-language request turned into a command. */
export interface CommandResult {
  command: string
  explanation: string
  model: string
  risk: string
  riskReason: string
  logId: string
}

export interface DiagnosisResult {
  analysis: string
  suggestedCommands: string[] | null
  risks: string[] | null
  severity: string
  model: string
  logId: string
}

export interface ExplainResult {
  explanation: string
  model: string
}

/** A stored model configuration as listed (the API key never leaves the backend). */
export interface AiConfig {
  id: string
  provider: string
  baseUrl: string
  model: string
  temperature: number
  maxTokens: number
  isDefault: boolean
  sanitize: boolean
  updatedAt?: string
}

/** What saving a configuration sends; an empty apiKey keeps the stored one. */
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
  /** JSON text written by the UI ("{}" for user messages). */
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

export const chat = (
  messages: Message[],
  hostDescription: string,
  hostId: string,
  sessionId: string,
  configId: string,
  streamId: string,
) => call<ChatResult | null>('AiBind.Chat', messages, hostDescription, hostId, sessionId, configId, streamId)

export const naturalLanguageToCommand = (
  request: string,
  hostDescription: string,
  hostId: string,
  sessionId: string,
  streamId: string,
) => call<CommandResult | null>('AiBind.NaturalLanguageToCommand', request, hostDescription, hostId, sessionId, streamId)

export const diagnoseError = (
  errorText: string,
  hostDescription: string,
  hostId: string,
  sessionId: string,
  streamId: string,
) => call<DiagnosisResult | null>('AiBind.DiagnoseError', errorText, hostDescription, hostId, sessionId, streamId)

export const explainCommand = (command: string) => call<ExplainResult | null>('AiBind.ExplainCommand', command)

export const analyzeLog = (logText: string, hostDescription: string, hostId: string) =>
  call<DiagnosisResult | null>('AiBind.AnalyzeLog', logText, hostDescription, hostId)

/** Stops the running turn of a session; false when none runs. */
export const cancelChat = (sessionId: string) => call<boolean>('AiBind.CancelChat', sessionId)

export const respondCommandConfirm = (confirmId: string, approved: boolean) =>
  call<void>('AiBind.RespondCommandConfirm', confirmId, approved)

export const respondPtySwitch = (confirmId: string, approved: boolean) =>
  call<void>('AiBind.RespondPtySwitch', confirmId, approved)

/** "background" or "pty". */
export const setExecMode = (mode: string) => call<void>('AiBind.SetExecMode', mode)

export const markAiCommandExecuted = (logId: string) => call<void>('AiBind.MarkAiCommandExecuted', logId)

/** Newest first; a limit of 0 or less means 100. */
export const listAiCallLogs = (limit: number) => call<AiCallLog[] | null>('AiBind.ListAiCallLogs', limit)

/** The default configuration first, then the most recently changed. */
export const listAiConfigs = () => call<AiConfig[] | null>('AiBind.ListAiConfigs')

export const saveAiConfig = (input: AiConfigInput) => call<string>('AiBind.SaveAiConfig', input)

export const deleteAiConfig = (id: string) => call<void>('AiBind.DeleteAiConfig', id)

/** The host's conversations, last changed first. */
export const listAiConversations = (hostId: string) =>
  call<AiConversation[] | null>('AiBind.ListAiConversations', hostId)

export const createAiConversation = (hostId: string, title: string) =>
  call<string>('AiBind.CreateAiConversation', hostId, title)

export const deleteAiConversation = (id: string) => call<void>('AiBind.DeleteAiConversation', id)

/** Oldest first. */
export const listAiMessages = (conversationId: string) =>
  call<AiConvMessage[] | null>('AiBind.ListAiMessages', conversationId)

export const appendAiMessage = (conversationId: string, role: string, content: string, meta: string) =>
  call<void>('AiBind.AppendAiMessage', conversationId, role, content, meta)

export const getAiEnabled = () => call<boolean>('AiBind.GetAiEnabled')

export const setAiEnabled = (on: boolean) => call<void>('AiBind.SetAiEnabled', on)

export const getAiMaxAgentRounds = () => call<number>('AiBind.GetAiMaxAgentRounds')

export const setAiMaxAgentRounds = (n: number) => call<void>('AiBind.SetAiMaxAgentRounds', n)

export const getAiMaxCommandOutput = () => call<number>('AiBind.GetAiMaxCommandOutput')

export const setAiMaxCommandOutput = (n: number) => call<void>('AiBind.SetAiMaxCommandOutput', n)
