// Every file copy and batch of the session's transfers, fed by the backend's
// "file:progress:" and "file:upload:" events; the transfer panel shows them
// and the header counts the running ones. Records outlive their session.

import { defineStore } from 'pinia'
import { computed, reactive } from 'vue'
import { on } from '@/services/bridge'
import { Events, withId } from '@/services/events'
import { files } from '@/api'
import { failureAlert } from '@/services/dialog'
import { useTerminalsStore } from './terminals'
import {
  activeCount as countActive,
  applyBatch,
  applyProgress,
  clearAll,
  emptyState,
  removeBatch as dropBatch,
  removeRecord as dropRecord,
} from '@/components/files/transferState'

export const useTransfersStore = defineStore('transfers', () => {
  const state = reactive(emptyState())
  const listening = new Set<string>()
  const terminals = useTerminalsStore()

  const activeCount = computed(() => countActive(state))
  const hasActive = computed(() => activeCount.value > 0)

  function sessionName(sessionId: string): string {
    return terminals.sessions.find((s) => s.id === sessionId)?.hostName ?? ''
  }

  /** Starts following a session's transfer events (once per session). */
  function listen(sessionId: string) {
    if (!sessionId || listening.has(sessionId)) return
    listening.add(sessionId)
    on(withId(Events.FileProgress, sessionId), (ev) => {
      applyProgress(state, ev.data, sessionName(sessionId))
    })
    on(withId(Events.FileUpload, sessionId), (ev) => {
      applyBatch(state, ev.data, sessionName(sessionId))
    })
  }

  /** Cancels a copy or a whole batch by its id. */
  async function cancel(id: string) {
    try {
      await files.cancelTransfer(id)
    } catch (err) {
      void failureAlert('终止失败', err)
    }
  }

  function togglePanel(open = !state.panelOpen) {
    state.panelOpen = open
  }

  return {
    state,
    activeCount,
    hasActive,
    listen,
    cancel,
    togglePanel,
    clear: () => clearAll(state),
    removeRecord: (id: string) => dropRecord(state, id),
    removeBatch: (id: string) => dropBatch(state, id),
  }
})
