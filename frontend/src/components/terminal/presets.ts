// Command presets shared by the terminal views (suggestions) and the
// command page; reloading in one place updates the other.

import { ref } from 'vue'
import { terminal } from '@/api'
import type { CommandPreset } from './commandLine'

const presets = ref<CommandPreset[]>([])
let inflight: Promise<CommandPreset[]> | null = null

/** Reads the presets from the backend; rejects with the backend's error. */
function reload(): Promise<CommandPreset[]> {
  if (!inflight) {
    inflight = terminal
      .listCommandPresets()
      .then((list) => {
        presets.value = list ?? []
        return presets.value
      })
      .finally(() => {
        inflight = null
      })
  }
  return inflight
}

export function useCommandPresets() {
  return { presets, reload }
}
