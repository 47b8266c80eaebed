import { describe, expect, it, vi, afterEach } from 'vitest'
import { OutputPump, utf8ByteLength } from '../flowControl'

describe('utf8ByteLength', () => {
  const cases: Array<[string, string]> = [
    ['', 'empty'],
    ['hello\r\n', 'ASCII'],
    ['é ß ñ', 'two-byte Latin'],
    ['中文終端 テスト', 'CJK'],
    ['😀👍🏽', 'emoji (surrogate pairs)'],
    ['a€b😀c\u0000\u007f\u0080\u07ff\u0800\uffff', 'boundaries'],
  ]
  it.each(cases)('matches TextEncoder for %j (%s)', (s) => {
    expect(utf8ByteLength(s)).toBe(new TextEncoder().encode(s).length)
  })

  it('counts a lone surrogate as a replacement character', () => {
    expect(utf8ByteLength('\ud83d')).toBe(3)
    expect(utf8ByteLength('x\ude00y')).toBe(5)
  })
})

describe('OutputPump', () => {
  afterEach(() => vi.useRealTimers())

  function setup(threshold = 10) {
    const writes: Array<{ data: string; done: () => void }> = []
    const acks: number[] = []
    const pump = new OutputPump({
      write: (data, done) => writes.push({ data, done }),
      ack: (n) => acks.push(n),
      ackThreshold: threshold,
      batchMs: 5,
      maxBatch: 100,
    })
    return { pump, writes, acks }
  }

  it('batches chunks that arrive within the window into one write', () => {
    vi.useFakeTimers()
    const { pump, writes } = setup()
    pump.push('ab')
    pump.push('cd')
    expect(writes).toHaveLength(0)
    vi.advanceTimersByTime(5)
    expect(writes.map((w) => w.data)).toEqual(['abcd'])
    pump.push('ef')
    vi.advanceTimersByTime(5)
    expect(writes.map((w) => w.data)).toEqual(['abcd', 'ef'])
  })

  it('writes at once when a batch grows too large', () => {
    vi.useFakeTimers()
    const { pump, writes } = setup()
    pump.push('x'.repeat(60))
    pump.push('y'.repeat(60))
    expect(writes).toHaveLength(1)
    expect(writes[0].data.length).toBe(120)
  })

  it('acknowledges parsed UTF-8 bytes once the threshold is reached', () => {
    vi.useFakeTimers()
    const { pump, writes, acks } = setup(10)
    pump.push('中文') // 6 bytes
    vi.advanceTimersByTime(5)
    expect(acks).toEqual([]) // not parsed yet
    writes[0].done()
    expect(acks).toEqual([])
    expect(pump.unacknowledged).toBe(6)
    pump.push('😀') // 4 bytes -> 10
    vi.advanceTimersByTime(5)
    writes[1].done()
    expect(acks).toEqual([10])
    expect(pump.unacknowledged).toBe(0)
  })

  it('drops queued output and late callbacks after dispose', () => {
    vi.useFakeTimers()
    const { pump, writes, acks } = setup(1)
    pump.push('abc')
    vi.advanceTimersByTime(5)
    pump.push('queued')
    pump.dispose()
    vi.advanceTimersByTime(50)
    writes[0].done()
    expect(writes).toHaveLength(1)
    expect(acks).toEqual([])
  })
})
