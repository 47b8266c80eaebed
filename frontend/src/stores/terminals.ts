// Open terminal sessions (one per tab), the active tab and the connection
// actions behind them. Entries with an id starting with "pending-" are
// placeholders while a connection is being made.

import { defineStore } from 'pinia'
import { computed, reactive, ref, watch } from 'vue'
import { on, off, type EventHandler } from '@/services/bridge'
import { connection, terminal, mcp as mcpApi } from '@/api'
import { confirm } from '@/services/dialog'
import type { SessionInfoData } from '@/api/connection'
import {
  Events,
  withId,
  type SessionClosedEvent,
  type TerminalDisconnectedEvent,
  type TerminalLockEvent,
  type UiFocusTerminalEvent,
} from '@/services/events'

export type SessionType = 'ssh' | 'local'
export type SessionStatus = 'connecting' | 'connected' | 'disconnected' | 'error'

export interface TerminalSession {
  id: string
  /** Saved host id; "local" or "local:" + shell id for local shells. */
  hostId: string
  /** Tab title. */
  hostName: string
  type: SessionType
  status: SessionStatus
  isLocal: boolean
  /** Milliseconds since the epoch. */
  createdAt: number
  errorMessage?: string
}

/** Summary the backend sends with "session:opened". */
export type { SessionInfoData } from '@/api/connection'

export const PENDING_PREFIX = 'pending-'
export const LOCAL_HOST_ID = 'local'

export function isPendingId(id: string | null | undefined): boolean {
  return !!id && id.startsWith(PENDING_PREFIX)
}

/** Text of a rejected call, "未知错误" when there is none. */
export function errorText(err: unknown): string {
  if (err instanceof Error && err.message) return err.message
  if (typeof err === 'string' && err) return err
  return '未知错误'
}

function ignore() {}

