// Decisions of the monitor page: reading a snapshot as it arrives, the texts
// of its cards, the anomaly rule, the recent history behind the small chart,
// and the text handed to the assistant for a diagnosis.

import type { MonitorSnapshot } from '@/api/monitor'
import { formatBytes } from '@/services/format'

/** Interval the page asks the backend to collect at. */
export const COLLECT_INTERVAL_MS = 3000
/** Above this (strictly) a figure counts as an anomaly. */
export const ANOMALY_PERCENT = 90
/** How far back the chart reaches. */
export const HISTORY_WINDOW_MS = 5 * 60 * 1000

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0)

/** A snapshot from the backend with every missing or malformed figure read as 0. */
export function normalizeSnapshot(raw: any): MonitorSnapshot {
  const r = raw && typeof raw === 'object' ? raw : {}
  const usage = (m: any) => ({
    total: num(m?.total),
    used: num(m?.used),
    usagePercent: num(m?.usagePercent),
  })
  return {
    hostId: typeof r.hostId === 'string' ? r.hostId : '',
    cpu: {
      usage: num(r.cpu?.usage),
      cores: num(r.cpu?.cores),
      load1: num(r.cpu?.load1),
      load5: num(r.cpu?.load5),
      load15: num(r.cpu?.load15),
    },
    memory: usage(r.memory),
    disk: usage(r.disk),
    network: { connections: num(r.network?.connections) },
    processCount: num(r.processCount),
    timestamp: typeof r.timestamp === 'string' ? r.timestamp : '',
  }
}

/** "12.3%". */
export function percentText(v: number): string {
  return `${num(v).toFixed(1)}%`
}

/** Width of a bar in percent, kept within 0..100. */
export function barPercent(v: number): number {
  return Math.min(100, Math.max(0, num(v)))
}

/** "8 核 · Load 0.52". */
export function cpuDetail(s: MonitorSnapshot): string {
  return `${s.cpu.cores} 核 · Load ${num(s.cpu.load1).toFixed(2)}`
}

/** "1.5 GB / 8 GB". */
export function usageDetail(m: { used: number; total: number }): string {
  return `${formatBytes(m.used)} / ${formatBytes(m.total)}`
}

/** "42 活跃连接". */
export function connectionsDetail(s: MonitorSnapshot): string {
  return `${s.network.connections} 活跃连接`
}

/** Whether CPU, memory or disk usage is above the anomaly line. */
export function isAnomalous(s: MonitorSnapshot | null): boolean {
  if (!s) return false
  return s.cpu.usage > ANOMALY_PERCENT || s.memory.usagePercent > ANOMALY_PERCENT || s.disk.usagePercent > ANOMALY_PERCENT
}

/** What the assistant is asked to explain. */
export function diagnosisText(s: MonitorSnapshot): string {
  const lines = [
    '主机监控指标出现异常，请分析可能的原因并给出排查命令：',
    `CPU 使用率 ${percentText(s.cpu.usage)}（${s.cpu.cores} 核，Load ${s.cpu.load1.toFixed(2)} / ${s.cpu.load5.toFixed(2)} / ${s.cpu.load15.toFixed(2)}）`,
    `内存 ${percentText(s.memory.usagePercent)}（${usageDetail(s.memory)}）`,
    `磁盘 ${percentText(s.disk.usagePercent)}（${usageDetail(s.disk)}）`,
    `进程数 ${s.processCount}，${connectionsDetail(s)}`,
  ]
  return lines.join('\n')
}

export interface HistoryPoint {
  /** Milliseconds since the epoch. */
  at: number
  cpu: number
  memory: number
}

/**
 * The history with the snapshot added (at its own time, or `now` when it has
 * none), sorted by time, without points older than the window before the
 * newest one.
 */
export function addToHistory(history: HistoryPoint[], s: MonitorSnapshot, now: number): HistoryPoint[] {
  const parsed = Date.parse(s.timestamp)
  const at = Number.isFinite(parsed) ? parsed : now
  const next = [...history.filter((p) => p.at !== at), { at, cpu: barPercent(s.cpu.usage), memory: barPercent(s.memory.usagePercent) }]
  next.sort((a, b) => a.at - b.at)
  const newest = next[next.length - 1].at
  return next.filter((p) => p.at >= newest - HISTORY_WINDOW_MS)
}

/**
 * SVG polyline points for one series over the chart's width and height: time
 * from the window's start (left) to the newest point (right), 0..100 from the
 * bottom to the top. Empty with fewer than two points.
 */
export function chartPoints(history: HistoryPoint[], key: 'cpu' | 'memory', width: number, height: number): string {
  if (history.length < 2) return ''
  const end = history[history.length - 1].at
  const start = end - HISTORY_WINDOW_MS
  return history
    .map((p) => {
      const x = ((p.at - start) / HISTORY_WINDOW_MS) * width
      const y = height - (barPercent(p[key]) / 100) * height
      return `${x.toFixed(1)},${y.toFixed(1)}`
    })
    .join(' ')
}
