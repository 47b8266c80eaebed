// McpBind: the agent endpoint's status and settings, consent answers, the forced
// unlock of a terminal, and the log of what outside agents did.

import { call } from '@/services/bridge'

export type RiskPolicy = 'confirm' | 'confirm_critical' | 'auto'

export interface McpStatus {
  enabled: boolean
  running: boolean
  host: string
  port: number
  token: string
  endpoint: string
  /** The policy in force. */
  riskPolicy: RiskPolicy
  /** Why the policy in force is not the stored one (a stored "auto" not vouched for yet). */
  riskPolicyNote: string
}

export interface McpActivity {
  id: string
  tool: string
  sessionId: string
  hostName: string
  command: string
  /** The line that ran, when it differs from the command (rebuilt from keys). */
  line?: string
  /** The command as the rating read it, when that differs. */
  normalized?: string
  riskLevel: string
  /** "running", "ok", "denied", or a failure ("error"). */
  status: string
  output: string
  durationMs: number
  /** RFC 3339. */
  createdAt: string
}

export const getMcpStatus = () => call<McpStatus>('McpBind.GetMcpStatus')
export const setMcpEnabled = (on: boolean) => call<void>('McpBind.SetMcpEnabled', on)
export const setMcpPort = (port: number) => call<void>('McpBind.SetMcpPort', port)
export const regenerateMcpToken = () => call<string>('McpBind.RegenerateMcpToken')
export const setMcpRiskPolicy = (policy: RiskPolicy) => call<void>('McpBind.SetMcpRiskPolicy', policy)
export const respondMcpConfirm = (id: string, approved: boolean) =>
  call<void>('McpBind.RespondMcpConfirm', id, approved)
export const setTerminalShared = (sessionId: string, shared: boolean) =>
  call<void>('McpBind.SetTerminalShared', sessionId, shared)
export const listSharedTerminals = () => call<string[]>('McpBind.ListSharedTerminals')
export const forceUnlockSession = (sessionId: string) => call<void>('McpBind.ForceUnlockSession', sessionId)
export const listMcpActivity = (limit: number) => call<McpActivity[]>('McpBind.ListMcpActivity', limit)
export const clearMcpActivity = () => call<void>('McpBind.ClearMcpActivity')
