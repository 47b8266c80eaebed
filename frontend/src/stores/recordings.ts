// Which sessions are being recorded (started and stopped from a pane's menu, or from their
// start while "录制会话" is on), and the last recording's outcome to show on the pane.

import { defineStore } from 'pinia'
import { reactive, ref, watch } from 'vue'
import { recording, terminal } from '@/api'
import { errorText, isPendingId, useTerminalsStore } from '@/stores/terminals'
import { recordsOnOpen } from '@/components/terminal/autoRecord'
import { on } from '@/services/bridge'
import { Events, type RecordingStoppedEvent } from '@/services/events'

export const useRecordingsStore = defineStore('recordings', () => {
  const terminals = useTerminalsStore()
  /** Session id → the file being written. */
  const active = reactive<Record<string, string>>({})
  /** Session id → a line about the last start or stop (the path, or why it failed). */
  const notices = reactive<Record<string, string>>({})

  async function start(id: string) {
    try {
      active[id] = await terminal.startRecording(id)
      notices[id] = `正在录制: ${active[id]}`
    } catch (err) {
      notices[id] = `无法开始录制: ${errorText(err)}`
    }
  }

  async function stop(id: string) {
    delete active[id]
    try {
      notices[id] = `录像已保存: ${await terminal.stopRecording(id)}`
    } catch (err) {
      notices[id] = errorText(err)
    }
  }

  // --- "录制会话" ---

  /** The setting for local shells; null until read. */
  const recordSessions = ref<boolean | null>(null)
  /** Saved hosts whose sessions record from their start. */
  const recordHosts = ref<Set<string>>(new Set())
  /** Sessions already seen connected: only sessions opened later start recording by themselves. */
  const seen = new Set<string>()

  /** A recording that stopped by itself: the pane says why; the session goes on. */
  function stoppedByItself(ev: RecordingStoppedEvent | null | undefined) {
    if (!ev || typeof ev.sessionId !== 'string') return
    delete active[ev.sessionId]
    notices[ev.sessionId] = `录制已停止: ${ev.reason}`
  }

  let listening = false
  async function loadSetting() {
    if (!listening) {
      listening = true
      on<RecordingStoppedEvent>(Events.RecordingStopped, (ev) => stoppedByItself(ev.data))
    }
    try {
      recordSessions.value = await recording.getRecordSessions()
    } catch {
      recordSessions.value = false
    }
    try {
      recordHosts.value = new Set((await recording.listRecordHosts()) ?? [])
    } catch {
      recordHosts.value = new Set()
    }
    for (const s of terminals.sessions) if (s.status === 'connected') seen.add(s.id)
  }

  async function setRecordSessions(on: boolean) {
    await recording.setRecordSessions(on)
    recordSessions.value = on
  }

  async function setRecordHost(hostId: string, on: boolean) {
    await recording.setRecordHost(hostId, on)
    const next = new Set(recordHosts.value)
    if (on) next.add(hostId)
    else next.delete(hostId)
    recordHosts.value = next
  }

  watch(
    () => terminals.sessions.filter((s) => s.status === 'connected' && !isPendingId(s.id)).map((s) => s.id),
    (ids) => {
      if (recordSessions.value === null) return
      const settings = { local: recordSessions.value, hosts: recordHosts.value }
      for (const id of ids) {
        if (seen.has(id)) continue
        seen.add(id)
        const s = terminals.sessions.find((x) => x.id === id)
        if (s && recordsOnOpen(s, settings) && !(id in active)) void start(id)
      }
    },
  )

  function toggle(id: string) {
    return id in active ? stop(id) : start(id)
  }

  // A closed session's recording was closed with it by the backend.
  watch(
    () => terminals.sessions.map((s) => s.id).join('\u0001'),
    () => {
      for (const id of Object.keys(active)) if (!terminals.has(id)) delete active[id]
      for (const id of Object.keys(notices)) if (!terminals.has(id)) delete notices[id]
    },
  )

  return {
    active,
    notices,
    recordSessions,
    recordHosts,
    loadSetting,
    stoppedByItself,
    setRecordSessions,
    setRecordHost,
    start,
    stop,
    toggle,
  }
})
