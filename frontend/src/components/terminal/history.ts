// Bumped after a command line has been recorded, so open history lists reload.
// And what a history entry can honestly show about how its command went.

import { ref } from 'vue'

export const historyRevision = ref(0)

/**
 * Outcome of a history entry, or null when it is not known. A command line typed into a
 * terminal is recorded when Enter is pressed: how it ended and how long it ran are never
 * seen, and such entries carry no duration (0, or -1 from newer backends). Only an entry
 * with a measured duration shows a status and a duration.
 */
export function historyOutcome(item: { duration?: number; success?: boolean }): { success: boolean; duration: number } | null {
  const d = item.duration
  if (typeof d !== 'number' || !Number.isFinite(d) || d <= 0) return null
  return { success: item.success !== false, duration: d }
}
