// Layout rules of the assistant panel.

export const PANEL_DEFAULT_WIDTH = 560
export const PANEL_MIN_WIDTH = 320
export const PANEL_MAX_WIDTH = 1000

/** The panel's width for a drag of its left edge: rounded and kept within 320..1000 px. */
export function clampPanelWidth(w: number): number {
  if (!Number.isFinite(w)) return PANEL_DEFAULT_WIDTH
  return Math.min(PANEL_MAX_WIDTH, Math.max(PANEL_MIN_WIDTH, Math.round(w)))
}

/** A conversation's update time in the list: month, day, hours and minutes (zh-CN). */
export function conversationTime(v: string): string {
  const d = new Date(v)
  if (!v || Number.isNaN(d.getTime())) return ''
  return d.toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' })
}

/**
 * The host id the assistant works with for a session's host id: every local
 * shell ("local", "local:<shell>") is the local machine, "local"; saved
 * hosts keep their id.
 */
export function assistantHostId(hostId: string): string {
  return hostId === 'local' || hostId.startsWith('local:') ? 'local' : hostId
}
