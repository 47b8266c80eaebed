// ConnectionBind: opening, reconnecting and closing terminal sessions, the
// session list, the local shells, testing a host form and trusting a changed
// host key.

import { call } from '@/services/bridge'
import type { HostInput } from './hosts'

/** Summary of an open session (also the payload of "session:opened"). */
export interface SessionInfoData {
  id: string
  /** Saved host id; "local" or "local:" + shell id for local shells. */
  hostId: string
  hostName: string
  type?: string
  isLocal: boolean
}

export interface ShellDescriptor {
  /** What to pass to connectLocalShell. */
  id: string
  label: string
  /** Resolved executable; "" when not available. */
  path: string
  available: boolean
}

/**
 * Answers a login question ("ssh:auth-prompt"): one text per prompt, in order.
 * remember: keep the answer in the vault (only where the question offered it,
 * a key file's passphrase). Fails when the question is gone (answered,
 * cancelled, timed out).
 */
export const answerAuthPrompt = (promptId: string, answers: string[], remember = false) =>
  call<void>('ConnectionBind.AnswerAuthPrompt', promptId, answers, remember)

/** Refuses a login question: the login it belongs to fails. */
export const cancelAuthPrompt = (promptId: string) => call<void>('ConnectionBind.CancelAuthPrompt', promptId)

/** Opens the default local shell; answers the session id. */
export const connectLocal = () => call<string>('ConnectionBind.ConnectLocal')

export const connectLocalShell = (shellId: string) => call<string>('ConnectionBind.ConnectLocalShell', shellId)

/** A local shell ("" for the default one) started in `dir`; a folder that is gone starts it at home. */
export const connectLocalIn = (shellId: string, dir: string) => call<string>('ConnectionBind.ConnectLocalIn', shellId, dir)

/** A tmux session of a host: `attached` while a client shows it; `activity` in the server's seconds. */
export interface TmuxSession {
  name: string
  attached: boolean
  activity: number
}

/** The tmux sessions of an SSH session's host (none for a local session or a host without tmux). */
export const listTmuxSessions = (sessionId: string) => call<TmuxSession[]>('ConnectionBind.ListTmuxSessions', sessionId)

/** Opens an SSH session of a saved host; fails with code host_key_mismatch when its key changed. */
export const connectSSH = (hostId: string) => call<string>('ConnectionBind.ConnectSSH', hostId)

export const disconnect = (sessionId: string) => call<void>('ConnectionBind.Disconnect', sessionId)

export const getSessions = () => call<SessionInfoData[] | null>('ConnectionBind.GetSessions')

export const listLocalShells = () => call<ShellDescriptor[] | null>('ConnectionBind.ListLocalShells')

/**
 * Opens the session of `hostId` again in place of `sessionId` (local tabs get a
 * new local shell); answers the new session id. Fails with code
 * host_key_mismatch when the host's key changed.
 */
export const reconnectSSH = (sessionId: string, hostId: string) =>
  call<string>('ConnectionBind.ReconnectSSH', sessionId, hostId)

/** The view is ready: output held back so far is delivered. */
export const signalSessionReady = (sessionId: string) => call<void>('ConnectionBind.SignalSessionReady', sessionId)

/** Dials and authenticates with the form's values without saving anything. */
export const testConnection = (form: HostInput) => call<void>('ConnectionBind.TestConnection', form)

/**
 * Records the server's current host key as trusted. With `expectedFingerprint`
 * the key is stored only while the server still offers exactly that one;
 * otherwise the call fails with code host_key_mismatch and a fresh detail.
 */
export const trustNewFingerprint = (hostId: string, expectedFingerprint?: string) =>
  expectedFingerprint
    ? call<void>('ConnectionBind.TrustNewFingerprint', hostId, expectedFingerprint)
    : call<void>('ConnectionBind.TrustNewFingerprint', hostId)
