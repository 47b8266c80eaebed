import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { BridgeError, SseParser, StreamMessageTooLarge, TOKEN_STORAGE_KEY, createBridge, readToken } from '../bridge'

const enc = new TextEncoder()

/** One response of GET /bridge/events whose body the test writes. */
class FakeStream {
  private controller!: ReadableStreamDefaultController<Uint8Array>
  readonly body = new ReadableStream<Uint8Array>({
    start: (c) => {
      this.controller = c
    },
  })
  aborted = false
  private settle!: { resolve: (r: Response) => void; reject: (e: unknown) => void }
  readonly response: Promise<Response>

  constructor(readonly init: RequestInit) {
    this.response = new Promise((resolve, reject) => (this.settle = { resolve, reject }))
    init.signal?.addEventListener('abort', () => {
      this.aborted = true
      const err = new DOMException('aborted', 'AbortError')
      this.settle.reject(err)
      try {
        this.controller.error(err)
      } catch {
        // already closed
      }
    })
  }
  /** Answers the request: 200 with the streamed body, or another status without one. */
  open(status = 200) {
    const ok = status >= 200 && status < 300
    this.settle.resolve({ ok, status, body: ok ? this.body : null } as unknown as Response)
  }
  /** The request fails as when nothing listens. */
  unreachable() {
    this.settle.reject(new TypeError('Failed to fetch'))
  }
  write(chunk: string | Uint8Array) {
    this.controller.enqueue(typeof chunk === 'string' ? enc.encode(chunk) : chunk)
  }
  end() {
    this.controller.close()
  }
  fail() {
    this.controller.error(new TypeError('network error'))
  }
  get authorization() {
    return (this.init.headers as Record<string, string>).Authorization
  }
}

function reply(body: unknown, status = 200) {
  const text = typeof body === 'string' ? body : JSON.stringify(body)
  return { ok: status >= 200 && status < 300, status, text: async () => text } as unknown as Response
}

/** Lets promise chains (stream reads, fetch answers) run. */
async function settle() {
  for (let i = 0; i < 20; i++) await Promise.resolve()
}

let bridges: Array<ReturnType<typeof createBridge>> = []
let streams: FakeStream[] = []

/** A bridge whose event stream is a FakeStream and whose calls go to `onCall`. */
function makeBridge(onCall: (init: RequestInit) => Promise<Response> = async () => reply({ ok: true, result: null })) {
  const fetchMock = vi.fn((url: string, init: RequestInit = {}) => {
    if (url === '/bridge/events') {
      const s = new FakeStream(init)
      streams.push(s)
      return s.response
    }
    return onCall(init)
  })
  const b = createBridge({
    fetch: fetchMock as unknown as typeof fetch,
    token: 'tok-1',
    streamWaitMs: 1000,
    reconnectMinMs: 100,
    reconnectMaxMs: 400,
  })
  bridges.push(b)
  const calls = () => fetchMock.mock.calls.filter((c) => c[0] === '/bridge/call').map((c) => c[1] as RequestInit)
  return { b, fetchMock, calls }
}

const sse = (events: unknown) => `data: ${JSON.stringify(events)}\n\n`

