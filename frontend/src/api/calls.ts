// Cancelling calls. A component that starts long calls (listing a slow
// server's folder, reading a file, a model request) takes a scope and passes
// its signal; leaving the page ends them, so an unmounted view never waits for
// (or is updated by) an answer nobody will see, and the backend stops the work.
//
//   const calls = useCallScope()
//   const list = await files.listRemote(sid, dir, { signal: calls.signal })
//   // a user's cancel of one operation:
//   const op = calls.child(); files.readFileRemote(sid, path, { signal: op.signal }); op.abort()
//
// A call ended this way rejects with a BridgeError whose code is "canceled"
// (`isCanceled(err)`): nothing to show the user.

import { getCurrentInstance, onBeforeUnmount } from 'vue'
import type { CallOptions, CancelSignal } from '@/services/bridge'
import { ErrorCodes, errorCode } from './errors'

export type { CallOptions, CancelSignal }

/** True for the rejection of a call that was cancelled (by its signal, or by the backend's end). */
export function isCanceled(err: unknown): boolean {
  return errorCode(err) === ErrorCodes.Canceled
}

export interface CallScope {
  /** Aborts when the scope ends. */
  readonly signal: AbortSignal
  /** A controller for one operation: abort it alone, or with the whole scope. */
  child(): AbortController
  /** Ends every call started with the scope's signals (unmount does this). */
  cancelAll(): void
}

export function createCallScope(): CallScope {
  const root = new AbortController()
  return {
    get signal() {
      return root.signal
    },
    child() {
      const c = new AbortController()
      if (root.signal.aborted) c.abort()
      else root.signal.addEventListener('abort', () => c.abort(), { once: true })
      return c
    },
    cancelAll() {
      root.abort()
    },
  }
}

/** A scope that ends when the calling component unmounts (call it in setup). */
export function useCallScope(): CallScope {
  const scope = createCallScope()
  if (getCurrentInstance()) onBeforeUnmount(() => scope.cancelAll())
  return scope
}
