// Open terminal sessions, the tabs that lay them out as panes, the session the
// user is looking at (the focused pane of the active tab) and the connection
// actions behind them. Entries with an id starting with "pending-" are
// placeholders while a connection is being made.
//
// Every session is a pane of exactly one tab. A tab's layout is a tree of
// panes (components/terminal/layout.ts); `activeSessionId` is the focused pane
// of the tab shown, so everything that follows "the active session" (the
// assistant, the file and command panels, search) follows the focused pane.

import { defineStore } from 'pinia'
import { computed, reactive, ref, watch } from 'vue'
import { on, off, type EventHandler } from '@/services/bridge'
import { connection, terminal, mcp as mcpApi } from '@/api'
import { confirm, errorText } from '@/services/dialog'
import {
  closePane,
  hasPane,
  neighbour,
  pane,
  paneIds,
  parseLayout,
  prune,
  renamePane,
  setRatio as setLayoutRatio,
  splitPane,
  successor,
  type FocusMove,
  type LayoutNode,
  type SplitDir,
} from '@/components/terminal/layout'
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

/** One tab: its panes' layout, the pane with the focus, and the pane shown alone (maximised). */
export interface TerminalTab {
  id: string
  root: LayoutNode
  focused: string
  maximized: string | null
}

/** Where a new session goes: beside pane `beside`, to its right ("row") or below it ("column"). */
export interface Placement {
  beside: string
  dir: SplitDir
}

/** The page keeps its tabs' layouts here, so a reload finds its panes where they were. */
export const LAYOUT_STORAGE_KEY = 'velmora-layout'
const LAYOUT_STORAGE_MAX = 256 * 1024

export const PENDING_PREFIX = 'pending-'
export const LOCAL_HOST_ID = 'local'

export function isPendingId(id: string | null | undefined): boolean {
  return !!id && id.startsWith(PENDING_PREFIX)
}

// The one wording of a failure, kept importable from here for the stores.
export { errorText }

function ignore() {}

