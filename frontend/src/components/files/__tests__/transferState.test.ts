import { describe, expect, it } from 'vitest'
import {
  activeCount, applyBatch, endedByCancel, applyProgress, batchErrorLines, batchStatus, batchSummary, batchTitle, cancelId,
  clearAll, emptyState, MAX_RECORDS, recordStateText, removeRecord, stopTitle,
} from '../transferState'

const progress = (over: Record<string, unknown> = {}) => ({
  transferId: 't1', sessionId: 's1', fileName: 'a.bin', total: 600, transferred: 256, percent: 42.6,
  done: false, direction: 'upload', localPath: '/l/a.bin', remotePath: '/r/a.bin', jobId: '', cancelled: false, ...over,
})

describe('transfer events make records and batches', () => {
  it('creates a record on the first event (opening the panel) and updates it after', () => {
    const s = emptyState()
    expect(applyProgress(s, progress(), 'web-1')).toBe(true)
    expect(s.panelOpen).toBe(true)
    s.panelOpen = false
    applyProgress(s, progress({ transferred: 600, percent: 100, done: true, sessionName: 'ignored' }), 'other')
    expect(s.records).toHaveLength(1)
    expect(s.records[0]).toMatchObject({ sessionName: 'web-1', transferred: 600, percent: 100, done: true, error: '' })
    expect(s.panelOpen).toBe(false) // updates do not reopen it
    expect(activeCount(s)).toBe(0)
  })

  it('refuses payloads without an id and bounds the texts it keeps', () => {
    const s = emptyState()
    expect(applyProgress(s, null, '')).toBe(false)
    expect(applyProgress(s, { percent: 5 }, '')).toBe(false)
    expect(applyBatch(s, { batchId: 'b', phase: 'middle' }, '')).toBe(false)
    applyProgress(s, progress({ error: 'e'.repeat(10_000), direction: 'sideways', total: 'many' }), '')
    expect(s.records[0].error).toHaveLength(4096)
    expect(s.records[0].direction).toBe('upload')
    expect(s.records[0].total).toBe(0)
  })

  it('a batch starts with zero counts and ends with the event counts', () => {
    const s = emptyState()
    applyBatch(s, { batchId: 'b1', phase: 'start', total: 3, direction: 'upload' }, 'web-1')
    applyProgress(s, progress({ jobId: 'b1' }), 'web-1')
    expect(activeCount(s)).toBe(2)
    applyBatch(s, {
      batchId: 'b1', phase: 'done', total: 3, success: 1, failed: 1, cancelled: false,
      errors: ['x: 打开本地文件失败: denied'], direction: 'upload',
    }, 'web-1')
    expect(s.batches[0]).toMatchObject({ done: true, success: 1, failed: 1, errors: ['x: 打开本地文件失败: denied'] })
    expect(activeCount(s)).toBe(1) // the record's own "done" has not come yet
  })

  it('keeps at most MAX_RECORDS, forgetting the oldest finished ones and never a running one', () => {
    const s = emptyState()
    applyProgress(s, progress({ transferId: 'running' }), '')
    for (let i = 0; i < MAX_RECORDS + 2; i++) applyProgress(s, progress({ transferId: 'f' + i, done: true }), '')
    expect(s.records).toHaveLength(MAX_RECORDS)
    expect(s.records[0].transferId).toBe('running')
    expect(s.records[1].transferId).toBe('f3') // f0..f2 went
  })

  it('clearing and removing forget records', () => {
    const s = emptyState()
    applyProgress(s, progress({ transferId: 'a' }), '')
    applyProgress(s, progress({ transferId: 'b' }), '')
    removeRecord(s, 'a')
    expect(s.records.map((r) => r.transferId)).toEqual(['b'])
    applyBatch(s, { batchId: 'x', phase: 'start' }, '')
    clearAll(s)
    expect([s.records.length, s.batches.length]).toEqual([0, 0])
  })
})

describe('cancelling', () => {
  it('a record in a batch cancels the whole batch; otherwise the copy', () => {
    expect(cancelId({ jobId: 'job', transferId: 't' })).toBe('job')
    expect(cancelId({ jobId: '', transferId: 't' })).toBe('t')
    expect(stopTitle({ jobId: 'job' })).toBe('终止传输（整个批次）')
    expect(stopTitle({ jobId: '' })).toBe('终止传输')
  })
})

describe('a transfer call failing because the user stopped it', () => {
  it('is told apart by the latest record of that path', () => {
    const s = emptyState()
    const dl = { direction: 'download', remotePath: '/r/big', sessionId: 's1' }
    expect(endedByCancel(s, 's1', 'download', '/r/big')).toBe(false)
    applyProgress(s, progress({ ...dl, transferId: 'old', done: true, error: 'x' }), '')
    applyProgress(s, progress({ ...dl, transferId: 'new', done: true, cancelled: true }), '')
    expect(endedByCancel(s, 's1', 'download', '/r/big')).toBe(true)
    expect(endedByCancel(s, 's2', 'download', '/r/big')).toBe(false)
    applyProgress(s, progress({ ...dl, transferId: 'again', done: true, error: 'disk full' }), '')
    expect(endedByCancel(s, 's1', 'download', '/r/big')).toBe(false)
  })
})

describe('panel texts', () => {
  it.each([
    [{ done: false, cancelled: false, total: 3, success: 0, failed: 0 }, '共 3 项进行中', 'running'],
    [{ done: false, cancelled: false, total: 0, success: 0, failed: 0 }, '进行中…', 'running'],
    [{ done: true, cancelled: true, total: 3, success: 1, failed: 0 }, '已终止（已完成 1 项）', 'cancelled'],
    [{ done: true, cancelled: false, total: 3, success: 3, failed: 0 }, '3 成功', 'success'],
    [{ done: true, cancelled: false, total: 3, success: 2, failed: 1 }, '2 成功 1 失败', 'failed'],
  ])('batch %o: %j', (b, summary, status) => {
    expect(batchSummary(b)).toBe(summary)
    expect(batchStatus(b)).toBe(status)
  })

  it.each([
    ['download', false, '正在下载目录'],
    ['download', true, '目录下载'],
    ['upload', false, '正在批量上传'],
    ['upload', true, '批量上传'],
  ] as const)('%s done=%s: %s', (direction, done, title) => {
    expect(batchTitle({ direction, done })).toBe(title)
  })

  it('shows five error lines and counts the rest', () => {
    const errors = ['1', '2', '3', '4', '5', '6', '7']
    expect(batchErrorLines({ errors })).toEqual({ lines: ['1', '2', '3', '4', '5'], more: '还有 2 项失败...' })
    expect(batchErrorLines({ errors: ['1'] }).more).toBe('')
  })

  it.each([
    [{ done: false, cancelled: false, error: '', percent: 42.9 }, '42%'],
    [{ done: true, cancelled: true, error: '', percent: 10 }, '已终止'],
    [{ done: true, cancelled: false, error: 'x', percent: 10 }, '失败'],
    [{ done: true, cancelled: false, error: '', percent: 100 }, '完成'],
  ])('record %o shows %j', (r, want) => {
    expect(recordStateText(r)).toBe(want)
  })
})
