// What the user types into one session: the AI lock (only a lone Ctrl+C or
// Ctrl+D passes while it holds), the typed-line tracking that reports
// submitted commands, the preset suggestions shown next to the cursor, and
// the keys a terminal handles before xterm.js encodes them for the shell
// (see terminalKeyAction in services/shortcuts.ts for which ones).

import { computed, nextTick, onBeforeUnmount, ref } from 'vue'
import { useTerminalsStore } from '@/stores/terminals'
import { useBroadcastStore } from '@/stores/broadcast'
import { terminalKeyAction } from '@/services/shortcuts'
import { applyInput, replacementInput, suggestPresets, type CommandPreset } from './commandLine'
import { useCommandPresets } from './presets'
import { copyText } from './clipboard'
import type { TerminalFrontend } from './TerminalFrontend'

export const SUGGESTION_ROW_PX = 26
export const SUGGESTION_LIST_WIDTH = 440

const SUGGESTION_KEYS = new Set(['ArrowUp', 'ArrowDown', 'Tab', 'Escape'])

export interface TerminalInputOptions {
  id: string
  frontend: () => TerminalFrontend | null
  /** The pane's element, which the suggestion list is placed in. */
  wrapper: () => HTMLElement | null
  /** A command line the user submitted with Enter. */
  submitted: (command: string) => void
}

export function useTerminalInput(opts: TerminalInputOptions) {
  const terminals = useTerminalsStore()
  const broadcast = useBroadcastStore()
  const { presets, reload: reloadPresets } = useCommandPresets()
  const { id } = opts

  // --- lock ---

  const isLocked = computed(() => !!terminals.locked[id])
  /** Briefly true after input was refused, so the banner can say so. */
  const blocked = ref(false)
  let blockedTimer: ReturnType<typeof setTimeout> | null = null

  function flashBlocked() {
    blocked.value = true
    if (blockedTimer) clearTimeout(blockedTimer)
    blockedTimer = setTimeout(() => {
      blocked.value = false
      blockedTimer = null
    }, 700)
  }

  // --- typed line and suggestions ---

  const typed = ref('')
  const suggestions = ref<CommandPreset[]>([])
  const highlight = ref(0)
  const listPos = ref<{ top: number; left: number; maxHeight?: number }>({ top: 0, left: 0 })

  function refreshSuggestions(onDemand = false) {
    suggestions.value = suggestPresets(presets.value, typed.value, onDemand)
    highlight.value = 0
    if (suggestions.value.length > 0) nextTick(placeList)
  }

  function closeSuggestions() {
    suggestions.value = []
  }

  /** Below the cursor row when the list fits there, else above, else where there is more room. */
  function placeList() {
    if (suggestions.value.length === 0) return
    const box = opts.frontend()?.cursorBox()
    const el = opts.wrapper()
    if (!box || !el) {
      listPos.value = { top: 4, left: 8 }
      return
    }
    const height = el.clientHeight
    const needed = suggestions.value.length * SUGGESTION_ROW_PX + 4
    const belowTop = box.top + box.rowHeight
    const below = height - belowTop
    const above = box.top
    const left = Math.max(4, Math.min(box.left, el.clientWidth - SUGGESTION_LIST_WIDTH - 4))
    if (below >= needed) listPos.value = { top: belowTop, left }
    else if (above >= needed) listPos.value = { top: above - needed, left }
    else if (below >= above) listPos.value = { top: belowTop, left, maxHeight: Math.max(80, below) }
    else {
      const h = Math.max(80, above)
      listPos.value = { top: Math.max(0, above - h), left, maxHeight: h }
    }
  }

  function takeSuggestion(p: CommandPreset) {
    handleInput(replacementInput(typed.value, p.command), p.command)
    opts.frontend()?.focus()
  }

  // --- input ---

  /**
   * Everything the user sends to the session goes through here (and, while the pane is
   * in a broadcast group, to every member). While the terminal is locked only a lone
   * Ctrl+C or Ctrl+D passes.
   */
  function handleInput(data: string, newLine?: string) {
    if (isLocked.value && data !== '\x03' && data !== '\x04') {
      flashBlocked()
      return
    }
    broadcast.send(id, data)
    let line = newLine
    let submitted = false
    if (line === undefined) {
      const r = applyInput(typed.value, data)
      for (const cmd of r.submitted) opts.submitted(cmd)
      line = r.line
      submitted = r.submitted.length > 0
    }
    if (submitted || line !== typed.value) {
      typed.value = line
      refreshSuggestions()
    }
  }

  function copySelection() {
    const fe = opts.frontend()
    if (fe?.hasSelection()) copyText(fe.getSelection()).catch(() => {})
  }

  /** Sees every key before xterm.js; false keeps xterm.js from handling it. */
  function onKey(ev: KeyboardEvent): boolean {
    const down = ev.type === 'keydown'
    const action = terminalKeyAction(ev)
    if (action === 'suggest') {
      if (down) {
        ev.preventDefault()
        refreshSuggestions(true)
      }
      return false
    }
    if (suggestions.value.length > 0) {
      const ctrl = ev.ctrlKey || ev.metaKey
      if (SUGGESTION_KEYS.has(ev.key) && !ctrl && !ev.altKey && !ev.shiftKey) {
        if (down) {
          ev.preventDefault()
          const n = suggestions.value.length
          if (ev.key === 'ArrowUp') highlight.value = (highlight.value - 1 + n) % n
          else if (ev.key === 'ArrowDown') highlight.value = (highlight.value + 1) % n
          else if (ev.key === 'Tab') takeSuggestion(suggestions.value[highlight.value])
          else closeSuggestions()
        }
        return false
      }
    }
    // A window shortcut (it listens first, in the capture phase) took this key: keep it from
    // the shell, so Ctrl+Shift+L opens a tab without also sending a form feed.
    if (ev.defaultPrevented) return false
    if (action === 'copy') {
      if (down) {
        ev.preventDefault()
        copySelection()
      }
      return false
    }
    if (action === 'paste') {
      // Left to the browser: its paste event reaches xterm.js as input.
      return false
    }
    return true
  }

  onBeforeUnmount(() => {
    if (blockedTimer) clearTimeout(blockedTimer)
  })

  /** A paste: to every member, once, while broadcasting (asked first for several lines). */
  function handlePaste(text: string) {
    if (!broadcast.broadcasting(id)) {
      handleInput(text)
      return
    }
    if (isLocked.value) {
      flashBlocked()
      return
    }
    void broadcast.paste(id, text)
  }

  return {
    isLocked,
    blocked,
    handlePaste,
    suggestions,
    highlight,
    listPos,
    handleInput,
    onKey,
    placeList,
    takeSuggestion,
    closeSuggestions,
    reloadPresets,
  }
}
