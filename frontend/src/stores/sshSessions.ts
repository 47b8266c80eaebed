// Connection actions for saved hosts: an SSH tab opened through a placeholder
// entry of the terminals store, reconnecting a tab, and the warning raised
// when a host's key no longer matches the recorded one. Trusting the new key
// continues what the user asked for: the tab is opened, or reconnected.

import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { connection, hostKeyMismatch, terminal as terminalApi, type HostKeyMismatchDetail } from '@/api'
import { confirm } from '@/services/dialog'
import { chooseTmuxSession, tmuxAttachCommand, type TmuxHint } from '@/components/terminal/tmux'
import {
  LOCAL_HOST_ID,
  PENDING_PREFIX,
  errorText,
  useTerminalsStore,
  type Placement,
  type TerminalSession,
} from '@/stores/terminals'
import type { SplitDir } from '@/components/terminal/layout'
import { useHostsStore } from '@/stores/hosts'

/** The parts of a saved host a connection needs. */
export interface ConnectableHost {
  id: string
  name: string
  type?: string
}

/** What trusting the new key goes on with. */
export type HostKeyResume =
  | { kind: 'open'; host: ConnectableHost }
  | { kind: 'reconnect'; sessionId: string }

export interface HostKeyWarning {
  hostId: string
  hostName: string
  /** "address:port" as dialled, "" when the backend did not say. */
  host: string
  keyType: string
  /** Fingerprints ("SHA256:…"): the recorded key and the one the server offers now. */
  stored: string
  offered: string
  /** "known_hosts" when the recorded key is the one the user's known_hosts lists; "" for Velmora's own. */
  storedSource: string
  resume: HostKeyResume
}

function ignore() {}

