// Port forwards: the running ones by id (kept in step with "forward:status"), the saved rules
// of every host as far as a view asked for them, and the panel's open state.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { on } from '@/services/bridge'
import { Events } from '@/services/events'
import { forward as forwardApi, type ForwardRule, type ForwardStatus } from '@/api'
import { applyStatus, hostsWithActiveForwards } from '@/components/forward/forwardRules'

export const useForwardsStore = defineStore('forwards', () => {
  const statuses = shallowRef<Map<string, ForwardStatus>>(new Map())
  /** Saved rules by host id (loaded on demand). */
  const rules = shallowRef<Map<string, ForwardRule[]>>(new Map())
  const panelOpen = ref(false)
  const activeHosts = computed(() => hostsWithActiveForwards(statuses.value.values()))
  let connected = false

  function connect() {
    if (connected) return
    connected = true
    on<ForwardStatus>(Events.ForwardStatus, (ev) => {
      statuses.value = applyStatus(statuses.value, ev.data)
    })
    void refreshStatuses()
  }

  async function refreshStatuses() {
    try {
      const list = await forwardApi.listActiveForwards()
      let m = new Map<string, ForwardStatus>()
      for (const s of Array.isArray(list) ? list : []) m = applyStatus(m, s)
      statuses.value = m
    } catch {
      /* the statuses stay as they are */
    }
  }

  async function loadRules(hostId: string): Promise<ForwardRule[]> {
    const list = await forwardApi.listForwards(hostId)
    const next = new Map(rules.value)
    next.set(hostId, Array.isArray(list) ? list : [])
    rules.value = next
    return next.get(hostId) ?? []
  }

  async function saveRule(rule: ForwardRule): Promise<string> {
    const id = await forwardApi.saveForward(rule)
    await loadRules(rule.hostId)
    return id
  }

  async function deleteRule(rule: ForwardRule) {
    await forwardApi.deleteForward(rule.id)
    await loadRules(rule.hostId)
  }

  const start = (id: string) => forwardApi.startForward(id)
  const stop = (id: string) => forwardApi.stopForward(id)

  return { statuses, rules, panelOpen, activeHosts, connect, refreshStatuses, loadRules, saveRule, deleteRule, start, stop }
})
