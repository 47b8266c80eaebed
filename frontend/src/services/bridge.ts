// The page's only link to the backend: bound calls over POST /bridge/call and
// backend events over the event stream GET /bridge/events. Nothing else in the
// UI knows how calls and events travel; components and stores use the typed
// functions of `@/api`.
//
// Access: the address the backend prints (and the desktop window loads) ends
// in "#token=…". The fragment never reaches a server; the page takes the token
// from it once, keeps it in memory and in sessionStorage (a reload of the tab
// finds it there) and removes it from the address bar. Every request carries it
// as `Authorization: Bearer <token>`; no cookie is involved. The event stream is
// read with fetch (EventSource cannot send that header).

export interface BridgeEvent<T = any> {
  data: T
}
export type EventHandler<T = any> = (event: BridgeEvent<T>) => void

export const UNKNOWN_ERROR = '未知错误'
/** The text and code of a call ended by its signal (the backend's own wording). */
export const CANCELED_TEXT = 'context canceled'
export const CANCELED_CODE = 'canceled'
/** The bound method that ends a running call by its id (part of this protocol, bound by the bridge itself). */
const CANCEL_METHOD = 'Bridge.Cancel'
export const TOKEN_STORAGE_KEY = 'velmora_token'

/**
 * A rejected call: the message is the backend's error text (shown to the user
 * as it is); `code` is the machine-readable reason when the backend sends one
 * (see `ErrorCodes` in `@/api`), `detail` its structured data.
 */
export class BridgeError extends Error {
  readonly code?: string
  readonly detail?: unknown
  constructor(message: string, code?: string, detail?: unknown) {
    super(message)
    this.name = 'BridgeError'
    this.code = code
    this.detail = detail
  }
}

// ---- token -------------------------------------------------------------------------------

/** What reading the token touches; the page's own objects by default. */
export interface TokenSource {
  location: { hash: string; pathname: string; search: string }
  history: { state: unknown; replaceState(data: unknown, unused: string, url?: string | URL | null): void }
  storage: Pick<Storage, 'getItem' | 'setItem'> | null
}

/** The value of `token` in a fragment such as "#token=abc" or "#a=1&token=abc"; null without one. */
export function tokenFromFragment(hash: string): string | null {
  const body = hash.startsWith('#') ? hash.slice(1) : hash
  for (const part of body.split('&')) {
    if (!part.startsWith('token=')) continue
    const raw = part.slice('token='.length)
    try {
      return decodeURIComponent(raw)
    } catch {
      return raw
    }
  }
  return null
}

/**
 * Takes the token from the address fragment (then stores it and removes the
 * fragment, keeping path and query), else from sessionStorage; "" when there
 * is none.
 */
export function readToken(src: TokenSource): string {
  const fromFragment = tokenFromFragment(src.location.hash)
  if (fromFragment !== null) {
    try {
      src.storage?.setItem(TOKEN_STORAGE_KEY, fromFragment)
    } catch {
      // storage may be unavailable (private mode, quota): memory still has it
    }
    try {
      src.history.replaceState(src.history.state, '', src.location.pathname + src.location.search)
    } catch {
      // an address bar we cannot change keeps the fragment
    }
    return fromFragment
  }
  try {
    return src.storage?.getItem(TOKEN_STORAGE_KEY) ?? ''
  } catch {
    return ''
  }
}

function pageTokenSource(): TokenSource | null {
  if (typeof window === 'undefined' || !window.location || !window.history) return null
  let storage: TokenSource['storage'] = null
  try {
    storage = window.sessionStorage
  } catch {
    storage = null
  }
  return { location: window.location, history: window.history, storage }
}

// ---- event stream parsing ----------------------------------------------------------------

/** Longest event-stream message (in UTF-16 units) accepted; the backend sends about 4 MiB at most. */
export const MAX_STREAM_MESSAGE = 64 * 1024 * 1024

export class StreamMessageTooLarge extends Error {
  constructor() {
    super(`event stream message longer than ${MAX_STREAM_MESSAGE} characters`)
  }
}

