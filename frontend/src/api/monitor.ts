// MonitorBind: host metrics of a session (its SSH host, or this machine for a
// local session), once or periodically ("monitor:snapshot:<session id>").

import { call, callWith, type CallOptions } from '@/services/bridge'

export interface CpuMetric {
  /** Percent over the sampling interval. */
  usage: number
  cores: number
  load1: number
  load5: number
  load15: number
}

/** Memory or the root file system, in bytes. */
export interface UsageMetric {
  total: number
  used: number
  usagePercent: number
}

export interface MonitorSnapshot {
  /** The saved host's id; "local" for a local session. */
  hostId: string
  cpu: CpuMetric
  memory: UsageMetric
  disk: UsageMetric
  network: { connections: number }
  processCount: number
  /** RFC 3339. */
  timestamp: string
}

/** One measurement now ("会话不存在: <id>", "执行监控采集命令失败: …"). */
export const getSnapshot = (sessionId: string, opts: CallOptions = {}) =>
  callWith<MonitorSnapshot>(opts, 'MonitorBind.GetSnapshot', sessionId)

/** Periodic snapshots as events; the interval is raised to 1000 ms; a running collection keeps its interval. */
export const startAutoCollect = (sessionId: string, intervalMs: number) =>
  call<void>('MonitorBind.StartAutoCollect', sessionId, intervalMs)

export const stopAutoCollect = (sessionId: string) => call<void>('MonitorBind.StopAutoCollect', sessionId)