beforeEach(() => {
  streams = []
  vi.useFakeTimers()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  bridges.forEach((b) => b.close())
  bridges = []
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('event stream framing', () => {
  it.each([
    ['one message', ['data: a\n\n'], ['a']],
    ['CRLF line ends', ['data: a\r\n\r\ndata: b\r\n\r\n'], ['a', 'b']],
    ['CR line ends', ['data: a\r\rdata: b\r\r'], ['a', 'b']],
    ['CRLF split between chunks keeps a multi-line message whole', ['data: a\r', '\ndata: b\r', '\n\r', '\n'], ['a\nb']],
    ['one character per chunk', [...'data: {"x":1}\n\n'], ['{"x":1}']],
    ['two messages in one chunk', ['data: 1\n\ndata: 2\n\n'], ['1', '2']],
    ['a message across chunks', ['da', 'ta: he', 'llo\n', '\n'], ['hello']],
    ['retry, comment and other fields are ignored', ['retry: 1000\n\n: keep-alive\nevent: x\nid: 7\ndata: y\n\n'], ['y']],
    ['no space after the colon; a second space is kept', ['data:a\n\ndata:  b\n\n'], ['a', ' b']],
    ['blank lines without data send nothing', ['\n\n\r\n'], []],
    ['an unfinished message at the end is dropped', ['data: a\n\ndata: cut'], ['a']],
  ])('%s', (_name, chunks, expected) => {
    const got: string[] = []
    const p = new SseParser((m) => got.push(m))
    for (const c of chunks) p.push(c)
    p.end()
    expect(got).toEqual(expected)
  })

  it('refuses a message past the bound instead of growing without end', () => {
    const got: string[] = []
    const p = new SseParser((m) => got.push(m), 16)
    p.push('data: 0123456789\n')
    expect(() => p.push('data: 0123456789\n')).toThrow(StreamMessageTooLarge)
    // a later message is read again from a clean state
    p.push('\ndata: ok\n\n')
    expect(got).toEqual(['ok'])
  })
})

describe('bridge calls', () => {
  it('waits for the stream, then posts name and arguments with the bearer token and no cookie', async () => {
    const { b, calls } = makeBridge(async () => reply({ ok: true, result: { a: 1 } }))
    const p = b.call('SettingsBind.SetDownloadDir', '/tmp/x', 3)
    await vi.advanceTimersByTimeAsync(10)
    expect(calls()).toHaveLength(0) // still waiting for the event stream
    expect(streams[0].authorization).toBe('Bearer tok-1')
    streams[0].open()
    await expect(p).resolves.toEqual({ a: 1 })
    const [init] = calls()
    expect(init.method).toBe('POST')
    expect(init.credentials).toBe('omit')
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer tok-1' })
    expect(JSON.parse(String(init.body))).toEqual({ name: 'SettingsBind.SetDownloadDir', args: ['/tmp/x', 3] })
  })

  it('goes ahead without the stream after the time limit', async () => {
    const { b, calls } = makeBridge()
    const p = b.call('VaultBind.Lock')
    await vi.advanceTimersByTimeAsync(1000)
    await expect(p).resolves.toBeNull()
    expect(calls()).toHaveLength(1)
  })

  const detail = {
    hostId: 'h1',
    host: 'example.com:22',
    keyType: 'ssh-ed25519',
    stored: 'SHA256:' + 'a'.repeat(43),
    offered: 'SHA256:' + 'b'.repeat(43),
  }
  it.each([
    ['error text', reply({ ok: false, error: 'SSH 连接失败: 获取凭据失败: 保险箱已锁定' }), 'SSH 连接失败: 获取凭据失败: 保险箱已锁定', undefined, undefined],
    ['a code and its detail', reply({ ok: false, error: 'SSH 连接失败: 主机指纹不一致', code: 'host_key_mismatch', detail }), 'SSH 连接失败: 主机指纹不一致', 'host_key_mismatch', detail],
    ['a code alone', reply({ ok: false, error: '保险箱已锁定', code: 'vault_locked' }), '保险箱已锁定', 'vault_locked', undefined],
    ['a code that is no text', reply({ ok: false, error: 'x', code: 42 }), 'x', undefined, undefined],
    ['no error text', reply({ ok: false }), '未知错误', undefined, undefined],
    ['empty error text', reply({ ok: false, error: '', code: 'unknown_method' }), '未知错误', 'unknown_method', undefined],
    ['network failure', new TypeError('Failed to fetch'), '未知错误', undefined, undefined],
    ['empty 500', reply('', 500), '未知错误', undefined, undefined],
    ['plain-text 401', reply('unauthorized', 401), 'unauthorized', undefined, undefined],
    ['undecodable 200', reply('<html>', 200), '未知错误', undefined, undefined],
  ])('rejects on %s', async (_name, answer, message, code, det) => {
    const { b } = makeBridge(async () => {
      if (answer instanceof Error) throw answer
      return answer
    })
    const p = b.call('X.Y')
    streams[0].open()
    const err = await p.catch((e) => e)
    expect(err).toBeInstanceOf(BridgeError)
    expect(err).toBeInstanceOf(Error)
    expect(err.message).toBe(message)
    expect(err.code).toBe(code)
    expect(err.detail).toEqual(det)
  })

  // When the page's signal ends a call: nothing is sent for a call not yet out; a call already
  // out rejects at once and the backend is told to end it by the id the call carried.
  it.each([
    ['no signal', 'none', 'resolves', true, false],
    ['a signal never aborted', 'never', 'resolves', true, false],
    ['aborted before the call', 'before', 'canceled', false, false],
    ['aborted while waiting for the event stream', 'waiting', 'canceled', false, false],
    ['aborted while the call runs', 'running', 'canceled', true, true],
    ['aborted after the answer', 'after', 'resolves', true, false],
  ] as const)('cancel: %s', async (_name, when, outcome, callSent, cancelSent) => {
    let answer!: (r: Response) => void
    const posted: Array<{ name: string; args: unknown[]; id?: string }> = []
    const { b } = makeBridge((init) => {
      const body = JSON.parse(String(init.body))
      posted.push(body)
      if (body.name === 'Bridge.Cancel') return Promise.resolve(reply({ ok: true, result: true }))
      return new Promise<Response>((resolve) => (answer = resolve))
    })
    const ctrl = new AbortController()
    if (when === 'before') ctrl.abort()
    const p = when === 'none' ? b.call('FileBind.ListRemote', 's1', '/') : b.callWith({ signal: ctrl.signal }, 'FileBind.ListRemote', 's1', '/')
    const settled = p.then(
      (v) => ({ v }),
      (e) => ({ e }),
    )
    if (when === 'waiting') ctrl.abort()
    streams[0]?.open()
    await settle()
    if (when === 'running') {
      ctrl.abort()
      // rejected before any answer came
      expect(await settled).toMatchObject({ e: { code: 'canceled', message: 'context canceled' } })
    }
    if (answer) answer(reply({ ok: true, result: ['x'] }))
    await settle()
    if (when === 'after') ctrl.abort()
    await settle()
    const got = (await settled) as { v?: unknown; e?: BridgeError }
    if (outcome === 'resolves') expect(got).toEqual({ v: ['x'] })
    else {
      expect(got.e).toBeInstanceOf(BridgeError)
      expect(got.e!.code).toBe('canceled')
    }
    const call = posted.find((x) => x.name === 'FileBind.ListRemote')
    expect(Boolean(call)).toBe(callSent)
    if (call) expect(call.args).toEqual(['s1', '/'])
    if (when === 'none') expect(call).not.toHaveProperty('id')
    const cancels = posted.filter((x) => x.name === 'Bridge.Cancel')
    expect(cancels.length).toBe(cancelSent ? 1 : 0)
    if (cancelSent) {
      expect(typeof call!.id).toBe('string')
      expect(cancels[0].args).toEqual([call!.id])
    }
  })

  it('gives every cancellable call its own id', async () => {
    const ids: string[] = []
    const { b } = makeBridge(async (init) => {
      ids.push(JSON.parse(String(init.body)).id)
      return reply({ ok: true, result: null })
    })
    const signal = new AbortController().signal
    const p = Promise.all([b.callWith({ signal }, 'X.Y'), b.callWith({ signal }, 'X.Y')])
    streams[0].open()
    await p
    expect(new Set(ids).size).toBe(2)
  })

  it('sends no Authorization header without a token', async () => {
    const fetchMock = vi.fn(async (_url: string, _init?: RequestInit) => reply({ ok: true, result: 1 }))
    const b = createBridge({ fetch: fetchMock as unknown as typeof fetch, token: '', streamWaitMs: 0 })
    bridges.push(b)
    const p = b.call('X.Y')
    await vi.advanceTimersByTimeAsync(1)
    await p
    const init = fetchMock.mock.calls.find((c) => c[0] === '/bridge/call')![1]!
    expect(init.headers).toEqual({ 'Content-Type': 'application/json' })
  })
})

describe('bridge events', () => {
  it('dispatches each event of a message in order as { data }, honouring off', async () => {
    const { b } = makeBridge()
    const seen: string[] = []
    const first = (ev: { data: any }) => seen.push(`out:${ev.data.data}`)
    b.on('terminal:output:s1', first)
    b.on('window:resized', (ev) => seen.push(`resized:${ev.data}`))
    expect(streams).toHaveLength(1)
    const s = streams[0]
    expect(s.init.headers).toEqual({ Accept: 'text/event-stream', Authorization: 'Bearer tok-1' })
    s.open()
    s.write('retry: 1000\n\n')
    s.write(
      sse([
        { name: 'terminal:output:s1', data: { data: 'a' } },
        { name: 'window:resized', data: null },
        { name: 'terminal:output:s2', data: { data: 'other' } },
        { name: 'terminal:output:s1', data: { data: 'b' } },
      ]),
    )
    await settle()
    b.off('terminal:output:s1', first)
    s.write(sse([{ name: 'terminal:output:s1', data: { data: 'c' } }]))
    await settle()
    expect(seen).toEqual(['out:a', 'resized:null', 'out:b'])
  })

  it('a failing handler or an undecodable message does not stop later events', async () => {
    const { b } = makeBridge()
    const seen: number[] = []
    vi.spyOn(console, 'error').mockImplementation(() => {})
    b.on('e', (ev) => {
      if (ev.data === 1) throw new Error('boom')
      seen.push(ev.data)
    })
    const s = streams[0]
    s.open()
    s.write(sse([{ name: 'e', data: 1 }, { name: 'e', data: 2 }]) + 'data: not json\n\n' + sse([{ name: 'e', data: 3 }]))
    await settle()
    expect(seen).toEqual([2, 3])
  })

  // Every place a multi-byte character (3-byte 终 and 端, 4-byte 😀) can be cut between two reads.
  const text = '终端 😀 ok'
  const bytes = enc.encode(sse([{ name: 'e', data: text }]))
  const cuts = [...bytes.keys()].filter((i) => (bytes[i] & 0xc0) === 0x80)
  it.each(cuts.map((i) => [i]))('a character cut before byte %i arrives whole', async (cut) => {
    const { b } = makeBridge()
    const got: string[] = []
    b.on('e', (ev) => got.push(ev.data))
    const s = streams[0]
    s.open()
    s.write(bytes.slice(0, cut))
    await settle()
    s.write(bytes.slice(cut))
    await settle()
    expect(got).toEqual([text])
  })

  it.each([
    ['refused with 401', (s: FakeStream) => s.open(401)],
    ['unreachable', (s: FakeStream) => s.unreachable()],
  ])('a stream %s is tried again with doubling delays, and a call goes ahead after its wait', async (_name, refuse) => {
    const { b, calls } = makeBridge()
    const p = b.call('X.Y')
    refuse(streams[0])
    await settle()
    await vi.advanceTimersByTimeAsync(99)
    expect(streams).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(streams).toHaveLength(2)
    refuse(streams[1])
    await settle()
    await vi.advanceTimersByTimeAsync(199)
    expect(streams).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(1)
    expect(streams).toHaveLength(3)
    await vi.advanceTimersByTimeAsync(1000)
    await expect(p).resolves.toBeNull()
    expect(calls()).toHaveLength(1)
  })

  it.each([
    ['ends', (s: FakeStream) => s.end()],
    ['fails while reading', (s: FakeStream) => s.fail()],
  ])('a stream that %s is opened again; a stream that opened resets the delay', async (_name, drop) => {
    const { b } = makeBridge()
    const got: unknown[] = []
    b.on('e', (ev) => got.push(ev.data))
    streams[0].open()
    await settle()
    drop(streams[0])
    await settle()
    await vi.advanceTimersByTimeAsync(99)
    expect(streams).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(streams).toHaveLength(2)
    streams[1].open()
    await settle()
    drop(streams[1])
    await settle()
    await vi.advanceTimersByTimeAsync(100) // the first delay again, not 200
    expect(streams).toHaveLength(3)
    streams[2].open()
    streams[2].write(sse([{ name: 'e', data: 'again' }]))
    await settle()
    expect(got).toEqual(['again'])
  })

  it('close aborts the stream and tries no more', async () => {
    const { b } = makeBridge()
    b.on('e', () => {})
    streams[0].open()
    await settle()
    b.close()
    await settle()
    expect(streams[0].aborted).toBe(true)
    await vi.advanceTimersByTimeAsync(5000)
    expect(streams).toHaveLength(1)
  })
})

describe('access token', () => {
  function source(hash: string, stored: string | null = null, { failStore = false } = {}) {
    const data = new Map<string, string>()
    if (stored !== null) data.set(TOKEN_STORAGE_KEY, stored)
    const replaced: string[] = []
    return {
      data,
      replaced,
      src: {
        location: { hash, pathname: '/app', search: '?x=1' },
        history: { state: { k: 1 }, replaceState: (_s: unknown, _t: string, url?: string | URL | null) => replaced.push(String(url)) },
        storage: {
          getItem: (k: string) => data.get(k) ?? null,
          setItem: (k: string, v: string) => {
            if (failStore) throw new Error('quota')
            data.set(k, v)
          },
        },
      },
    }
  }

  it.each([
    ['from the fragment', '#token=abc', null, 'abc', 'abc', ['/app?x=1']],
    ['percent-encoded', '#token=a%2Bb%3D', null, 'a+b=', 'a+b=', ['/app?x=1']],
    ['among other fragment keys', '#x=1&token=t2', null, 't2', 't2', ['/app?x=1']],
    ['the fragment wins over an older stored one', '#token=new', 'old', 'new', 'new', ['/app?x=1']],
    ['from sessionStorage after a reload', '', 'kept', 'kept', 'kept', []],
    ['a fragment without a token', '#other=1', 'kept', 'kept', 'kept', []],
    ['none at all', '', null, '', undefined, []],
  ])('%s', (_name, hash, stored, token, storedAfter, replaced) => {
    const t = source(hash, stored)
    expect(readToken(t.src)).toBe(token)
    expect(t.data.get(TOKEN_STORAGE_KEY)).toBe(storedAfter)
    expect(t.replaced).toEqual(replaced)
  })

  it('keeps the token in memory when storage refuses it', () => {
    const t = source('#token=abc', null, { failStore: true })
    expect(readToken(t.src)).toBe('abc')
    expect(t.replaced).toEqual(['/app?x=1'])
  })

  it('a bridge made without a token takes it from the page address and clears the fragment', async () => {
    sessionStorage.removeItem(TOKEN_STORAGE_KEY)
    history.replaceState(null, '', '/?q=2#token=page-tok')
    const fetchMock = vi.fn(async (_url: string, _init?: RequestInit) => reply({ ok: true, result: null }))
    const b = createBridge({ fetch: fetchMock as unknown as typeof fetch, streamWaitMs: 0 })
    bridges.push(b)
    expect(location.hash).toBe('')
    expect(location.search).toBe('?q=2')
    expect(sessionStorage.getItem(TOKEN_STORAGE_KEY)).toBe('page-tok')
    const p = b.call('X.Y')
    await vi.advanceTimersByTimeAsync(1)
    await p
    const init = fetchMock.mock.calls.find((c) => c[0] === '/bridge/call')![1]!
    expect((init.headers as Record<string, string>).Authorization).toBe('Bearer page-tok')
    sessionStorage.removeItem(TOKEN_STORAGE_KEY)
  })
})