/**
 * Server-sent events framing: lines end in CRLF, LF or CR (a CRLF may be split
 * across chunks); `data:` lines of one message are joined with "\n"; a blank
 * line ends the message; comments (":…") and the other fields (event, id,
 * retry) are ignored. Text arrives already decoded, in pieces of any size.
 */
export class SseParser {
  private line: string[] = [] // the unfinished line, in pieces
  private lineLen = 0
  private data: string[] = [] // data values of the unfinished message
  private dataLen = 0
  private afterCR = false // the last piece ended in CR: a leading LF belongs to it

  constructor(
    private readonly onMessage: (data: string) => void,
    private readonly maxChars = MAX_STREAM_MESSAGE,
  ) {}

  /** Feeds decoded text; throws StreamMessageTooLarge past the bound. */
  push(text: string): void {
    const len = text.length
    let i = 0
    if (this.afterCR && len > 0) {
      this.afterCR = false
      if (text.charCodeAt(0) === 10) i = 1
    }
    let nl = -2
    let cr = -2
    while (i < len) {
      if (nl !== -1 && nl < i) nl = text.indexOf('\n', i)
      if (cr !== -1 && cr < i) cr = text.indexOf('\r', i)
      const end = nl === -1 ? cr : cr === -1 ? nl : Math.min(nl, cr)
      if (end === -1) {
        this.addPiece(text.slice(i))
        return
      }
      this.addPiece(text.slice(i, end))
      const line = this.line.length === 1 ? this.line[0] : this.line.join('')
      this.line = []
      this.lineLen = 0
      this.takeLine(line)
      i = end + 1
      if (text.charCodeAt(end) === 13) {
        if (i < len) {
          if (text.charCodeAt(i) === 10) i++
        } else {
          this.afterCR = true
        }
      }
    }
  }

  /** The stream ended: an unfinished message is dropped. */
  end(): void {
    this.line = []
    this.lineLen = 0
    this.data = []
    this.dataLen = 0
    this.afterCR = false
  }

  private addPiece(piece: string) {
    if (!piece) return
    this.lineLen += piece.length
    if (this.lineLen + this.dataLen > this.maxChars) {
      this.end()
      throw new StreamMessageTooLarge()
    }
    this.line.push(piece)
  }

  private takeLine(line: string) {
    if (line === '') {
      if (this.data.length === 0) return
      const message = this.data.join('\n')
      this.data = []
      this.dataLen = 0
      this.onMessage(message)
      return
    }
    if (line.charCodeAt(0) === 58 /* ':' comment */) return
    const colon = line.indexOf(':')
    const field = colon < 0 ? line : line.slice(0, colon)
    if (field !== 'data') return
    let value = colon < 0 ? '' : line.slice(colon + 1)
    if (value.charCodeAt(0) === 32) value = value.slice(1)
    this.data.push(value)
    this.dataLen += value.length + 1
  }
}

// ---- the bridge ----------------------------------------------------------------------------

export interface BridgeOptions {
  /** Used for calls and for the event stream. */
  fetch?: typeof fetch
  /** The access token; read from the address fragment or sessionStorage when absent. */
  token?: string
  /** How long a call waits for the event stream before going ahead anyway. */
  streamWaitMs?: number
  /** Reconnect delays after the stream closes: first, then doubling up to max. */
  reconnectMinMs?: number
  reconnectMaxMs?: number
}

/** What a call needs of an AbortSignal (an AbortController's signal is one). */
export interface CancelSignal {
  readonly aborted: boolean
  addEventListener(type: 'abort', listener: () => void, options?: { once?: boolean }): void
  removeEventListener(type: 'abort', listener: () => void): void
}

export interface CallOptions {
  /**
   * Ends the call early: the promise rejects at once with a BridgeError of
   * code "canceled", and the backend is told to end the operation (its late
   * answer is dropped). Without a signal a call travels exactly as before.
   */
  signal?: CancelSignal
}