function warningFrom(
  d: HostKeyMismatchDetail,
  hostId: string,
  hostName: string,
  resume: HostKeyResume,
): HostKeyWarning {
  return { hostId, hostName, host: d.host, keyType: d.keyType, stored: d.stored, offered: d.offered, storedSource: d.storedSource, resume }
}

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

  /**
   * Opens an SSH tab for a saved host. Returns the session id, or null. A
   * changed host key leaves no tab and raises the warning instead.
   */
  async function openSSH(host: ConnectableHost, place?: Placement): Promise<string | null> {
    const pendingId = placeholderId(host.id)
    terminals.add(
      {
        id: pendingId,
        hostId: host.id,
        hostName: host.name,
        type: 'ssh',
        status: 'connecting',
        isLocal: false,
        createdAt: Date.now(),
        errorMessage: '',
      },
      true,
      place,
    )
    return connectPlaceholder(pendingId, host)
  }

  /**
   * Connects an SSH placeholder already in a tab: it becomes the session, or shows the
   * failure. A changed host key removes it and raises the warning instead.
   */
  async function connectPlaceholder(pendingId: string, host: ConnectableHost): Promise<string | null> {
    busy.value++
    try {
      const id = await connection.connectSSH(host.id)
      // The last-connected time changed: the recent list follows it.
      void hosts.reload()
      const entry = terminals.sessions.find((s) => s.id === pendingId)
      if (!entry) {
        // The tab was closed while connecting.
        connection.disconnect(id).catch(ignore)
        return null
      }
      terminals.replace(pendingId, { ...entry, id, status: 'connected', errorMessage: '' })
      return id
    } catch (err) {
      const mismatch = hostKeyMismatch(err)
      if (mismatch) {
        const stillOpen = terminals.has(pendingId)
        terminals.remove(pendingId)
        if (stillOpen) {
          hostKeyWarning.value = warningFrom(mismatch, host.id, host.name, { kind: 'open', host: { ...host } })
        }
      } else {
        terminals.markError(pendingId, errorText(err))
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
   * A new session of the same kind as `s`: the same saved host, or the same local shell.
   * With `place` it opens as a pane beside another, else in a tab of its own.
   */
  function openLike(s: TerminalSession, place?: Placement): Promise<string | null> {
    if (s.isLocal) {
      const prefix = `${LOCAL_HOST_ID}:`
      const shellId = s.hostId.startsWith(prefix) ? s.hostId.slice(prefix.length) : undefined
      const label = shellId && s.hostName.startsWith('本地 · ') ? s.hostName.slice('本地 · '.length) : undefined
      return terminals.openLocal(shellId, label, place)
    }
    if (!s.hostId) return Promise.resolve(null)
    return openSSH({ id: s.hostId, name: s.hostName }, place)
  }

  /** Splits the focused pane: the new pane runs the same kind of session. */
  function splitFocused(dir: SplitDir): Promise<string | null> {
    const s = terminals.activeSession
    if (!s) return Promise.resolve(null)
    return openLike(s, { beside: s.id, dir })
  }

  /**
   * Reconnects a tab (the "重新连接" and "重试" buttons). The failure stays on
   * the tab; a changed host key also raises the warning, whose trust button
   * reconnects this tab.
   */
  async function reconnect(sessionId: string, hostId: string): Promise<string | null> {
    const newId = await terminals.reconnect(sessionId, hostId, (err) => {
      const mismatch = hostKeyMismatch(err)
      if (!mismatch || !terminals.has(sessionId)) return
      const name = terminals.sessions.find((s) => s.id === sessionId)?.hostName ?? ''
      hostKeyWarning.value = warningFrom(mismatch, hostId, name, { kind: 'reconnect', sessionId })
    })
    // The hint outlives a failed try (a changed key, then trusted): it goes with the first
    // connection that works.
    const hint = tmuxHints.get(sessionId)
    if (newId) {
      tmuxHints.delete(sessionId)
      if (hint) void offerTmux(newId, hint)
    }
    return newId
  }

  /** Panes whose connection dropped while tmux held their screen, by session id. */
  const tmuxHints = new Map<string, TmuxHint>()

  /** A pane's connection dropped: what its screen said about tmux (null: nothing). */
  function noteDropped(sessionId: string, hint: TmuxHint | null) {
    for (const id of tmuxHints.keys()) if (!terminals.has(id)) tmuxHints.delete(id)
    if (hint) tmuxHints.set(sessionId, hint)
    else tmuxHints.delete(sessionId)
  }

  /** Offers the tmux session the pane was in; types the attach command once the user agrees. */
  async function offerTmux(sessionId: string, hint: TmuxHint) {
    const list = await connection.listTmuxSessions(sessionId).catch(() => [])
    const pick = chooseTmuxSession(hint, Array.isArray(list) ? list : [])
    if (!pick || !terminals.has(sessionId)) return
    const yes = await confirm({
      title: '重新进入 tmux 会话',
      message: `断开前此窗格在 tmux 会话 “${pick.name}” 中，要在新连接里重新进入吗？`,
      confirmText: '重新进入',
      cancelText: '不用了',
    })
    if (!yes || !terminals.has(sessionId)) return
    await terminalApi.sendInput(sessionId, `${tmuxAttachCommand(pick.name)}\r`).catch(ignore)
  }

  /**
   * Trusts the key the warning shows (only while the server still offers
   * exactly that one) and continues the connection it interrupted; answers
   * the session id, or null. When the server offers yet another key the
   * warning shows the fresh fingerprints and this rejects; any other failure
   * clears the warning and rejects.
   */
  async function trustNewFingerprint(): Promise<string | null> {
    const w = hostKeyWarning.value
    if (!w) return null
    busy.value++
    try {
      await connection.trustNewFingerprint(w.hostId, w.offered || undefined)
    } catch (err) {
      const fresh = hostKeyMismatch(err)
      if (hostKeyWarning.value === w) {
        hostKeyWarning.value = fresh ? warningFrom(fresh, w.hostId, w.hostName, w.resume) : null
      }
      throw err
    } finally {
      busy.value--
    }
    if (hostKeyWarning.value === w) hostKeyWarning.value = null
    const r = w.resume
    if (r.kind === 'open') return openSSH(r.host)
    if (!terminals.has(r.sessionId)) return null // the tab was closed meanwhile
    return reconnect(r.sessionId, w.hostId)
  }

  function dismissHostKeyWarning() {
    hostKeyWarning.value = null
  }

  return {
    hostKeyWarning,
    loading,
    openSSH,
    connectPlaceholder,
    placeholderId,
    openLike,
    splitFocused,
    connectHost,
    reconnect,
    noteDropped,
    trustNewFingerprint,
    dismissHostKeyWarning,
  }
})
