// The broadcast group (components/terminal/broadcast.ts holds the rules) and
// the sending of its input: one backend call per batch of keystrokes for all
// members that need the same bytes, in order, one call at a time.
//
// Members leave only by the user's hand or when their session ends (closed or
// disconnected). A member the backend skipped because the assistant or an
// outside agent holds its terminal shows why for a moment.

import { defineStore } from 'pinia'
import { computed, reactive, ref, watch } from 'vue'
import { terminal } from '@/api'
import { confirm } from '@/services/dialog'
import { isPendingId, useTerminalsStore } from '@/stores/terminals'
import {
  NORMAL_MODES,
  addMembers,
  keystrokeBatches,
  pasteBatches,
  pasteNeedsConfirm,
  pruneMembers,
  targetsOf,
  toggleMember,
  type InputModes,
  type SendBatch,
} from '@/components/terminal/broadcast'
import { paneIds } from '@/components/terminal/layout'

/** How long a pane shows that a broadcast did not reach it. */
const REFUSED_SHOWN_MS = 3000

export const useBroadcastStore = defineStore('broadcast', () => {
  const terminals = useTerminalsStore()

  const members = ref<string[]>([])
  /** Why the last broadcast skipped a member (shown on the pane for a moment). */
  const refused = reactive<Record<string, string>>({})
  const refusedTimers = new Map<string, ReturnType<typeof setTimeout>>()

  /** The group has members: they show the frame and the badge. */
  const on = computed(() => members.value.length > 0)
  const size = computed(() => members.value.length)

  function isMember(id: string): boolean {
    return members.value.includes(id)
  }

  function canJoin(id: string): boolean {
    const s = terminals.sessions.find((x) => x.id === id)
    return !!s && !isPendingId(id) && s.status === 'connected'
  }

  function toggle(id: string) {
    if (!isMember(id) && !canJoin(id)) return
    members.value = toggleMember(members.value, id)
  }

  /** Every pane of the tab joins ("广播到此标签页的所有窗格"). */
  function addTab(tabId: string) {
    const t = terminals.tabs.find((x) => x.id === tabId)
    if (t) members.value = addMembers(members.value, paneIds(t.root).filter(canJoin))
  }

  /** Every SSH pane joins ("广播到所有 SSH 窗格"). */
  function addAllSsh() {
    members.value = addMembers(
      members.value,
      terminals.sessions.filter((s) => s.type === 'ssh').map((s) => s.id).filter(canJoin),
    )
  }

  /** Ends the broadcast: the group is emptied. */
  function stop() {
    members.value = []
  }

  /** Members of the tab (its badge counts them). */
  function inTab(tabId: string): number {
    const t = terminals.tabs.find((x) => x.id === tabId)
    return t ? paneIds(t.root).filter(isMember).length : 0
  }

  // Sessions that ended (closed, disconnected, replaced by a reconnect) leave the group.
  watch(
    () => terminals.sessions.map((s) => `${s.id}\u0000${s.status}`).join('\u0001'),
    () => {
      if (members.value.length === 0) return
      const next = pruneMembers(members.value, canJoin)
      if (next.length !== members.value.length) members.value = next
    },
  )

  // --- the modes of each pane's terminal ---

  const modeReaders = new Map<string, () => InputModes>()

  function registerModes(id: string, read: () => InputModes) {
    modeReaders.set(id, read)
  }

  function unregisterModes(id: string) {
    modeReaders.delete(id)
  }

  const modesOf = (id: string): InputModes => modeReaders.get(id)?.() ?? NORMAL_MODES

  // --- sending ---

  /** Input typed into `from` reaches more than that pane. */
  function broadcasting(from: string): boolean {
    return targetsOf(members.value, from).length > 1
  }

  const queue: SendBatch[] = []
  let draining = false

  function sameTargets(a: string[], b: string[]): boolean {
    return a.length === b.length && a.every((x, i) => x === b[i])
  }

  function isLoneControl(data: string): boolean {
    return data === '\x03' || data === '\x04'
  }

  function enqueue(batches: SendBatch[]) {
    for (const b of batches) {
      const last = queue[queue.length - 1]
      if (last && sameTargets(last.ids, b.ids) && !isLoneControl(last.data) && !isLoneControl(b.data)) {
        last.data += b.data
      } else {
        queue.push({ data: b.data, ids: [...b.ids] })
      }
    }
    void drain()
  }

  function showRefused(id: string, message: string) {
    refused[id] = message
    const old = refusedTimers.get(id)
    if (old) clearTimeout(old)
    refusedTimers.set(
      id,
      setTimeout(() => {
        delete refused[id]
        refusedTimers.delete(id)
      }, REFUSED_SHOWN_MS),
    )
  }

  async function drain() {
    if (draining) return
    draining = true
    try {
      while (queue.length > 0) {
        const b = queue.shift()!
        const r = await terminal.sendInputMany(b.ids, b.data).catch(() => null)
        if (!r) continue
        const ended = new Set<string>()
        for (const skip of r.skipped ?? []) {
          if (skip.reason === 'ended') ended.add(skip.sessionId)
          else showRefused(skip.sessionId, skip.message || '输入未发送')
        }
        if (ended.size > 0) members.value = members.value.filter((m) => !ended.has(m))
      }
    } finally {
      draining = false
    }
  }

  /** Sends typed input from `from`: to the whole group when it is a member, else to it alone. */
  function send(from: string, data: string) {
    if (data === '') return
    const targets = targetsOf(members.value, from)
    if (targets.length === 1) {
      terminals.sendInput(from, data)
      return
    }
    enqueue(keystrokeBatches(targets, data, modesOf))
  }

  /**
   * A paste into a member of a group: built for each member in its own modes and sent
   * once to each, after one confirmation when it holds a line end. Answers whether it was
   * sent (false: cancelled).
   */
  async function paste(from: string, text: string): Promise<boolean> {
    const targets = targetsOf(members.value, from)
    if (text === '') return false
    if (pasteNeedsConfirm(text, targets.length)) {
      const lines = text.split(/\r?\n|\r/).filter((l) => l !== '').length
      const yes = await confirm({
        title: '广播粘贴',
        message: `将把 ${lines} 行内容粘贴到 ${targets.length} 个窗格，每个窗格都会执行这些命令。确定粘贴吗？`,
        confirmText: '粘贴',
        danger: true,
      })
      if (!yes) return false
    }
    // Members may have left while the question was open.
    const now = targets.filter((id) => id === from || isMember(id))
    enqueue(pasteBatches(now, text, modesOf))
    return true
  }

  return {
    members,
    refused,
    on,
    size,
    isMember,
    toggle,
    addTab,
    addAllSsh,
    stop,
    inTab,
    registerModes,
    unregisterModes,
    broadcasting,
    send,
    paste,
  }
})