export function createBridge(opts: BridgeOptions = {}) {
  const doFetch = opts.fetch ?? ((input: RequestInfo | URL, init?: RequestInit) => fetch(input, init))
  const streamWaitMs = opts.streamWaitMs ?? 2000
  const reconnectMin = opts.reconnectMinMs ?? 500
  const reconnectMax = opts.reconnectMaxMs ?? 5000
  const token =
    opts.token ??
    (() => {
      const src = pageTokenSource()
      return src ? readToken(src) : ''
    })()

  function authHeaders(extra: Record<string, string> = {}): Record<string, string> {
    return token ? { ...extra, Authorization: `Bearer ${token}` } : extra
  }

  const handlers = new Map<string, Set<EventHandler>>()
  // The running stream's controller; null while none runs (waiting to reconnect, or closed).
  let stream: AbortController | null = null
  let isOpen = false
  let closed = false
  let backoff = reconnectMin
  let reconnectTimer: ReturnType<typeof setTimeout> | null = null
  // Resolved whenever the stream is open; replaced by a pending one when it drops.
  let openWaiters: Array<() => void> = []

  function dispatch(name: string, data: unknown) {
    const set = handlers.get(name)
    if (!set) return
    // Copy: a handler may unsubscribe itself (or others) while we iterate.
    for (const h of [...set]) {
      try {
        h({ data })
      } catch (err) {
        console.error('event handler failed', name, err)
      }
    }
  }

  function handleMessage(raw: string) {
    let parsed: unknown
    try {
      parsed = JSON.parse(raw)
    } catch {
      console.warn('undecodable bridge event message')
      return
    }
    const list = Array.isArray(parsed) ? parsed : [parsed]
    for (const ev of list) {
      if (ev && typeof ev === 'object' && typeof (ev as any).name === 'string') {
        dispatch((ev as any).name, (ev as any).data ?? null)
      }
    }
  }

  function markOpen() {
    isOpen = true
    backoff = reconnectMin
    const waiters = openWaiters
    openWaiters = []
    for (const w of waiters) w()
  }

  function scheduleReconnect() {
    if (reconnectTimer || closed) return
    const delay = backoff
    backoff = Math.min(backoff * 2, reconnectMax)
    reconnectTimer = setTimeout(() => {
      reconnectTimer = null
      connect()
    }, delay)
  }

  // Reads one connection of the event stream until it ends, fails or is aborted.
  async function readStream(ctrl: AbortController) {
    let res: Response
    try {
      res = await doFetch('/bridge/events', {
        method: 'GET',
        headers: authHeaders({ Accept: 'text/event-stream' }),
        credentials: 'omit',
        cache: 'no-store',
        signal: ctrl.signal,
      })
    } catch (err) {
      if (!ctrl.signal.aborted) console.warn('cannot open the event stream', err)
      return
    }
    if (!res.ok || !res.body) {
      if (res.status === 401) console.warn('event stream refused: the access token is missing or wrong')
      else console.warn('event stream refused', res.status)
      res.body?.cancel().catch(() => {})
      return
    }
    if (ctrl.signal.aborted) {
      res.body.cancel().catch(() => {})
      return
    }
    markOpen()
    const reader = res.body.getReader()
    const decoder = new TextDecoder('utf-8')
    const parser = new SseParser(handleMessage)
    try {
      for (;;) {
        const { value, done } = await reader.read()
        if (done) break
        if (ctrl.signal.aborted) break
        if (value && value.byteLength) parser.push(decoder.decode(value, { stream: true }))
      }
      parser.push(decoder.decode())
    } catch (err) {
      if (!ctrl.signal.aborted) console.warn('event stream failed', err)
      reader.cancel().catch(() => {})
    } finally {
      parser.end()
    }
  }

  function connect() {
    if (stream || closed) return
    const ctrl = new AbortController()
    stream = ctrl
    void readStream(ctrl).finally(() => {
      if (stream !== ctrl) return // closed meanwhile
      stream = null
      isOpen = false
      scheduleReconnect()
    })
  }

  function waitForStream(): Promise<void> {
    connect()
    if (isOpen) return Promise.resolve()
    return new Promise<void>((resolve) => {
      const timer = setTimeout(done, streamWaitMs)
      function done() {
        clearTimeout(timer)
        openWaiters = openWaiters.filter((w) => w !== done)
        resolve()
      }
      openWaiters.push(done)
    })
  }

  async function call<T = any>(name: string, ...args: unknown[]): Promise<T> {
    return send<T>(name, args, null)
  }

  // Ids of cancellable calls: unique for this page (the backend refuses an id already running).
  const idPrefix = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}-`
  let nextId = 0

  /** A call with options; `call` is this without any. */
  function callWith<T = any>(options: CallOptions, name: string, ...args: unknown[]): Promise<T> {
    const signal = options.signal
    if (!signal) return send<T>(name, args, null)
    if (signal.aborted) return Promise.reject(new BridgeError(CANCELED_TEXT, CANCELED_CODE))
    const id = idPrefix + String(++nextId)
    return new Promise<T>((resolve, reject) => {
      let sent = false
      let settled = false
      const onAbort = () => {
        if (settled) return
        settled = true
        reject(new BridgeError(CANCELED_TEXT, CANCELED_CODE))
        // The backend keeps an early cancel, so one that overtakes its call still ends it.
        if (sent) send(CANCEL_METHOD, [id], null).catch(() => {})
      }
      signal.addEventListener('abort', onAbort, { once: true })
      // Checked once the stream is ready, just before the request goes out: a call aborted
      // while waiting is never sent.
      send<T>(name, args, id, () => {
        if (settled) return false
        sent = true
        return true
      }).then(
        (v) => {
          signal.removeEventListener('abort', onAbort)
          if (!settled) {
            settled = true
            resolve(v)
          }
        },
        (e) => {
          signal.removeEventListener('abort', onAbort)
          if (!settled) {
            settled = true
            reject(e)
          }
        },
      )
    })
  }

  async function send<T>(name: string, args: unknown[], id: string | null, mayGo?: () => boolean): Promise<T> {
    await waitForStream()
    if (mayGo && !mayGo()) throw new BridgeError(CANCELED_TEXT, CANCELED_CODE)
    let res: Response
    try {
      res = await doFetch('/bridge/call', {
        method: 'POST',
        credentials: 'omit',
        headers: authHeaders({ 'Content-Type': 'application/json' }),
        body: JSON.stringify(id === null ? { name, args } : { name, args, id }),
      })
    } catch {
      throw new BridgeError(UNKNOWN_ERROR)
    }
    let text = ''
    try {
      text = await res.text()
    } catch {
      throw new BridgeError(UNKNOWN_ERROR)
    }
    let body: any = null
    try {
      body = text ? JSON.parse(text) : null
    } catch {
      body = null
    }
    if (body && typeof body === 'object' && body.ok === true) {
      return (body.result ?? null) as T
    }
    let message = ''
    let code: string | undefined
    let detail: unknown
    if (body && typeof body === 'object') {
      if (typeof body.error === 'string') message = body.error
      if (typeof body.code === 'string' && body.code) code = body.code
      if (body.detail !== undefined && body.detail !== null) detail = body.detail
    } else if (!res.ok) {
      message = text.trim()
    }
    throw new BridgeError(message || UNKNOWN_ERROR, code, detail)
  }

  function on<T = any>(name: string, handler: EventHandler<T>) {
    connect()
    let set = handlers.get(name)
    if (!set) handlers.set(name, (set = new Set()))
    set.add(handler as EventHandler)
  }

  function off<T = any>(name: string, handler: EventHandler<T>) {
    const set = handlers.get(name)
    if (!set) return
    set.delete(handler as EventHandler)
    if (set.size === 0) handlers.delete(name)
  }

  /** Stops the event stream for good (tests). */
  function close() {
    closed = true
    if (reconnectTimer) clearTimeout(reconnectTimer)
    reconnectTimer = null
    const ctrl = stream
    stream = null
    isOpen = false
    ctrl?.abort()
  }

  return { call, callWith, on, off, close }
}

const bridge = createBridge()

/** Calls a bound method by its full name with positional arguments; rejects with a BridgeError. Used by `@/api` only. */
export const call = bridge.call
/** `call` with options (a cancel signal): callWith({ signal }, name, ...args). Used by `@/api` only. */
export const callWith = bridge.callWith
/** Subscribes to a backend event by its full name (see `@/services/events`); the handler gets `{ data }`. */
export const on = bridge.on
export const off = bridge.off
