// Machine-readable reasons of failed calls. A rejected call carries the
// backend's text (shown to the user unchanged) and, for some failures, one of
// these codes and a detail object: branch on the code, never on the text.
// Mirrors the backend's one list (src/core/error_codes.h), constant for
// constant; a test holds the two together.

export const ErrorCodes = {
  /** The server's host key differs from the recorded one; detail: HostKeyMismatchDetail. */
  HostKeyMismatch: 'host_key_mismatch',
  /** The vault is locked. */
  VaultLocked: 'vault_locked',
  /** The arguments could not be decoded. */
  BadArgument: 'bad_argument',
  /** No such bound method. */
  UnknownMethod: 'unknown_method',
  /** The call was cancelled: by the page (its signal), or by the application quitting. */
  Canceled: 'canceled',
  /** Terminal input was refused: the program (or the remote end) reads none and the queue is full. */
  InputQueueFull: 'input_queue_full',
  /** No native window part here (a page of the served app): e.g. no native file picker. */
  NotReady: 'not_ready',
  /** known_hosts marks the offered host key @revoked: the connection is refused. */
  HostKeyRevoked: 'host_key_revoked',
  /** A forward rule would listen beyond loopback and was not confirmed (allowNonLoopback). */
  NonLoopbackBind: 'non_loopback_bind',
  /** The setting was never stored (a failed read has no code). */
  SettingNotFound: 'setting_not_found',
} as const

export type ErrorCode = (typeof ErrorCodes)[keyof typeof ErrorCodes]

/** The detail of a host_key_mismatch failure. */
export interface HostKeyMismatchDetail {
  hostId: string
  /** "address:port" as dialled. */
  host: string
  keyType: string
  /** Fingerprints as "SHA256:<base64>": the recorded one and the one the server offers now. */
  stored: string
  offered: string
  /** Where the recorded key comes from: "known_hosts" (the user's own known_hosts files), "" for Velmora's record. */
  storedSource: string
}

/** The code of a rejected call, or undefined. */
export function errorCode(err: unknown): string | undefined {
  if (err && typeof err === 'object' && typeof (err as { code?: unknown }).code === 'string') {
    return (err as { code: string }).code || undefined
  }
  return undefined
}

/**
 * The detail of a host_key_mismatch failure; null for any other failure. Keys
 * the backend left out read as "".
 */
export function hostKeyMismatch(err: unknown): HostKeyMismatchDetail | null {
  if (errorCode(err) !== ErrorCodes.HostKeyMismatch) return null
  const raw = (err as { detail?: unknown }).detail
  const d = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {}
  const s = (v: unknown) => (typeof v === 'string' ? v : '')
  return { hostId: s(d.hostId), host: s(d.host), keyType: s(d.keyType), stored: s(d.stored), offered: s(d.offered), storedSource: s(d.storedSource) }
}
