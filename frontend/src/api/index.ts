// Typed functions for every bound method of the backend, one module per
// service. Components and stores call these; only `@/services/bridge` knows
// how a call travels.
//
//   import { hosts, connection } from '@/api'
//   const list = await hosts.listHosts()

export * as vault from './vault'
export * as hosts from './hosts'
export * as connection from './connection'
export * as terminal from './terminal'
export * as settings from './settings'
export * as runtime from './runtime'
export * as ai from './ai'
export * as files from './files'
export * as monitor from './monitor'
export * as update from './update'
export * as mcp from './mcp'
export * as forward from './forward'
export * as workspace from './workspace'
export * as recording from './recording'
export * from './errors'
export * from './calls'
export type { Host, Group, HostInput, GroupRecord, DropMode, SshImportNote, SshImportResult } from './hosts'
export type { SessionInfoData, ShellDescriptor } from './connection'
export type { CommandPreset, CommandHistoryItem } from './terminal'
export type { AppInfoRecord } from './settings'
export type { RuntimeEnvironment } from './runtime'
export type {
  ChatMessage,
  ChatResult,
  CommandResult,
  DiagnosisResult,
  ExplainResult,
  AiConfig,
  AiConfigInput,
  AiConversation,
  AiConvMessage,
  AiCallLog,
  ExecMode,
  RiskLevelName,
} from './ai'
export type { FileInfo, TransferProgress, UploadBatchEvent, TransferDirection } from './files'
export type { MonitorSnapshot } from './monitor'
export type { UpdateState } from './update'
export type { McpStatus, McpActivity, RiskPolicy } from './mcp'
export type { ForwardRule, ForwardStatus, ForwardKind, ForwardState } from './forward'
