// The MCP link: one shared state for the agent endpoint's status, the activity
// log (newest first), the queue of consent requests and the tabs shared with
// agents, kept in step with the backend's "mcp:activity", "mcp:confirm",
// "mcp:confirm:resolved" and "mcp:terminal:shared" events.
// Tabs of sessions that agents open, close or focus follow the terminals store.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { on } from '@/services/bridge'
import { Events } from '@/services/events'
import { mcp as mcpApi, type McpActivity, type McpStatus } from '@/api'
import {
  applyActivity,
  dropConfirm,
  enqueueConfirm,
  parseConfirm,
  type PendingConfirm,
} from '@/components/mcp/mcpLink'

export const useMcpStore = defineStore('mcp', () => {
  const status = ref<McpStatus | null>(null)
  const activity = shallowRef<McpActivity[]>([])
  /** Consent requests in the order they came; the first is the one on screen. */
  const queue = shallowRef<PendingConfirm[]>([])
  const pending = computed<PendingConfirm | null>(() => queue.value[0] ?? null)
  /** Session ids of the tabs the user shared with agents. */
  const shared = shallowRef<Set<string>>(new Set())
  let connected = false

  function markShared(sessionId: string, on: boolean) {
    if (!sessionId || shared.value.has(sessionId) === on) return
    const next = new Set(shared.value)
    if (on) next.add(sessionId)
    else next.delete(sessionId)
    shared.value = next
  }

  async function refreshShared() {
    try {
      const ids = await mcpApi.listSharedTerminals()
      shared.value = new Set(Array.isArray(ids) ? ids : [])
    } catch {
      /* the marks stay as they are */
    }
  }

  /** The tab's "允许外部 AI 访问" switch; the event brings the mark. */
  async function setShared(sessionId: string, on: boolean) {
    await mcpApi.setTerminalShared(sessionId, on)
    markShared(sessionId, on)
  }

  async function refreshStatus() {
    try {
      status.value = await mcpApi.getMcpStatus()
    } catch {
      /* the link stays as it is */
    }
  }

  async function refreshActivity() {
    try {
      const list = await mcpApi.listMcpActivity(200)
      activity.value = Array.isArray(list) ? list : []
    } catch {
      /* the link stays as it is */
    }
  }

  /** Subscribes once, then reads the status and the last 200 records. */
  function connect() {
    if (connected) return
    connected = true
    on<McpActivity>(Events.McpActivity, (ev) => {
      activity.value = applyActivity(activity.value, ev.data)
    })
    on(Events.McpConfirm, (ev) => {
      const p = parseConfirm(ev.data)
      if (p) queue.value = enqueueConfirm(queue.value, p)
    })
    on(Events.McpConfirmResolved, (ev) => {
      queue.value = dropConfirm(queue.value, ev.data)
    })
    on(Events.McpTerminalShared, (ev) => {
      markShared(ev.data?.sessionId ?? '', ev.data?.shared === true)
    })
    void refreshShared()
    void refreshStatus()
    void refreshActivity()
  }

  /**
   * Answers the request with that id (the one the dialog showed when it was clicked); it
   * leaves the queue at once and the next one, if any, is shown.
   */
  function respond(id: string, approved: boolean) {
    if (!id || !queue.value.some((q) => q.id === id)) return
    queue.value = dropConfirm(queue.value, { id })
    mcpApi.respondMcpConfirm(id, approved).catch(() => {})
  }

  async function clearActivity() {
    try {
      await mcpApi.clearMcpActivity()
    } catch {
      /* emptied anyway */
    }
    activity.value = []
  }

  return {
    status,
    activity,
    queue,
    pending,
    shared,
    connect,
    refreshStatus,
    refreshActivity,
    refreshShared,
    setShared,
    respond,
    clearActivity,
  }
})
