// The UI's one list of the events the backend sends to the page, mirroring
// the backend's own list (bridge/events.h; a test keeps the two equal). Names
// ending in ":" are prefixes: the session or stream id follows directly (see
// `withId`). Subscribe with `on(Events.X)` / `on(withId(Events.X, id))` of
// `@/services/bridge`, typing the handler with the payload below.

import type { SessionInfoData } from '@/api/connection'
import type { MonitorSnapshot } from '@/api/monitor'
import type { McpActivity } from '@/api/mcp'
import type { ForwardStatus } from '@/api/forward'

export const Events = {
  SessionOpened: 'session:opened',
  SessionClosed: 'session:closed',
  TerminalOutput: 'terminal:output:',
  TerminalDisconnected: 'terminal:disconnected:',
  TerminalLock: 'terminal:lock:',
  AiChatDelta: 'ai:chat:delta:',
  AiChatRound: 'ai:chat:round:',
  AiCommandConfirm: 'ai:command:confirm:',
  AiCommandPtySwitch: 'ai:command:pty-switch:',
  AiCommandExec: 'ai:command:exec:',
  FileProgress: 'file:progress:',
  FileUpload: 'file:upload:',
  FileDrop: 'file:drop',
  WindowResized: 'window:resized',
  MonitorSnapshot: 'monitor:snapshot:',
  McpActivity: 'mcp:activity',
  McpConfirm: 'mcp:confirm',
  McpConfirmResolved: 'mcp:confirm:resolved',
  McpTerminalShared: 'mcp:terminal:shared',
  ForwardStatus: 'forward:status',
  UiFocusTerminal: 'ui:focus-terminal',
  RecordingStopped: 'recording:stopped',
  SshAuthPrompt: 'ssh:auth-prompt',
  RuntimeOpenLink: 'runtime:open-link',
  UpdateAvailable: 'update:available',
  UpdateProgress: 'update:progress',
  UpdateReady: 'update:ready',
  UpdateFailed: 'update:failed',
} as const

export type EventKey = keyof typeof Events
export type EventName = (typeof Events)[EventKey]

/** Full name of a per-session or per-stream event: prefix + id. */
export function withId(prefix: EventName, id: string): string {
  return prefix + id
}

// ---- payloads --------------------------------------------------------------------------

/** "session:opened": a session was opened (also by an outside agent). */
export type SessionOpenedEvent = SessionInfoData

/** "session:closed". */
export interface SessionClosedEvent {
  sessionId: string
}

/** "terminal:output:<id>": shell output ("data") or a session event item ("event"). */
export interface TerminalOutputEvent {
  sessionId: string
  data: string
  type: 'data' | 'event' | string
  /** RFC 3339 with nanoseconds. */
  timestamp: string
  /** The session's output count after this data (see TerminalBind.Snapshot). */
  total?: number
}

/** "terminal:disconnected:<id>": the shell exited or the connection dropped. */
export interface TerminalDisconnectedEvent {
  sessionId: string
  hostId: string
  hostName: string
  /** Text for the user ("连接已断开，请点击重新连接", "本地终端进程已退出"). */
  message: string
}

/** "terminal:lock:<id>": the AI or an outside agent took or released the terminal. */
export interface TerminalLockEvent {
  sessionId: string
  locked: boolean
  reason: string
}

/** "ai:command:exec:<id>": a command the assistant runs in the background, started or done. */
export interface AiCommandExecEvent {
  hostId?: string
  command?: string
  output?: string
  error?: string
  done?: boolean
}

/** "ai:chat:delta:<stream id>": a fragment of the streamed answer. */
export interface AiChatDeltaEvent {
  text: string
}

/** "ai:chat:round:<stream id>": the phase of an agent turn. */
export interface AiChatRoundEvent {
  round: number
  maxRounds: number
  phase: 'thinking' | 'executing' | 'confirm' | 'done' | 'error'
}