export const useTerminalsStore = defineStore('terminals', () => {
  const sessions = ref<TerminalSession[]>([])
  const activeSessionId = ref<string | null>(null)
  /** Sessions whose terminal is locked by the AI or an outside agent. */
  const locked = reactive<Record<string, boolean>>({})
  /** Message of the last "terminal:disconnected:" per session. */
  const disconnectMessages = reactive<Record<string, string>>({})
  const busy = ref(0)
  /** True while any connection action runs. */
  const loading = computed(() => busy.value > 0)

  const activeSession = computed<TerminalSession | null>(
    () => sessions.value.find((s) => s.id === activeSessionId.value) ?? null,
  )

  // The backend tracks which tab the user is looking at.
  watch(
    activeSessionId,
    (id) => {
      terminal.setActiveSession(id ?? '').catch(ignore)
    },
    { flush: 'sync' },
  )

  // --- per-session backend events kept here (they must not be missed while
  // the terminal views are discarded, e.g. behind the lock screen) ---

  const subscriptions = new Map<string, () => void>()

  function track(id: string) {
    if (isPendingId(id) || subscriptions.has(id)) return
    const onDisconnected: EventHandler<TerminalDisconnectedEvent> = (ev) => {
      disconnectMessages[id] = ev.data?.message ?? ''
      updateStatus(id, 'disconnected')
    }
    const onLock: EventHandler<TerminalLockEvent> = (ev) => {
      locked[id] = !!ev.data?.locked
    }
    const dName = withId(Events.TerminalDisconnected, id)
    const lName = withId(Events.TerminalLock, id)
    on(dName, onDisconnected)
    on(lName, onLock)
    subscriptions.set(id, () => {
      off(dName, onDisconnected)
      off(lName, onLock)
    })
  }

  function untrack(id: string) {
    subscriptions.get(id)?.()
    subscriptions.delete(id)
    delete locked[id]
    delete disconnectMessages[id]
  }

  // --- plain operations ---

  function find(id: string): TerminalSession | undefined {
    return sessions.value.find((s) => s.id === id)
  }

  function has(id: string): boolean {
    return sessions.value.some((s) => s.id === id)
  }

  /** Appends an entry and, unless told otherwise, makes it active. */
  function add(entry: TerminalSession, activate = true) {
    if (has(entry.id)) return
    sessions.value.push({ ...entry })
    track(entry.id)
    if (activate) activeSessionId.value = entry.id
  }

  function remove(id: string) {
    const idx = sessions.value.findIndex((s) => s.id === id)
    if (idx < 0) return
    sessions.value.splice(idx, 1)
    untrack(id)
    if (activeSessionId.value === id) {
      const last = sessions.value[sessions.value.length - 1]
      activeSessionId.value = last ? last.id : null
    }
  }

  function updateStatus(id: string, status: SessionStatus) {
    const s = find(id)
    if (s) s.status = status
  }

  /** Swaps the entry `oldId` for `entry` in place, keeping it active if it was. */
  function replace(oldId: string, entry: TerminalSession) {
    const idx = sessions.value.findIndex((s) => s.id === oldId)
    if (idx < 0) return
    const wasActive = activeSessionId.value === oldId
    untrack(oldId)
    sessions.value.splice(idx, 1, { ...entry })
    track(entry.id)
    if (wasActive) activeSessionId.value = entry.id
  }

  function markError(id: string, message: string) {
    const s = find(id)
    if (!s) return
    s.status = 'error'
    s.errorMessage = message
  }

  function setActive(id: string | null) {
    if (!id) activeSessionId.value = null
    else if (has(id)) activeSessionId.value = id
  }

  function getActive(): TerminalSession | null {
    return activeSession.value
  }

  // --- connection actions ---

  function placeholderId(kind: string): string {
    let t = Date.now()
    while (has(`${PENDING_PREFIX}${kind}-${t}`)) t++
    return `${PENDING_PREFIX}${kind}-${t}`
  }

  /**
   * Runs `connect` for a placeholder already in the list: on success the
   * placeholder becomes the real session; if the user closed it meanwhile
   * the new session is closed again. Returns the session id, or null.
   */
  async function settlePlaceholder(
    pendingId: string,
    connect: () => Promise<string>,
    onFailure?: (message: string) => boolean,
  ): Promise<string | null> {
    busy.value++
    try {
      const id = await connect()
      const entry = find(pendingId)
      if (!entry) {
        connection.disconnect(id).catch(ignore)
        return null
      }
      replace(pendingId, { ...entry, id, status: 'connected', errorMessage: '' })
      return id
    } catch (err) {
      const message = errorText(err)
      if (!onFailure?.(message)) markError(pendingId, message)
      return null
    } finally {
      busy.value--
    }
  }

  /** Opens a local shell (the default one without `shellId`) in a new tab. */
  function openLocal(shellId?: string, label?: string): Promise<string | null> {
    const pendingId = placeholderId('local')
    add({
      id: pendingId,
      hostId: shellId ? `${LOCAL_HOST_ID}:${shellId}` : LOCAL_HOST_ID,
      hostName: label ? `本地 · ${label}` : 'Local',
      type: 'local',
      status: 'connecting',
      isLocal: true,
      createdAt: Date.now(),
      errorMessage: '',
    })
    return settlePlaceholder(pendingId, () =>
      shellId
        ? connection.connectLocalShell(shellId)
        : connection.connectLocal(),
    )
  }

  /**
   * Opens the session of `hostId` again. For local tabs ("local",
   * "local:<shell>") this starts a new shell; the old, finished one is then
   * closed in the backend as well. A failure stays on the tab; `onFailure`
   * then sees the rejection (the host-key warning starts there).
   */
  async function reconnect(
    sessionId: string,
    hostId: string,
    onFailure?: (err: unknown) => void,
  ): Promise<string | null> {
    updateStatus(sessionId, 'connecting')
    busy.value++
    try {
      const newId = await connection.reconnectSSH(sessionId, hostId)
      const entry = find(sessionId)
      if (!entry) {
        connection.disconnect(newId).catch(ignore)
        return null
      }
      replace(sessionId, { ...entry, id: newId, status: 'connected', errorMessage: '' })
      activeSessionId.value = newId
      if (entry.isLocal && !isPendingId(sessionId)) {
        connection.disconnect(sessionId).catch(ignore)
      }
      return newId
    } catch (err) {
      markError(sessionId, errorText(err))
      onFailure?.(err)
      return null
    } finally {
      busy.value--
    }
  }

  /**
   * Brings back the tabs of sessions the backend still runs (the page was reloaded, or
   * this is a second page on the same address). Each tab's view then starts from the
   * session's snapshot. Known sessions are left as they are; the first session brought
   * back becomes active when no tab is. Returns the ids added.
   */
  let restoring: Promise<string[]> | null = null
  function restore(): Promise<string[]> {
    if (restoring) return restoring
    restoring = (async () => {
      busy.value++
      try {
        const list = (await connection.getSessions().catch(() => null)) ?? []
        const added: string[] = []
        for (const info of list) {
          if (!info?.id || has(info.id)) continue
          add(
            {
              id: info.id,
              hostId: info.hostId || (info.isLocal ? LOCAL_HOST_ID : ''),
              hostName: info.hostName || (info.isLocal ? 'Local' : info.hostId ?? ''),
              type: info.isLocal ? 'local' : 'ssh',
              status: 'connected',
              isLocal: !!info.isLocal,
              createdAt: Date.now(),
              errorMessage: '',
            },
            false,
          )
          added.push(info.id)
        }
        if (!activeSessionId.value && added.length > 0) activeSessionId.value = added[0]
        return added
      } finally {
        busy.value--
        restoring = null
      }
    })()
    return restoring
  }

  /**
   * Closes the tab and its session. A local shell running a program in the foreground
   * (`sleep 300`, `vim`) is closed only after the user agrees; `force` skips the question.
   */
  async function close(sessionId: string, force = false): Promise<void> {
    const entry = find(sessionId)
    if (!force && entry?.isLocal && entry.status === 'connected' && !isPendingId(sessionId)) {
      const running = await terminal.isBusy(sessionId).catch(() => false)
      if (running) {
        const yes = await confirm({
          title: '关闭终端',
          message: '终端中有程序正在运行，关闭标签页会结束它。确定关闭吗？',
          confirmText: '关闭',
          danger: true,
        })
        if (!yes) return
      }
    }
    busy.value++
    try {
      if (!isPendingId(sessionId)) {
        await connection.disconnect(sessionId).catch(ignore)
      }
      remove(sessionId)
    } finally {
      busy.value--
    }
  }

  // Input and resizes of one session are sent one call at a time, in order:
  // concurrent calls could overtake each other on separate connections.
  // Input typed while a call is under way is merged into the next call,
  // except a lone Ctrl+C or Ctrl+D, which must reach a locked session alone.
  const inputQueues = new Map<string, { items: string[]; busy: boolean }>()
  const resizeQueues = new Map<string, { next: [number, number] | null; busy: boolean }>()

  function isLoneControl(data: string): boolean {
    return data === '\x03' || data === '\x04'
  }

  async function drainInput(sessionId: string) {
    const q = inputQueues.get(sessionId)
    if (!q || q.busy) return
    q.busy = true
    while (q.items.length > 0) {
      const data = q.items.shift()!
      await terminal.sendInput(sessionId, data).catch(ignore)
    }
    q.busy = false
    inputQueues.delete(sessionId)
  }

  function sendInput(sessionId: string, data: string) {
    if (isPendingId(sessionId) || data === '') return
    let q = inputQueues.get(sessionId)
    if (!q) inputQueues.set(sessionId, (q = { items: [], busy: false }))
    const last = q.items[q.items.length - 1]
    if (last !== undefined && !isLoneControl(last) && !isLoneControl(data)) {
      q.items[q.items.length - 1] = last + data
    } else {
      q.items.push(data)
    }
    drainInput(sessionId)
  }

  async function drainResize(sessionId: string) {
    const q = resizeQueues.get(sessionId)
    if (!q || q.busy) return
    q.busy = true
    while (q.next) {
      const [cols, rows] = q.next
      q.next = null
      await terminal.resizeTerminal(sessionId, cols, rows).catch(ignore)
    }
    q.busy = false
    resizeQueues.delete(sessionId)
  }

  /** Sends the grid size; while a resize is under way only the latest size is kept. */
  function resize(sessionId: string, cols: number, rows: number) {
    if (isPendingId(sessionId)) return
    let q = resizeQueues.get(sessionId)
    if (!q) resizeQueues.set(sessionId, (q = { next: null, busy: false }))
    q.next = [cols, rows]
    drainResize(sessionId)
  }

  /**
   * Takes the terminal back from the AI or an outside agent: the view's lock is
   * lifted at once, and the backend ends the agent's running command and its
   * lock (failures are ignored; the backend's "terminal:lock:" event follows).
   */
  function forceUnlock(sessionId: string) {
    locked[sessionId] = false
    mcpApi.forceUnlockSession(sessionId).catch(() => {})
  }

  // --- sessions opened, closed or focused by the backend (outside agents) ---

  function sessionOpened(info: SessionInfoData) {
    if (!info?.id || has(info.id)) return
    add(
      {
        id: info.id,
        hostId: info.hostId ?? '',
        hostName: info.hostName ?? '',
        type: info.isLocal ? 'local' : 'ssh',
        status: 'connected',
        isLocal: !!info.isLocal,
        createdAt: Date.now(),
        errorMessage: '',
      },
      false,
    )
  }

  on<SessionInfoData>(Events.SessionOpened, (ev) => sessionOpened(ev.data))
  on<SessionClosedEvent>(Events.SessionClosed, (ev) => {
    if (ev.data?.sessionId) remove(ev.data.sessionId)
  })
  on<UiFocusTerminalEvent>(Events.UiFocusTerminal, (ev) => {
    const id = typeof ev.data === 'string' ? ev.data : ev.data?.sessionId
    if (id && has(id)) activeSessionId.value = id
  })

  return {
    sessions,
    activeSessionId,
    activeSession,
    locked,
    disconnectMessages,
    loading,
    has,
    add,
    remove,
    updateStatus,
    replace,
    markError,
    setActive,
    getActive,
    openLocal,
    reconnect,
    close,
    restore,
    sendInput,
    resize,
    forceUnlock,
    sessionOpened,
  }
})
