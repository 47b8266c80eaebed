// Which sessions start recording by themselves when they open ("录制会话"): a session of a saved
// host whose setting is on, and a local shell while the setting for local shells is on. Only
// sessions opened after the settings were read; a session already recording is left alone.

export interface OpenedSession {
  id: string
  hostId: string
  type: 'local' | 'ssh'
}

export interface AutoRecordSettings {
  /** "录制会话" for local shells. */
  local: boolean
  /** Saved hosts whose "录制会话" is on. */
  hosts: ReadonlySet<string>
}

export function recordsOnOpen(s: OpenedSession, settings: AutoRecordSettings): boolean {
  if (settings.hosts.has(s.hostId)) return true
  return s.type === 'local' && settings.local
}
