// The page's only link to the backend: bound calls over POST /bridge/call and
// backend events over the SSE stream GET /bridge/events. Nothing else in the
// UI knows how calls and events travel.

export interface BridgeEvent<T = any> {
  data: T
}
export type EventHandler<T = any> = (event: BridgeEvent<T>) => void

export const UNKNOWN_ERROR = '未知错误'

interface EventSourceLike {
  readonly readyState: number
  onopen: ((ev: Event) => any) | null
  onmessage: ((ev: MessageEvent) => any) | null
  onerror: ((ev: Event) => any) | null
  close(): void
}

export interface BridgeOptions {
  fetch?: typeof fetch
  eventSource?: (url: string) => EventSourceLike
  /** How long a call waits for the event stream before going ahead anyway. */
  streamWaitMs?: number
  /** Reconnect delays after the stream closes: first, then doubling up to max. */
  reconnectMinMs?: number
  reconnectMaxMs?: number
}

const CLOSED = 2

export function createBridge(opts: BridgeOptions = {}) {
  const doFetch = opts.fetch ?? ((input: RequestInfo | URL, init?: RequestInit) => fetch(input, init))
  const openSource =
    opts.eventSource ?? ((url: string) => new EventSource(url) as unknown as EventSourceLike)
  const streamWaitMs = opts.streamWaitMs ?? 2000
  const reconnectMin = opts.reconnectMinMs ?? 500
  const reconnectMax = opts.reconnectMaxMs ?? 5000

  const handlers = new Map<string, Set<EventHandler>>()
  let source: EventSourceLike | null = null
  let isOpen = false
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
    if (reconnectTimer) return
    const delay = backoff
    backoff = Math.min(backoff * 2, reconnectMax)
    reconnectTimer = setTimeout(() => {
      reconnectTimer = null
      connect()
    }, delay)
  }

  function connect() {
    if (source) return
    let es: EventSourceLike
    try {
      es = openSource('/bridge/events')
    } catch (err) {
      console.warn('cannot open the event stream', err)
      scheduleReconnect()
      return
    }
    source = es
    es.onopen = () => markOpen()
    es.onmessage = (ev) => handleMessage(String(ev.data))
    es.onerror = () => {
      isOpen = false
      // EventSource retries by itself while CONNECTING; once CLOSED it gives
      // up, so we start a fresh one after a short pause.
      if (es.readyState === CLOSED) {
        es.close()
        if (source === es) source = null
        scheduleReconnect()
      }
    }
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
    await waitForStream()
    let res: Response
    try {
      res = await doFetch('/bridge/call', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name, args }),
      })
    } catch {
      throw new Error(UNKNOWN_ERROR)
    }
    let text = ''
    try {
      text = await res.text()
    } catch {
      throw new Error(UNKNOWN_ERROR)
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
    if (body && typeof body === 'object' && typeof body.error === 'string') message = body.error
    else if (!res.ok && !body) message = text.trim()
    throw new Error(message || UNKNOWN_ERROR)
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

  function close() {
    if (reconnectTimer) clearTimeout(reconnectTimer)
    reconnectTimer = null
    source?.close()
    source = null
    isOpen = false
  }

  return { call, on, off, close }
}

const bridge = createBridge()

/** Calls `Service.Method` with positional arguments; rejects with the backend's error text. */
export const call = bridge.call
/** Subscribes to a backend event by its full name; the handler gets `{ data }`. */
export const on = bridge.on
export const off = bridge.off
