import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createBridge } from '../bridge'

class FakeEventSource {
  static all: FakeEventSource[] = []
  readyState = 0
  onopen: ((ev: Event) => any) | null = null
  onmessage: ((ev: MessageEvent) => any) | null = null
  onerror: ((ev: Event) => any) | null = null
  closed = false
  constructor(public url: string) {
    FakeEventSource.all.push(this)
  }
  open() {
    this.readyState = 1
    this.onopen?.(new Event('open'))
  }
  send(events: unknown) {
    this.onmessage?.(new MessageEvent('message', { data: JSON.stringify(events) }))
  }
  drop() {
    this.readyState = 2
    this.onerror?.(new Event('error'))
  }
  close() {
    this.closed = true
    this.readyState = 2
  }
}

function reply(body: unknown, status = 200) {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status })
}

let bridges: Array<ReturnType<typeof createBridge>> = []
function makeBridge(fetchImpl: (...a: any[]) => Promise<Response>) {
  const b = createBridge({
    fetch: fetchImpl as typeof fetch,
    eventSource: (url) => new FakeEventSource(url),
    streamWaitMs: 1000,
    reconnectMinMs: 100,
    reconnectMaxMs: 400,
  })
  bridges.push(b)
  return b
}

beforeEach(() => {
  FakeEventSource.all = []
  vi.useFakeTimers()
})
afterEach(() => {
  bridges.forEach((b) => b.close())
  bridges = []
  vi.useRealTimers()
})

describe('bridge calls', () => {
  it('posts the name and arguments and resolves with the result once the stream is open', async () => {
    const fetchMock = vi.fn(async () => reply({ ok: true, result: { a: 1 } }))
    const b = makeBridge(fetchMock)
    const p = b.call('SettingsBind.SetDownloadDir', '/tmp/x', 3)
    await vi.advanceTimersByTimeAsync(10)
    expect(fetchMock).not.toHaveBeenCalled() // still waiting for the event stream
    FakeEventSource.all[0].open()
    await expect(p).resolves.toEqual({ a: 1 })
    expect(FakeEventSource.all[0].url).toBe('/bridge/events')
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit]
    expect(url).toBe('/bridge/call')
    expect(init.method).toBe('POST')
    expect(init.credentials).toBe('same-origin')
    expect(JSON.parse(String(init.body))).toEqual({ name: 'SettingsBind.SetDownloadDir', args: ['/tmp/x', 3] })
  })

  it('goes ahead without the stream after the time limit', async () => {
    const fetchMock = vi.fn(async () => reply({ ok: true, result: null }))
    const b = makeBridge(fetchMock)
    const p = b.call('VaultBind.Lock')
    await vi.advanceTimersByTimeAsync(1000)
    await expect(p).resolves.toBeNull()
    expect(fetchMock).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['error text', async () => reply({ ok: false, error: 'SSH 连接失败: 获取凭据失败: 保险箱已锁定' }), 'SSH 连接失败: 获取凭据失败: 保险箱已锁定'],
    ['no error text', async () => reply({ ok: false }), '未知错误'],
    ['empty error text', async () => reply({ ok: false, error: '' }), '未知错误'],
    ['network failure', async () => { throw new TypeError('Failed to fetch') }, '未知错误'],
    ['empty 500', async () => reply('', 500), '未知错误'],
    ['plain-text 401', async () => reply('unauthorized', 401), 'unauthorized'],
    ['undecodable 200', async () => reply('<html>', 200), '未知错误'],
  ])('rejects on %s', async (_name, impl, message) => {
    const b = makeBridge(impl as any)
    const p = b.call('X.Y')
    FakeEventSource.all[0].open()
    await expect(p).rejects.toThrow(new Error(message))
  })
})

describe('bridge events', () => {
  it('dispatches each event of a message in order as { data }, honouring off', () => {
    const b = makeBridge(async () => reply({ ok: true }))
    const seen: string[] = []
    const first = (ev: { data: any }) => seen.push(`out:${ev.data.data}`)
    b.on('terminal:output:s1', first)
    b.on('window:resized', (ev) => seen.push(`resized:${ev.data}`))
    const es = FakeEventSource.all[0]
    expect(FakeEventSource.all).toHaveLength(1)
    es.open()
    es.send([
      { name: 'terminal:output:s1', data: { data: 'a' } },
      { name: 'window:resized', data: null },
      { name: 'terminal:output:s2', data: { data: 'other' } },
      { name: 'terminal:output:s1', data: { data: 'b' } },
    ])
    b.off('terminal:output:s1', first)
    es.send([{ name: 'terminal:output:s1', data: { data: 'c' } }])
    expect(seen).toEqual(['out:a', 'resized:null', 'out:b'])
  })

  it('a failing handler does not stop later events', () => {
    const b = makeBridge(async () => reply({ ok: true }))
    const seen: number[] = []
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    b.on('e', (ev) => {
      if (ev.data === 1) throw new Error('boom')
      seen.push(ev.data)
    })
    const es = FakeEventSource.all[0]
    es.open()
    es.send([{ name: 'e', data: 1 }, { name: 'e', data: 2 }])
    es.onmessage?.(new MessageEvent('message', { data: 'not json' }))
    es.send([{ name: 'e', data: 3 }])
    expect(seen).toEqual([2, 3])
  })

  it('opens a new stream with growing delays after the stream closes', async () => {
    const b = makeBridge(async () => reply({ ok: true }))
    const got: unknown[] = []
    b.on('e', (ev) => got.push(ev.data))
    FakeEventSource.all[0].open()
    FakeEventSource.all[0].drop()
    expect(FakeEventSource.all[0].closed).toBe(true)
    await vi.advanceTimersByTimeAsync(99)
    expect(FakeEventSource.all).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(FakeEventSource.all).toHaveLength(2)
    // fails again before opening: the next try waits twice as long
    FakeEventSource.all[1].drop()
    await vi.advanceTimersByTimeAsync(199)
    expect(FakeEventSource.all).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(1)
    expect(FakeEventSource.all).toHaveLength(3)
    FakeEventSource.all[2].open()
    FakeEventSource.all[2].send([{ name: 'e', data: 'again' }])
    expect(got).toEqual(['again'])
  })
})
