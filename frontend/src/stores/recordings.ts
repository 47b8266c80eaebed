// Which sessions are being recorded (started and stopped from a pane's menu), and the last
// recording's outcome to show on the pane.

import { defineStore } from 'pinia'
import { reactive, watch } from 'vue'
import { terminal } from '@/api'
import { errorText, useTerminalsStore } from '@/stores/terminals'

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

  return { active, notices, start, stop, toggle }
})
