// The workspace that survives a crash: the page saves its tabs, pane layouts
// and what each pane runs (components/terminal/workspaceDoc.ts) to the
// backend's workspace.json as they change, a moment after the last change.
// At a start with no running sessions (after a crash, a kill or a clean
// quit) the saved workspace is offered back ("恢复上次的工作区"), or restored
// at once, or not at all, as the setting says. Restoring opens the shells and
// connects the SSH panes (host-key checks and prompts as usual); no command
// runs by itself. Saving starts only once that question is settled, so the
// saved workspace is never overwritten before the user could take it back.
// A `cd` in a local shell changes nothing the page sees, so the shells'
// working directories are asked for every few seconds; a restored local pane
// starts where its shell was.

import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { terminal as terminalApi, workspace as api } from '@/api'
import type { RestoreMode } from '@/api/workspace'
import { PENDING_PREFIX, useTerminalsStore, type TerminalSession } from '@/stores/terminals'
import { useSshSessionsStore } from '@/stores/sshSessions'
import { buildWorkspace, parseWorkspace, type WorkspaceDoc } from '@/components/terminal/workspaceDoc'
import { paneIds, renamePane } from '@/components/terminal/layout'

/** Changes are saved this long after the last one. */
export const SAVE_DELAY_MS = 400
/** How often the local shells' working directories are asked for. */
export const CWD_POLL_MS = 3000

export const useWorkspaceStore = defineStore('workspace', () => {
  const terminals = useTerminalsStore()
  const ssh = useSshSessionsStore()

  /** The saved workspace on offer, while the user has not answered. */
  const offer = ref<WorkspaceDoc | null>(null)
  /** Why the saved workspace was ignored ("" for none). */
  const notice = ref('')
  const mode = ref<RestoreMode>('ask')

  let started = false
  let saving = false
  let timer: ReturnType<typeof setTimeout> | null = null
  let lastSaved = ''
  /** The last known working directory of each local session. */
  const cwds = ref<Record<string, string>>({})
  let cwdTimer: ReturnType<typeof setInterval> | null = null
  let asking = false

  function snapshot(): string {
    return JSON.stringify(buildWorkspace(terminals.tabs, terminals.sessions, terminals.activeSessionId, cwds.value))
  }

  const localIds = () =>
    terminals.sessions.filter((s) => s.type === 'local' && !s.id.startsWith(PENDING_PREFIX)).map((s) => s.id)

  /** Asks where the local shells are; a shell that ended keeps its last known folder. */
  async function refreshCwds() {
    if (asking) return
    const ids = localIds()
    const next: Record<string, string> = {}
    for (const id of ids) if (cwds.value[id]) next[id] = cwds.value[id]
    if (ids.length > 0) {
      asking = true
      try {
        const got = await terminalApi.workingDirectories(ids)
        if (got && typeof got === 'object') {
          for (const id of ids) if (typeof got[id] === 'string') next[id] = got[id]
        }
      } catch {
        // asked again at the next round
      } finally {
        asking = false
      }
    }
    if (JSON.stringify(next) !== JSON.stringify(cwds.value)) cwds.value = next
  }

  function saveNow() {
    timer = null
    const text = snapshot()
    if (text === lastSaved) return
    lastSaved = text
    api.saveWorkspace(text).catch(() => {
      lastSaved = '' // try again with the next change
    })
  }

  function scheduleSave() {
    if (!saving) return
    if (timer) clearTimeout(timer)
    timer = setTimeout(saveNow, SAVE_DELAY_MS)
  }

  watch(
    () => [terminals.tabs, terminals.sessions.map((s) => [s.id, s.hostId, s.hostName, s.type]), terminals.activeSessionId, cwds.value],
    scheduleSave,
    { deep: true },
  )
  // A new local shell: where it starts is known at once.
  watch(
    () => localIds().join(' '),
    () => {
      if (saving) void refreshCwds()
    },
  )

  function enableSaving() {
    saving = true
    scheduleSave()
    void refreshCwds()
    cwdTimer ??= setInterval(() => void refreshCwds(), CWD_POLL_MS)
  }

  /**
   * Called once the page knows which sessions the backend still runs: with some (a reload, a
   * second page) the workspace is live and only saved; without, the saved one is offered.
   */
  async function start(liveSessions: boolean) {
    if (started) return
    started = true
    if (liveSessions) {
      enableSaving()
      return
    }
    const [load, m] = await Promise.all([
      api.loadWorkspace().catch(() => null),
      api.getRestoreMode().catch(() => 'ask' as RestoreMode),
    ])
    mode.value = m
    notice.value = load?.notice ?? ''
    const doc = load?.found ? parseWorkspace(load.data) : null
    if (!doc || m === 'never') enableSaving()
    else if (m === 'always') restore(doc)
    else offer.value = doc
  }

  /** "恢复": opens the offered workspace. */
  function accept() {
    const doc = offer.value
    offer.value = null
    if (doc) restore(doc)
    else enableSaving()
  }

  /** "忽略": the offered workspace is left; the page's own is saved from now on. */
  function decline() {
    offer.value = null
    enableSaving()
  }

  let seq = 0
  function restore(doc: WorkspaceDoc) {
    let activate: string | null = null
    doc.tabs.forEach((t, i) => {
      let root = t.root
      let focused = t.focused
      const entries: TerminalSession[] = []
      const connects: Array<() => void> = []
      for (const p of paneIds(t.root)) {
        const spec = t.panes[p]
        let id = ''
        do id = `${PENDING_PREFIX}restore-${++seq}`
        while (terminals.has(id))
        root = renamePane(root, p, id)
        if (focused === p) focused = id
        entries.push({
          id,
          hostId: spec.hostId,
          hostName: spec.hostName || (spec.kind === 'local' ? 'Local' : spec.hostId),
          type: spec.kind,
          status: 'connecting',
          isLocal: spec.kind === 'local',
          createdAt: Date.now(),
          errorMessage: '',
        })
        if (spec.kind === 'local') {
          const shellId = spec.hostId.startsWith('local:') ? spec.hostId.slice('local:'.length) : undefined
          connects.push(() => void terminals.connectLocalPlaceholder(id, shellId, spec.cwd))
        } else {
          connects.push(() => void ssh.connectPlaceholder(id, { id: spec.hostId, name: spec.hostName }))
        }
      }
      terminals.addTabLayout(root, entries, focused)
      if (i === doc.active || activate === null) activate = focused
      for (const c of connects) c()
    })
    if (activate && !terminals.activeSessionId) terminals.setActive(activate)
    enableSaving()
  }

  async function setMode(m: RestoreMode) {
    await api.setRestoreMode(m)
    mode.value = m
  }

  return { offer, notice, mode, start, accept, decline, setMode }
})