/** "ai:command:confirm:<stream id>": a high or critical command waits for consent. */
export interface AiCommandConfirmEvent {
  confirmId: string
  command: string
  risk: string
  reason: string
}

/** "ai:command:pty-switch:<stream id>": a command lacked rights; run it in the terminal? */
export interface AiCommandPtySwitchEvent {
  confirmId: string
  command: string
}

/** "file:drop": files dropped on the desktop window, at window coordinates. */
export interface FileDropEvent {
  x: number
  y: number
  paths: string[]
}

/** "recording:stopped": a recording stopped by itself (size cap, a folder not writable or full). */
export interface RecordingStoppedEvent {
  sessionId: string
  path: string
  reason: string
}

/** "ui:focus-terminal": an outside agent asks to show a session. */
export type UiFocusTerminalEvent = { sessionId?: string } | string

/** "update:available": a periodic check found a newer version. */
export interface UpdateAvailableEvent {
  latestVersion: string
  assetSize: number
  /** Unix seconds of the check. */
  checkedAt: number
  releaseNotes?: string
}

/** "mcp:activity": an agent's tool call was recorded, or its command finished. */
export type McpActivityEvent = McpActivity

/** "mcp:confirm": an agent's command waits for the user's consent. */
export interface McpConfirmEvent {
  id: string
  /** "exec" or "send_keys". */
  tool: string
  sessionId: string
  hostName: string
  command: string
  /** The line that will run, when it differs from the command. */
  line: string
  /** The command as the rating read it, when that differs. */
  normalized: string
  /** The user's own tab, not shared with agents. */
  userTab: boolean
  risk: string
  reason: string
}

/** "mcp:terminal:shared": a tab was shared with outside agents, or stopped being shared. */
export interface McpTerminalSharedEvent {
  sessionId: string
  shared: boolean
}

/** "mcp:confirm:resolved": answered (here or elsewhere), given up, or timed out. */
export interface McpConfirmResolvedEvent {
  id: string
  approved: boolean
  timeout?: boolean
}

/**
 * Payload of each event by its key in `Events`. Events whose sender is not
 * built yet carry `unknown` until their shape is fixed.
 */
export interface EventPayloads {
  SessionOpened: SessionOpenedEvent
  SessionClosed: SessionClosedEvent
  TerminalOutput: TerminalOutputEvent
  TerminalDisconnected: TerminalDisconnectedEvent
  TerminalLock: TerminalLockEvent
  AiChatDelta: AiChatDeltaEvent
  AiChatRound: AiChatRoundEvent
  AiCommandConfirm: AiCommandConfirmEvent
  AiCommandPtySwitch: AiCommandPtySwitchEvent
  AiCommandExec: AiCommandExecEvent
  FileProgress: unknown
  FileUpload: unknown
  FileDrop: FileDropEvent
  WindowResized: null
  MonitorSnapshot: MonitorSnapshot
  McpActivity: McpActivityEvent
  McpConfirm: McpConfirmEvent
  McpConfirmResolved: McpConfirmResolvedEvent
  McpTerminalShared: McpTerminalSharedEvent
  /** A forward's state changed, or its traffic (at most once a second). */
  ForwardStatus: ForwardStatus
  UiFocusTerminal: UiFocusTerminalEvent
  RecordingStopped: RecordingStoppedEvent
  /** A login question; read it with `readAuthPrompt` of components/ssh/authPrompt. */
  SshAuthPrompt: unknown
  /** Links wait in the backend: the page takes them with `runtime.takeOpenLinks()`. */
  RuntimeOpenLink: Record<string, never>
  UpdateAvailable: UpdateAvailableEvent
  /** Percent, 0..99 while downloading, 100 once verified. */
  UpdateProgress: number
  /** The downloaded and verified package's path. */
  UpdateReady: string
  /** The failure's text. */
  UpdateFailed: string
}

/** The payload of the event `Events[K]` (fails to compile while EventPayloads misses a key). */
export type EventPayload<K extends EventKey> = EventPayloads[K]
