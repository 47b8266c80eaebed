// Connection actions for saved hosts: an SSH tab opened through a placeholder
// entry of the terminals store, and the warning raised when a host's key no
// longer matches the recorded one. Reconnecting a tab (SSH or local) is the
// terminals store's own `reconnect`.

import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { call } from '@/services/bridge'
import { PENDING_PREFIX, errorText, useTerminalsStore } from '@/stores/terminals'
import { useHostsStore } from '@/stores/hosts'

/** Part of the backend's error text when the server's host key has changed. */
export const HOST_KEY_CHANGED_MARK = '中间人攻击'

export interface HostKeyWarning {
  hostId: string
  hostName: string
}

/** The parts of a saved host a connection needs. */
export interface ConnectableHost {
  id: string
  name: string
  type?: string
}

function ignore() {}

export const useSshSessionsStore = defineStore('sshSessions', () => {
  const terminals = useTerminalsStore()
  const hosts = useHostsStore()

  const hostKeyWarning = ref<HostKeyWarning | null>(null)
  const busy = ref(0)
  /** True while any connection action runs, here or in the terminals store. */
  const loading = computed(() => busy.value > 0 || terminals.loading)

  function placeholderId(hostId: string): string {
    let t = Date.now()
    while (terminals.has(`${PENDING_PREFIX}ssh-${hostId}-${t}`)) t++
    return `${PENDING_PREFIX}ssh-${hostId}-${t}`
  }

  /** Opens an SSH tab for a saved host. Returns the session id, or null. */
  async function openSSH(host: ConnectableHost): Promise<string | null> {
    const pendingId = placeholderId(host.id)
    terminals.add({
      id: pendingId,
      hostId: host.id,
      hostName: host.name,
      type: 'ssh',
      status: 'connecting',
      isLocal: false,
      createdAt: Date.now(),
      errorMessage: '',
    })
    busy.value++
    try {
      const id = await call<string>('ConnectionBind.ConnectSSH', host.id)
      // The last-connected time changed: the recent list follows it.
      void hosts.reload()
      const entry = terminals.sessions.find((s) => s.id === pendingId)
      if (!entry) {
        // The tab was closed while connecting.
        call('ConnectionBind.Disconnect', id).catch(ignore)
        return null
      }
      terminals.replace(pendingId, { ...entry, id, status: 'connected', errorMessage: '' })
      return id
    } catch (err) {
      const message = errorText(err)
      if (message.includes(HOST_KEY_CHANGED_MARK)) {
        const stillOpen = terminals.has(pendingId)
        terminals.remove(pendingId)
        if (stillOpen) hostKeyWarning.value = { hostId: host.id, hostName: host.name }
      } else {
        terminals.markError(pendingId, message)
      }
      return null
    } finally {
      busy.value--
    }
  }

  /** Connects a host from the tree: local hosts open the default local shell. */
  function connectHost(host: ConnectableHost): Promise<string | null> {
    if (host.type === 'local') return terminals.openLocal()
    return openSSH(host)
  }

  /**
   * Records the server's current key as trusted for the host and clears the
   * warning; the user connects again afterwards. Rejects with the failure.
   */
  async function trustNewFingerprint(hostId: string): Promise<void> {
    busy.value++
    try {
      await call('ConnectionBind.TrustNewFingerprint', hostId)
    } finally {
      if (hostKeyWarning.value?.hostId === hostId) hostKeyWarning.value = null
      busy.value--
    }
  }

  function dismissHostKeyWarning() {
    hostKeyWarning.value = null
  }

  return { hostKeyWarning, loading, openSSH, connectHost, trustNewFingerprint, dismissHostKeyWarning }
})
