// Names of the events the backend sends to the page. Names ending in ":" are
// prefixes: the session or stream id follows directly (see `withId`).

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
  UiFocusTerminal: 'ui:focus-terminal',
  UpdateAvailable: 'update:available',
  UpdateProgress: 'update:progress',
  UpdateReady: 'update:ready',
  UpdateFailed: 'update:failed',
} as const

export type EventName = (typeof Events)[keyof typeof Events]

/** Full name of a per-session or per-stream event: prefix + id. */
export function withId(prefix: string, id: string): string {
  return prefix + id
}
