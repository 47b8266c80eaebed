// The transfer list: what the "file:progress:" and "file:upload:" events make
// of the records and batches, and the texts of the transfer panel. Pure
// functions over a plain state object; the transfers store wraps them.

export type Direction = 'upload' | 'download'

export interface TransferRecord {
  transferId: string
  sessionId: string
  /** The session's host name when the record was created. */
  sessionName: string
  direction: Direction
  fileName: string
  total: number
  transferred: number
  percent: number
  done: boolean
  error: string
  localPath: string
  remotePath: string
  /** "" when the copy runs outside a batch. */
  jobId: string
  cancelled: boolean
}

export interface TransferBatch {
  batchId: string
  sessionId: string
  sessionName: string
  direction: Direction
  total: number
  success: number
  failed: number
  done: boolean
  cancelled: boolean
  errors: string[]
}

export interface TransferState {
  /** In order of creation. */
  records: TransferRecord[]
  batches: TransferBatch[]
  panelOpen: boolean
}

export function emptyState(): TransferState {
  return { records: [], batches: [], panelOpen: false }
}

// ---- bounds on what the backend sends -----------------------------------------------------

/** Longest id, name or path kept, in UTF-16 units. */
export const MAX_FIELD_CHARS = 8192
/** Longest error text kept. */
export const MAX_ERROR_CHARS = 4096
/** Most error lines kept per batch (the panel shows five). */
export const MAX_BATCH_ERRORS = 200
/**
 * Most records kept: past it the oldest finished records are forgotten (a
 * folder of many thousand files would otherwise make the list unbounded).
 * Running copies are never dropped.
 */
export const MAX_RECORDS = 5000
export const MAX_BATCHES = 500

function str(v: unknown, max = MAX_FIELD_CHARS): string {
  return typeof v === 'string' ? v.slice(0, max) : ''
}
function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

// ---- reducers -----------------------------------------------------------------------------

/**
 * Applies one progress event: updates the record with the same transfer id,
 * or creates it (and opens the panel). Returns false for a payload without a
 * transfer id.
 */
export function applyProgress(s: TransferState, payload: unknown, sessionName: string): boolean {
  if (!payload || typeof payload !== 'object') return false
  const p = payload as Record<string, unknown>
  const transferId = str(p.transferId, 128)
  if (!transferId) return false
  const existing = s.records.find((r) => r.transferId === transferId)
  if (existing) {
    existing.total = num(p.total)
    existing.transferred = num(p.transferred)
    existing.percent = num(p.percent)
    existing.done = p.done === true
    existing.error = str(p.error, MAX_ERROR_CHARS)
    existing.cancelled = p.cancelled === true
    return true
  }
  s.records.push({
    transferId,
    sessionId: str(p.sessionId, 256),
    sessionName,
    direction: p.direction === 'download' ? 'download' : 'upload',
    fileName: str(p.fileName),
    total: num(p.total),
    transferred: num(p.transferred),
    percent: num(p.percent),
    done: p.done === true,
    error: str(p.error, MAX_ERROR_CHARS),
    localPath: str(p.localPath),
    remotePath: str(p.remotePath),
    jobId: str(p.jobId, 128),
    cancelled: p.cancelled === true,
  })
  s.panelOpen = true
  trimRecords(s)
  return true
}

/**
 * Applies one batch event: "start" adds a batch with zero counts (and opens
 * the panel); "done" sets its counts, errors and cancelled flag and marks it
 * done (a "done" for a batch never seen adds it finished).
 */
export function applyBatch(s: TransferState, payload: unknown, sessionName: string): boolean {
  if (!payload || typeof payload !== 'object') return false
  const p = payload as Record<string, unknown>
  const batchId = str(p.batchId, 128)
  if (!batchId || (p.phase !== 'start' && p.phase !== 'done')) return false
  let b = s.batches.find((x) => x.batchId === batchId)
  if (!b) {
    b = {
      batchId,
      sessionId: str(p.sessionId, 256),
      sessionName,
      direction: p.direction === 'download' ? 'download' : 'upload',
      total: num(p.total),
      success: 0,
      failed: 0,
      done: false,
      cancelled: false,
      errors: [],
    }
    s.batches.push(b)
    s.panelOpen = true
    trimBatches(s)
    b = s.batches.find((x) => x.batchId === batchId)
    if (!b) return true
  }
  if (p.phase === 'done') {
    b.total = num(p.total)
    b.success = num(p.success)
    b.failed = num(p.failed)
    b.errors = Array.isArray(p.errors)
      ? p.errors.slice(0, MAX_BATCH_ERRORS).map((e) => str(e, MAX_ERROR_CHARS))
      : []
    b.cancelled = p.cancelled === true
    b.done = true
  }
  return true
}

