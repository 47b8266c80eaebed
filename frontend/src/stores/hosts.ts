// Saved hosts and groups as the backend lists them, and the changes made to
// them from the side bar. Every change is followed by a reload of both lists.

import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { hosts as api } from '@/api'
import type { DropMode, Group, Host, HostInput } from '@/api/hosts'

export type { AiPolicy, AuthType, DropMode, Group, Host, HostInput, HostType } from '@/api/hosts'

export interface GroupInput {
  id?: string
  name: string
  parentId: string
}

export const RELOAD_FAILED =
  '操作已提交到后端，但刷新列表失败（下次重新加载会看到最新数据）：'
export const RECENT_LIMIT = 5

function text(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

export function normalizeHost(raw: any): Host {
  const r = raw && typeof raw === 'object' ? raw : {}
  return {
    id: text(r.id),
    name: text(r.name),
    type: text(r.type),
    address: text(r.address),
    port: num(r.port),
    username: text(r.username),
    authType: text(r.authType),
    groupId: text(r.groupId),
    jumpHost: text(r.jumpHost),
    identityFile: text(r.identityFile),
    forwardAgent: r.forwardAgent === true,
    remark: text(r.remark),
    tags: typeof r.tags === 'string' ? r.tags : Array.isArray(r.tags) ? JSON.stringify(r.tags) : '',
    aiPolicy: text(r.aiPolicy),
    sortOrder: num(r.sortOrder),
    lastConnectedAt: typeof r.lastConnectedAt === 'string' && r.lastConnectedAt ? r.lastConnectedAt : null,
    createdAt: text(r.createdAt),
    updatedAt: text(r.updatedAt),
  }
}

export function normalizeGroup(raw: any): Group {
  const r = raw && typeof raw === 'object' ? raw : {}
  return {
    id: text(r.id),
    name: text(r.name),
    parentId: text(r.parentId),
    sortOrder: num(r.sortOrder),
    createdAt: text(r.createdAt),
  }
}

/**
 * Milliseconds of an RFC 3339 time; NaN when it does not read. The backend
 * sends nanoseconds, which Date.parse does not promise to accept.
 */
export function timeValue(t: string | null | undefined): number {
  if (!t) return NaN
  const s = t.trim().replace(' ', 'T').replace(/(\.\d{3})\d+/, '$1')
  return Date.parse(s)
}

/** Hosts connected at some time, newest first, at most five. */
export function pickRecent(hosts: Host[], limit = RECENT_LIMIT): Host[] {
  return hosts
    .map((h) => ({ h, t: timeValue(h.lastConnectedAt) }))
    .filter((x) => !Number.isNaN(x.t) && x.t > 0)
    .sort((a, b) => b.t - a.t)
    .slice(0, limit)
    .map((x) => x.h)
}

export const useHostsStore = defineStore('hosts', () => {
  // Lists are only ever replaced whole (a load after each change), never changed in place:
  // shallow refs spare a proxy per host, which at thousands of hosts is most of a paint.
  const hosts = shallowRef<Host[]>([])
  const groups = shallowRef<Group[]>([])
  const loading = ref(false)

  const recentHosts = computed(() => pickRecent(hosts.value))

  function hostById(id: string): Host | undefined {
    return hosts.value.find((h) => h.id === id)
  }

  async function loadHosts(): Promise<void> {
    loading.value = true
    try {
      const list: unknown = await api.listHosts()
      hosts.value = (Array.isArray(list) ? list : []).map(normalizeHost)
    } finally {
      loading.value = false
    }
  }

  async function loadGroups(): Promise<void> {
    const list: unknown = await api.listGroups()
    groups.value = (Array.isArray(list) ? list : []).map(normalizeGroup)
  }

  /** First load of the main layout; a failure leaves the lists as they are. */
  async function loadAll(): Promise<void> {
    try {
      await Promise.all([loadHosts(), loadGroups()])
    } catch (err) {
      console.warn('loading hosts and groups failed', err)
    }
  }

  /** Reload after a change: the change itself went through, so only log. */
  async function reload(): Promise<void> {
    try {
      await Promise.all([loadHosts(), loadGroups()])
    } catch (err) {
      console.error(RELOAD_FAILED, err)
    }
  }

  async function afterChange<T>(change: () => Promise<T>): Promise<T> {
    try {
      return await change()
    } finally {
      // A failed save may still have stored the host row (its secrets failed),
      // and a failed move changes nothing: reloading is right either way.
      await reload()
    }
  }

  function saveHost(input: HostInput): Promise<string> {
    return afterChange(() =>
      input.id
        ? api.updateHost(input)
        : api.addHost({ ...input, id: '' }),
    )
  }

  function deleteHost(id: string): Promise<void> {
    return afterChange(() => api.deleteHost(id))
  }

  function saveGroup(input: GroupInput): Promise<unknown> {
    const group = { id: input.id || '', name: input.name, parentId: input.parentId, sortOrder: 0 }
    return afterChange<unknown>(() => (input.id ? api.updateGroup(group) : api.addGroup(group)))
  }

  function deleteGroup(id: string): Promise<void> {
    return afterChange(() => api.deleteGroup(id))
  }

  function moveHost(id: string, groupId: string, siblingId: string, mode: DropMode): Promise<void> {
    return afterChange(() => api.moveHost(id, groupId, siblingId, mode))
  }

  function moveGroup(id: string, parentId: string, siblingId: string, mode: DropMode): Promise<void> {
    return afterChange(() => api.moveGroup(id, parentId, siblingId, mode))
  }

  return {
    hosts,
    groups,
    loading,
    recentHosts,
    hostById,
    loadHosts,
    loadGroups,
    loadAll,
    reload,
    saveHost,
    deleteHost,
    saveGroup,
    deleteGroup,
    moveHost,
    moveGroup,
  }
})
