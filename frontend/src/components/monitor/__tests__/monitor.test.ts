import { describe, expect, it } from 'vitest'
import {
  addToHistory,
  barPercent,
  chartPoints,
  cpuDetail,
  diagnosisText,
  HISTORY_WINDOW_MS,
  isAnomalous,
  normalizeSnapshot,
  percentText,
  usageDetail,
} from '../monitor'

const snap = (over: any = {}) =>
  normalizeSnapshot({
    hostId: 'h',
    cpu: { usage: 12.345, cores: 8, load1: 0.5, load5: 0.25, load15: 0.125 },
    memory: { total: 8 * 1024 ** 3, used: 1.5 * 1024 ** 3, usagePercent: 18.75 },
    disk: { total: 100 * 1024 ** 3, used: 40 * 1024 ** 3, usagePercent: 40 },
    network: { connections: 42 },
    processCount: 300,
    timestamp: '2026-12-16T14:00:00Z',
    ...over,
  })

describe('monitor page texts', () => {
  it.each([
    [12.345, '12.3%'],
    [0, '0.0%'],
    [100, '100.0%'],
    [NaN, '0.0%'],
  ])('percent %s -> %s', (v, text) => expect(percentText(v)).toBe(text))

  it.each([
    [-5, 0],
    [50, 50],
    [150, 100],
  ])('bar %s -> %s', (v, w) => expect(barPercent(v)).toBe(w))

  it('cards read the snapshot', () => {
    const s = snap()
    expect(cpuDetail(s)).toBe('8 核 · Load 0.50')
    expect(usageDetail(s.memory)).toBe('1.5 GB / 8 GB')
    expect(usageDetail({ used: 0, total: 0 })).toBe('0 B / 0 B')
  })

  it('missing and malformed figures read as 0', () => {
    const s = normalizeSnapshot({ cpu: { usage: 'x', cores: null }, memory: 5 })
    expect(s.cpu.usage).toBe(0)
    expect(s.cpu.cores).toBe(0)
    expect(s.memory).toEqual({ total: 0, used: 0, usagePercent: 0 })
    expect(s.network.connections).toBe(0)
    expect(normalizeSnapshot(null).processCount).toBe(0)
  })
})

describe('anomaly rule', () => {
  it.each([
    ['nothing high', {}, false],
    ['disk exactly 90', { disk: { total: 1, used: 1, usagePercent: 90.0 } }, false],
    ['disk 90.1', { disk: { total: 1, used: 1, usagePercent: 90.1 } }, true],
    ['cpu 95', { cpu: { usage: 95, cores: 1 } }, true],
    ['memory 91', { memory: { total: 1, used: 1, usagePercent: 91 } }, true],
  ])('%s', (_label, over, anomalous) => expect(isAnomalous(snap(over))).toBe(anomalous))

  it('no snapshot is no anomaly', () => expect(isAnomalous(null)).toBe(false))

  it('the diagnosis names every figure', () => {
    const t = diagnosisText(snap({ cpu: { usage: 97, cores: 4, load1: 3, load5: 2, load15: 1 } }))
    expect(t).toContain('CPU 使用率 97.0%（4 核，Load 3.00 / 2.00 / 1.00）')
    expect(t).toContain('内存 18.8%')
    expect(t).toContain('磁盘 40.0%')
    expect(t).toContain('进程数 300，42 活跃连接')
  })
})

describe('chart history', () => {
  const at = (ms: number, cpu = 10) =>
    snap({ timestamp: new Date(ms).toISOString(), cpu: { usage: cpu, cores: 1 } })

  it('keeps the last window, in time order, one point per time', () => {
    let h = addToHistory([], at(10_000), 0)
    h = addToHistory(h, at(5_000), 0)
    h = addToHistory(h, at(10_000, 20), 0)
    expect(h.map((p) => [p.at, p.cpu])).toEqual([
      [5_000, 10],
      [10_000, 20],
    ])
    h = addToHistory(h, at(5_000 + HISTORY_WINDOW_MS + 1), 0)
    expect(h.map((p) => p.at)).toEqual([10_000, 5_001 + HISTORY_WINDOW_MS])
  })

  it('a snapshot without a time is placed now', () => {
    const h = addToHistory([], snap({ timestamp: '' }), 1234)
    expect(h[0].at).toBe(1234)
  })

  it('draws newest at the right edge and full usage at the top', () => {
    const h = [
      { at: 0, cpu: 0, memory: 50 },
      { at: HISTORY_WINDOW_MS, cpu: 100, memory: 50 },
    ]
    expect(chartPoints(h, 'cpu', 200, 40)).toBe('0.0,40.0 200.0,0.0')
    expect(chartPoints(h, 'memory', 200, 40)).toBe('0.0,20.0 200.0,20.0')
    expect(chartPoints(h.slice(0, 1), 'cpu', 200, 40)).toBe('')
  })
})