export const useTerminalsStore = defineStore('terminals', () => {
  const sessions = ref<TerminalSession[]>([])
  const tabs = ref<TerminalTab[]>([])
  const activeSessionId = ref<string | null>(null)
  /** Sessions whose terminal is locked by the AI or an outside agent. */
  const locked = reactive<Record<string, boolean>>({})
  /** Message of the last "terminal:disconnected:" per session. */
  const disconnectMessages = reactive<Record<string, string>>({})
  /**
   * Typed input the backend refused (a program that stopped reading, a session that ended),
   * per session: the pane says so instead of the keys vanishing unseen.
   */
  const inputNotices = reactive<Record<string, string>>({})
  const busy = ref(0)
  /** True while any connection action runs. */
  const loading = computed(() => busy.value > 0)

  const activeSession = computed<TerminalSession | null>(
    () => sessions.value.find((s) => s.id === activeSessionId.value) ?? null,
  )

  /** The tab holding the focused pane. */
  const activeTab = computed<TerminalTab | null>(() => (activeSessionId.value ? tabOf(activeSessionId.value) : null))

  function tabOf(id: string): TerminalTab | null {
    return tabs.value.find((t) => hasPane(t.root, id)) ?? null
  }

  let tabSeq = 0
  function newTab(root: LayoutNode, focused: string): TerminalTab {
    return { id: `tab-${++tabSeq}`, root, focused, maximized: null }
  }

  /** The session a tab's strip entry stands for: its focused pane. */
  function tabSession(t: TerminalTab): TerminalSession | undefined {
    return find(t.focused) ?? find(paneIds(t.root)[0])
  }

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
    delete inputNotices[id]
  }

  // --- plain operations ---

  function find(id: string): TerminalSession | undefined {
    return sessions.value.find((s) => s.id === id)
  }

  function has(id: string): boolean {
    return sessions.value.some((s) => s.id === id)
  }

  /**
   * Appends an entry and, unless told otherwise, makes it active. It opens a tab of its
   * own, or with `place` a pane beside another session (a new tab when that tab is full
   * or gone).
   */
  function add(entry: TerminalSession, activate = true, place?: Placement) {
    if (has(entry.id)) return
    sessions.value.push({ ...entry })
    track(entry.id)
    const host = place ? tabOf(place.beside) : null
    const split = host && place ? splitPane(host.root, place.beside, entry.id, place.dir) : null
    if (host && split) {
      host.root = split
      host.maximized = null
    } else {
      tabs.value.push(newTab(pane(entry.id), entry.id))
    }
    if (activate) setActive(entry.id)
  }

  function remove(id: string) {
    const idx = sessions.value.findIndex((s) => s.id === id)
    if (idx < 0) return
    sessions.value.splice(idx, 1)
    untrack(id)
    const t = tabOf(id)
    let next: string | null = null
    if (t) {
      next = successor(t.root, id)
      const root = closePane(t.root, id)
      if (root) {
        t.root = root
        if (t.focused === id) t.focused = next ?? paneIds(root)[0]
        if (t.maximized === id) t.maximized = null
      } else {
        tabs.value.splice(tabs.value.indexOf(t), 1)
        next = null
      }
    }
    if (activeSessionId.value === id) {
      if (next) activeSessionId.value = next
      else {
        const last = tabs.value[tabs.value.length - 1]
        activeSessionId.value = last ? last.focused : null
      }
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
    const t = tabOf(oldId)
    if (t) {
      t.root = renamePane(t.root, oldId, entry.id)
      if (t.focused === oldId) t.focused = entry.id
      if (t.maximized === oldId) t.maximized = entry.id
    }
    if (wasActive) activeSessionId.value = entry.id
  }

  function markError(id: string, message: string) {
    const s = find(id)
    if (!s) return
    s.status = 'error'
    s.errorMessage = message
  }

  /** Focuses session `id` (its tab becomes the one shown). */
  function setActive(id: string | null) {
    if (!id) {
      activeSessionId.value = null
      return
    }
    if (!has(id)) return
    const t = tabOf(id)
    if (t) {
      t.focused = id
      // Focusing a pane hidden behind a maximised one shows the whole layout again.
      if (t.maximized && t.maximized !== id) t.maximized = null
    }
    activeSessionId.value = id
  }

  /** Shows tab `tabId` with the pane that had its focus. */
  function setActiveTab(tabId: string) {
    const t = tabs.value.find((x) => x.id === tabId)
    if (t) setActive(t.focused)
  }

  /** Moves the focus to the pane next to the focused one; false at the tab's edge. */
  function moveFocus(move: FocusMove): boolean {
    const t = activeTab.value
    if (!t || !activeSessionId.value || t.maximized) return false
    const next = neighbour(t.root, activeSessionId.value, move)
    if (!next) return false
    setActive(next)
    return true
  }

  /** Shows the focused pane alone, or the whole layout again. */
  function toggleMaximize() {
    const t = activeTab.value
    if (!t || !activeSessionId.value) return
    t.maximized = t.maximized ? null : paneIds(t.root).length > 1 ? activeSessionId.value : null
  }

  /** Sets the ratio of a tab's split (a divider was dragged). */
  function setSplitRatio(tabId: string, path: string, ratio: number) {
    const t = tabs.value.find((x) => x.id === tabId)
    if (t) t.root = setLayoutRatio(t.root, path, ratio)
  }

  function getActive(): TerminalSession | null {
    return activeSession.value
  }

  // --- the layouts kept for a reload ---

  interface StoredLayouts {
    tabs: Array<{ root: LayoutNode; focused: string; maximized: string | null }>
    active: string | null
  }

  /** The layouts a previous page kept; nothing when absent, too large or not readable. */
  function loadLayouts(): StoredLayouts {
    const none: StoredLayouts = { tabs: [], active: null }
    try {
      const raw = localStorage.getItem(LAYOUT_STORAGE_KEY)
      if (!raw || raw.length > LAYOUT_STORAGE_MAX) return none
      const data = JSON.parse(raw) as { tabs?: unknown; active?: unknown }
      if (!Array.isArray(data?.tabs)) return none
      const out: StoredLayouts = { tabs: [], active: typeof data.active === 'string' ? data.active : null }
      for (const t of data.tabs.slice(0, 256)) {
        const root = parseLayout((t as { root?: unknown })?.root)
        if (!root) continue
        const focused = String((t as { focused?: unknown }).focused ?? '')
        const max = (t as { maximized?: unknown }).maximized
        out.tabs.push({ root, focused, maximized: typeof max === 'string' ? max : null })
      }
      return out
    } catch {
      return none
    }
  }

  function saveLayouts() {
    const data: StoredLayouts = {
      tabs: [],
      active: activeSessionId.value,
    }
    // Placeholders are not sessions yet: a reload would not find them.
    for (const t of tabs.value) {
      const root = prune(t.root, (id) => !isPendingId(id))
      if (root) data.tabs.push({ root, focused: t.focused, maximized: t.maximized })
    }
    try {
      localStorage.setItem(LAYOUT_STORAGE_KEY, JSON.stringify(data))
    } catch {
      // storage full or unavailable: a reload then shows one tab per session
    }
  }

  // Saved once the page knows its sessions (restore ran), so an early empty list does not
  // overwrite the layouts a reload is about to bring back.
  let layoutsLoaded = false
  watch(
    [tabs, activeSessionId],
    () => {
      if (layoutsLoaded) saveLayouts()
    },
    { deep: true },
  )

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

  /**
   * Adds a tab laid out as `root`, whose panes are the placeholder entries given (one per
   * pane id of the tree); the caller connects each. Used to bring a saved workspace back.
   */
  function addTabLayout(root: LayoutNode, entries: TerminalSession[], focused?: string) {
    const ids = paneIds(root)
    if (ids.length === 0 || ids.some((id) => has(id) || !entries.some((e) => e.id === id))) return
    for (const e of entries) {
      if (!ids.includes(e.id)) continue
      sessions.value.push({ ...e })
      track(e.id)
    }
    const t = newTab(root, focused && ids.includes(focused) ? focused : ids[0])
    tabs.value.push(t)
  }

  /** Connects a local shell for a placeholder already in a tab. */
  /** Opens the local shell of a placeholder pane; `dir`: where it starts (a restored pane's folder). */
  function connectLocalPlaceholder(pendingId: string, shellId?: string, dir?: string): Promise<string | null> {
    return settlePlaceholder(pendingId, () =>
      dir
        ? connection.connectLocalIn(shellId ?? '', dir)
        : shellId
          ? connection.connectLocalShell(shellId)
          : connection.connectLocal(),
    )
  }

  /** Opens a local shell (the default one without `shellId`) in a new tab. */
  function openLocal(shellId?: string, label?: string, place?: Placement): Promise<string | null> {
    const pendingId = placeholderId('local')
    add(
      {
        id: pendingId,
        hostId: shellId ? `${LOCAL_HOST_ID}:${shellId}` : LOCAL_HOST_ID,
        hostName: label ? `本地 · ${label}` : 'Local',
        type: 'local',
        status: 'connecting',
        isLocal: true,
        createdAt: Date.now(),
        errorMessage: '',
      },
      true,
      place,
    )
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
        const fresh = list.filter((info) => !!info?.id && !has(info.id))
        const freshIds = new Set(fresh.map((info) => info.id))
        // The panes the page showed before come back in their layouts; sessions the page did
        // not know (opened elsewhere, or the stored layout is gone) get a tab each.
        const saved = loadLayouts()
        const placed: TerminalTab[] = []
        for (const st of saved.tabs) {
          const root = prune(st.root, (id) => freshIds.has(id))
          if (!root) continue
          const ids = paneIds(root)
          for (const id of ids) freshIds.delete(id)
          const t = newTab(root, ids.includes(st.focused) ? st.focused : ids[0])
          t.maximized = st.maximized && ids.includes(st.maximized) ? st.maximized : null
          placed.push(t)
        }
        const added: string[] = []
        for (const info of fresh) {
          sessions.value.push({
            id: info.id,
            hostId: info.hostId || (info.isLocal ? LOCAL_HOST_ID : ''),
            hostName: info.hostName || (info.isLocal ? 'Local' : info.hostId ?? ''),
            type: info.isLocal ? 'local' : 'ssh',
            status: 'connected',
            isLocal: !!info.isLocal,
            createdAt: Date.now(),
            errorMessage: '',
          })
          track(info.id)
          added.push(info.id)
        }
        tabs.value.push(...placed)
        for (const id of added) {
          if (freshIds.has(id)) tabs.value.push(newTab(pane(id), id))
        }
        if (!activeSessionId.value && added.length > 0) {
          const want = saved.active && added.includes(saved.active) ? saved.active : null
          setActive(want ?? tabs.value.find((t) => added.includes(t.focused))?.focused ?? added[0])
        }
        return added
      } finally {
        layoutsLoaded = true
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
  /** A take-over of the session from an agent, until the backend has released its lock. */
  const unlocking = new Map<string, Promise<void>>()
  const resizeQueues = new Map<string, { next: [number, number] | null; busy: boolean }>()

  function isLoneControl(data: string): boolean {
    return data === '\x03' || data === '\x04'
  }

  async function drainInput(sessionId: string) {
    const q = inputQueues.get(sessionId)
    if (!q || q.busy) return
    q.busy = true
    while (q.items.length > 0) {
      // Keys typed just after taking the terminal back wait until the backend has let go:
      // the agent's lock would hold them back there.
      const pending = unlocking.get(sessionId)
      if (pending) await pending
      const data = q.items.shift()!
      await terminal.sendInput(sessionId, data).catch((err) => {
        if (has(sessionId)) inputNotices[sessionId] = `输入未送达: ${errorText(err)}`
      })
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
    const done = mcpApi.forceUnlockSession(sessionId).catch(() => {})
    unlocking.set(sessionId, done)
    done.then(() => {
      if (unlocking.get(sessionId) === done) unlocking.delete(sessionId)
    })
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
    if (id && has(id)) setActive(id)
  })

  return {
    sessions,
    tabs,
    activeTab,
    activeSessionId,
    activeSession,
    tabOf,
    tabSession,
    setActiveTab,
    moveFocus,
    toggleMaximize,
    setSplitRatio,
    addTabLayout,
    connectLocalPlaceholder,
    placeholderId,
    locked,
    disconnectMessages,
    inputNotices,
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
