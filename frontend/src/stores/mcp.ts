// The MCP link: one shared state for the agent endpoint's status, the activity
// log (newest first) and the pending consent request, kept in step with the
// backend's "mcp:activity", "mcp:confirm" and "mcp:confirm:resolved" events.
// Tabs of sessions that agents open, close or focus follow the terminals store.
import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { on } from '@/services/bridge'
import { Events } from '@/services/events'
import { mcp as mcpApi, type McpActivity, type McpStatus } from '@/api'
import { applyActivity, parseConfirm, resolvesPending, type PendingConfirm } from '@/components/mcp/mcpLink'

export const useMcpStore = defineStore('mcp', () => {
  const status = ref<McpStatus | null>(null)
  const activity = shallowRef<McpActivity[]>([])
  const pending = ref<PendingConfirm | null>(null)
  let connected = false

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
      if (p) pending.value = p
    })
    on(Events.McpConfirmResolved, (ev) => {
      if (resolvesPending(pending.value, ev.data)) pending.value = null
    })
    void refreshStatus()
    void refreshActivity()
  }

  /** Answers the pending request; the dialog closes at once. */
  function respond(approved: boolean) {
    const p = pending.value
    if (!p) return
    pending.value = null
    mcpApi.respondMcpConfirm(p.id, approved).catch(() => {})
  }

  async function clearActivity() {
    try {
      await mcpApi.clearMcpActivity()
    } catch {
      /* emptied anyway */
    }
    activity.value = []
  }

  return { status, activity, pending, connect, refreshStatus, refreshActivity, respond, clearActivity }
})
