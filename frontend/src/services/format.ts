// Display formatting shared by the views.

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB']

/** Byte size in the largest fitting unit (base 1024), at most two decimals: "1.5 KB". */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B'
  let i = 0
  let v = bytes
  while (v >= 1024 && i < SIZE_UNITS.length - 1) {
    v /= 1024
    i++
  }
  return `${parseFloat(v.toFixed(2))} ${SIZE_UNITS[i]}`
}

/** Duration in milliseconds: "850ms", "12.3s", "4m 5s", "2h 15m". */
export function formatDuration(ms: number): string {
  if (!Number.isFinite(ms) || ms < 0) ms = 0
  if (ms < 1000) return `${Math.round(ms)}ms`
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)}s`
  if (ms < 3_600_000) return `${Math.floor(ms / 60_000)}m ${Math.floor((ms % 60_000) / 1000)}s`
  return `${Math.floor(ms / 3_600_000)}h ${Math.floor((ms % 3_600_000) / 60_000)}m`
}

type TimeInput = string | number | Date | null | undefined

function toDate(v: TimeInput): Date | null {
  if (v === null || v === undefined || v === '') return null
  const d = v instanceof Date ? v : new Date(v)
  return Number.isNaN(d.getTime()) ? null : d
}

/** Date in the zh-CN locale ("2024/3/5"); empty text for a missing or invalid time. */
export function formatDate(v: TimeInput): string {
  const d = toDate(v)
  return d ? d.toLocaleDateString('zh-CN') : ''
}

/** Hours and minutes in the zh-CN locale ("09:07"). */
export function formatTime(v: TimeInput): string {
  const d = toDate(v)
  return d ? d.toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit' }) : ''
}

/** Date and time in the zh-CN locale. */
export function formatDateTime(v: TimeInput): string {
  const d = toDate(v)
  return d ? `${formatDate(d)} ${formatTime(d)}` : ''
}