function trimRecords(s: TransferState) {
  let excess = s.records.length - MAX_RECORDS
  if (excess <= 0) return
  s.records = s.records.filter((r) => {
    if (excess > 0 && r.done) {
      excess--
      return false
    }
    return true
  })
}

function trimBatches(s: TransferState) {
  let excess = s.batches.length - MAX_BATCHES
  if (excess <= 0) return
  s.batches = s.batches.filter((b) => {
    if (excess > 0 && b.done) {
      excess--
      return false
    }
    return true
  })
}

/** How many records and batches are still running. */
export function activeCount(s: TransferState): number {
  return s.records.filter((r) => !r.done).length + s.batches.filter((b) => !b.done).length
}

export function clearAll(s: TransferState): void {
  s.records = []
  s.batches = []
}

export function removeRecord(s: TransferState, transferId: string): void {
  s.records = s.records.filter((r) => r.transferId !== transferId)
}

export function removeBatch(s: TransferState, batchId: string): void {
  s.batches = s.batches.filter((b) => b.batchId !== batchId)
}

/** The id a record's stop button cancels: its batch when it is in one, else the copy itself. */
export function cancelId(r: Pick<TransferRecord, 'jobId' | 'transferId'>): string {
  return r.jobId || r.transferId
}

// ---- panel texts --------------------------------------------------------------------------

export function directionLabel(d: Direction): string {
  return d === 'download' ? '下载' : '上传'
}

export function batchTitle(b: Pick<TransferBatch, 'direction' | 'done'>): string {
  if (b.direction === 'download') return b.done ? '目录下载' : '正在下载目录'
  return b.done ? '批量上传' : '正在批量上传'
}

export type BatchStatus = 'running' | 'cancelled' | 'success' | 'failed'

export function batchStatus(b: Pick<TransferBatch, 'done' | 'cancelled' | 'failed'>): BatchStatus {
  if (!b.done) return 'running'
  if (b.cancelled) return 'cancelled'
  return b.failed > 0 ? 'failed' : 'success'
}

export function batchSummary(b: Pick<TransferBatch, 'done' | 'cancelled' | 'total' | 'success' | 'failed'>): string {
  if (!b.done) return b.total > 0 ? '共 ' + b.total + ' 项进行中' : '进行中…'
  if (b.cancelled) return '已终止（已完成 ' + b.success + ' 项）'
  return b.failed > 0 ? b.success + ' 成功 ' + b.failed + ' 失败' : b.success + ' 成功'
}

/** The error lines a batch shows: the first five, then how many more failed. */
export function batchErrorLines(b: Pick<TransferBatch, 'errors'>): { lines: string[]; more: string } {
  const lines = b.errors.slice(0, 5)
  const rest = b.errors.length - 5
  return { lines, more: rest > 0 ? '还有 ' + rest + ' 项失败...' : '' }
}

export type RecordStatus = 'running' | 'cancelled' | 'done' | 'failed'

export function recordStatus(r: Pick<TransferRecord, 'done' | 'cancelled' | 'error'>): RecordStatus {
  if (!r.done) return 'running'
  if (r.cancelled) return 'cancelled'
  return r.error ? 'failed' : 'done'
}

/** "已终止", "失败", "完成" or the whole percentage. */
export function recordStateText(r: Pick<TransferRecord, 'done' | 'cancelled' | 'error' | 'percent'>): string {
  switch (recordStatus(r)) {
    case 'cancelled':
      return '已终止'
    case 'failed':
      return '失败'
    case 'done':
      return '完成'
    default:
      return Math.floor(Math.max(0, r.percent)) + '%'
  }
}

export function stopTitle(r: Pick<TransferRecord, 'jobId'>): string {
  return r.jobId ? '终止传输（整个批次）' : '终止传输'
}

/** The width of a running record's bar, 0..100. */
export function barPercent(r: Pick<TransferRecord, 'percent'>): number {
  return Math.min(100, Math.max(0, r.percent))
}

/**
 * Whether the latest copy of `remotePath` in `direction` for a session ended
 * by cancellation: a transfer call that fails because the user stopped it is
 * not reported as a failure.
 */
export function endedByCancel(s: TransferState, sessionId: string, direction: Direction, remotePath: string): boolean {
  for (let i = s.records.length - 1; i >= 0; i--) {
    const r = s.records[i]
    if (r.sessionId === sessionId && r.direction === direction && r.remotePath === remotePath) return r.done && r.cancelled
  }
  return false
}
