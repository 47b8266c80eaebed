// ForwardBind: saved port forwards of hosts (local -L, remote -R, dynamic -D SOCKS) and the
// running ones. What a running forward does is announced by "forward:status".

import { call } from '@/services/bridge'

export type ForwardKind = 'local' | 'remote' | 'dynamic'
export type ForwardState = 'starting' | 'active' | 'reconnecting' | 'stopped' | 'failed'

export interface ForwardRule {
  /** Empty for a new rule. */
  id: string
  hostId: string
  kind: ForwardKind
  /** Here for local and dynamic (default 127.0.0.1), on the server for remote (default localhost). */
  bindAddress: string
  bindPort: number
  /** Empty (and 0) for dynamic. */
  targetHost: string
  targetPort: number
  autoStart: boolean
  /** The user confirmed a bind address open to the network ("对局域网开放"). */
  allowNonLoopback: boolean
  name: string
}

export interface ForwardStatus {
  id: string
  hostId: string
  kind: ForwardKind
  state: ForwardState
  /** The last error; empty when none. */
  error: string
  /** Where clients connect ("127.0.0.1:8080"; on the server for remote). */
  address: string
  connections: number
  /** Toward the clients. */
  bytesIn: number
  /** From the clients. */
  bytesOut: number
  /** RFC 3339: when the state began. */
  since: string
}

/** The host's rules; an empty host id lists every host's. */
export const listForwards = (hostId: string) => call<ForwardRule[]>('ForwardBind.ListForwards', hostId)
export const saveForward = (rule: ForwardRule) => call<string>('ForwardBind.SaveForward', rule)
export const deleteForward = (id: string) => call<void>('ForwardBind.DeleteForward', id)
export const startForward = (id: string) => call<void>('ForwardBind.StartForward', id)
export const stopForward = (id: string) => call<void>('ForwardBind.StopForward', id)
export const listActiveForwards = () => call<ForwardStatus[]>('ForwardBind.ListActiveForwards')
