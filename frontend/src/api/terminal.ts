// TerminalBind: input, size, views and flow control of a session's terminal,
// the command history and the command presets.

import { call } from '@/services/bridge'

export interface CommandPreset {
  id: string
  name: string
  command: string
  category: string
  builtin: boolean
  sortOrder: number
}

export interface CommandHistoryItem {
  id: string
  sessionId: string
  hostId: string
  command: string
  output: string
  duration: number
  success: boolean
  /** RFC 3339. */
  timestamp: string
}

export const sendInput = (sessionId: string, data: string) => call<void>('TerminalBind.SendInput', sessionId, data)

export const resizeTerminal = (sessionId: string, cols: number, rows: number) =>
  call<void>('TerminalBind.ResizeTerminal', sessionId, cols, rows)

/** The tab the user is looking at ("" for none). */
export const setActiveSession = (sessionId: string) => call<void>('TerminalBind.SetActiveSession', sessionId)

/** What a view needs to show a running session from scratch (a reloaded or second page). */
export interface SessionSnapshot {
  /** The kept output, raw (escapes included), at most the newest 4 MiB. */
  data: string
  /** Output count `data` ends at: output events with a `total` above it are new. */
  mark: number
  cols: number
  rows: number
  /** "connected" or "disconnected". */
  status: string
}

export const snapshot = (sessionId: string) => call<SessionSnapshot>('TerminalBind.Snapshot', sessionId)

/** True while a program started from the local shell holds the terminal (SSH: false). */
export const isBusy = (sessionId: string) => call<boolean>('TerminalBind.IsBusy', sessionId)

/** Where each local shell is now, by session id (SSH and ended sessions are left out). */
export const workingDirectories = (sessionIds: string[]) =>
  call<Record<string, string>>('TerminalBind.WorkingDirectories', sessionIds)

/** A view shows the session: its output is flow-controlled from now on. */
export const attachView = (sessionId: string) => call<void>('TerminalBind.AttachView', sessionId)

/** Acknowledges output bytes the view has parsed. */
export const ackOutput = (sessionId: string, bytes: number) => call<void>('TerminalBind.AckOutput', sessionId, bytes)

export const detachView = (sessionId: string) => call<void>('TerminalBind.DetachView', sessionId)

export const recordCommand = (sessionId: string, hostId: string, command: string) =>
  call<void>('TerminalBind.RecordCommand', sessionId, hostId, command)

/** Newest first. */
export const getCommandHistory = (sessionId: string) =>
  call<CommandHistoryItem[] | null>('TerminalBind.GetCommandHistory', sessionId)

export const clearCommandHistory = (sessionId: string) => call<void>('TerminalBind.ClearCommandHistory', sessionId)

export const listCommandPresets = () => call<CommandPreset[] | null>('TerminalBind.ListCommandPresets')

export const addCommandPreset = (name: string, command: string, category: string) =>
  call<void>('TerminalBind.AddCommandPreset', name, command, category)

/** Built-in presets are never deleted. */
export const deleteCommandPreset = (id: string) => call<void>('TerminalBind.DeleteCommandPreset', id)

/** A session a broadcast did not reach: "locked" (the assistant or an agent holds it) or "ended". */
export interface BroadcastSkip {
  sessionId: string
  reason: 'locked' | 'ended' | string
  message: string
}

export interface BroadcastResult {
  sent: string[]
  skipped: BroadcastSkip[]
}

/** The same input to several sessions in one call (at most 64 sessions, 4 MiB of data). */
export const sendInputMany = (sessionIds: string[], data: string) =>
  call<BroadcastResult>('TerminalBind.SendInputMany', sessionIds, data)

/** Starts recording the session's output (asciicast v3); answers the file's path. */
export const startRecording = (sessionId: string) => call<string>('TerminalBind.StartRecording', sessionId)

/** Ends the recording; answers the file's path, or rejects with why it had stopped by itself. */
export const stopRecording = (sessionId: string) => call<string>('TerminalBind.StopRecording', sessionId)
