// Decisions of the MCP pages: the activity list, the pending consent request,
// the settings page's port, token and client configurations, the row texts.
import type { McpActivity, McpStatus } from '@/api/mcp'

export const MAX_ACTIVITY = 300
export const CONFIRM_PHRASE = 'ecmie'
export const DEFAULT_ENDPOINT = 'http://127.0.0.1:7333'

export interface PendingConfirm {
  id: string
  /** "exec" or "send_keys". */
  tool: string
  sessionId: string
  hostName: string
  /** As the agent sent it. */
  command: string
  /** The line that will run, when it differs from the command (rebuilt from keys). */
  line: string
  /** The command as the rating read it, when that differs. */
  normalized: string
  /** The user's own tab, not shared with agents. */
  userTab: boolean
  risk: string
  reason: string
}

/** A record replaces the one with its id, or goes first; at most MAX_ACTIVITY kept. */
export function applyActivity(list: McpActivity[], rec: McpActivity, max = MAX_ACTIVITY): McpActivity[] {
  if (!rec || typeof rec.id !== 'string' || !rec.id) return list
  const i = list.findIndex((a) => a.id === rec.id)
  const next = i >= 0 ? list.map((a, j) => (j === i ? rec : a)) : [rec, ...list]
  return next.length > max ? next.slice(0, max) : next
}

const str = (v: unknown) => (typeof v === 'string' ? v : '')

/** "mcp:confirm" → the pending request; null without an id. Risk defaults to "high". */
export function parseConfirm(data: unknown): PendingConfirm | null {
  const d = (data ?? {}) as Record<string, unknown>
  const id = str(d.id)
  if (!id) return null
  return {
    id,
    tool: str(d.tool) || 'exec',
    sessionId: str(d.sessionId),
    hostName: str(d.hostName),
    command: str(d.command),
    line: str(d.line),
    normalized: str(d.normalized),
    userTab: d.userTab === true,
    risk: str(d.risk) || 'high',
    reason: str(d.reason),
  }
}

/** "mcp:confirm:resolved" closes the pending request only when its id matches. */
export function resolvesPending(pending: PendingConfirm | null, data: unknown): boolean {
  const id = str((data as Record<string, unknown> | null)?.id)
  return !!pending && !!id && pending.id === id
}

/**
 * Consent requests wait in the order they came; the first is the one on screen. A new
 * request goes to the end (never in front of the one shown); one already queued is not
 * added twice.
 */
export function enqueueConfirm(queue: PendingConfirm[], req: PendingConfirm): PendingConfirm[] {
  if (queue.some((q) => q.id === req.id)) return queue
  return [...queue, req]
}

/** Drops the request a "mcp:confirm:resolved" (or an answer given here) names. */
export function dropConfirm(queue: PendingConfirm[], data: unknown): PendingConfirm[] {
  const id = str((data as Record<string, unknown> | null)?.id)
  if (!id) return queue
  const next = queue.filter((q) => q.id !== id)
  return next.length === queue.length ? queue : next
}

/** A critical request needs the phrase typed (blanks around it ignored); others do not. */
export function canApprove(risk: string, typed: string): boolean {
  return risk !== 'critical' || typed.trim() === CONFIRM_PHRASE
}

export function confirmTitle(risk: string, userTab = false): string {
  if (userTab) return ' 外部 AI 请求在你自己的终端标签中执行命令 '
  return ` 外部 AI 请求执行${risk === 'critical' ? '极高危' : '高危'}命令 `
}

const RISK_LABELS: Record<string, string> = { critical: '极高危', high: '高危', low: '低危', safe: '安全' }
export function riskLabel(level: string): string {
  return RISK_LABELS[level] ?? level
}

/** The badge shown for a level, or null for none (unset or "safe"). */
export function riskBadge(level: string): { label: string; tone: 'red' | 'orange' | 'yellow' | 'grey' } | null {
  if (!level || level === 'safe') return null
  const tone = level === 'critical' ? 'red' : level === 'high' ? 'orange' : level === 'low' ? 'yellow' : 'grey'
  return { label: riskLabel(level), tone }
}

export type StatusIcon = 'running' | 'ok' | 'denied' | 'failed'
export function statusIcon(status: string): StatusIcon {
  return status === 'running' || status === 'ok' || status === 'denied' ? status : 'failed'
}

/** Seconds with one decimal + "s", or "" when the duration is not known yet. */
export function durationText(rec: Pick<McpActivity, 'status' | 'durationMs'>): string {
  if (rec.status === 'running' || !(rec.durationMs > 0)) return ''
  return (rec.durationMs / 1000).toFixed(1) + 's'
}

/** The token as its first 6 characters, twelve dots and its last 4. */
export function maskToken(token: string): string {
  if (!token) return ''
  return token.slice(0, 6) + '•'.repeat(12) + token.slice(-4)
}

/** The port to store for a typed value, or null when nothing should be called. */
export function portToSet(value: unknown, current: number): number | null {
  const n = Math.round(Number(value))
  if (!Number.isFinite(n) || n < 1 || n > 65535 || n === current) return null
  return n
}

/** The two ready-to-paste client configurations, JSON indented by two spaces. */
export function clientConfigs(status: Pick<McpStatus, 'endpoint' | 'token'> | null): {
  claudeDesktop: string
  nativeHttp: string
} {
  const endpoint = status?.endpoint || DEFAULT_ENDPOINT
  const token = status?.token || '<token>'
  const claudeDesktop = {
    mcpServers: {
      velmora: {
        command: 'npx',
        args: ['-y', 'mcp-remote', endpoint, '--header', 'Authorization:${VELMORA_AUTH}'],
        env: { VELMORA_AUTH: 'Bearer ' + token },
      },
    },
  }
  const nativeHttp = {
    mcpServers: { velmora: { url: endpoint, headers: { Authorization: 'Bearer ' + token } } },
  }
  return { claudeDesktop: JSON.stringify(claudeDesktop, null, 2), nativeHttp: JSON.stringify(nativeHttp, null, 2) }
}

export function runStateText(status: Pick<McpStatus, 'enabled' | 'running'> | null): string {
  if (status?.running) return '运行中'
  if (status?.enabled) return '已启用（未运行，可能端口被占用）'
  return '已关闭'
}
