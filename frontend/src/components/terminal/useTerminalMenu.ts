// The right-click menu of a terminal view and what its entries do: copy,
// paste the selection or the clipboard, select all, clear the screen (the
// widget's and, with a form feed, the shell's), and hand the selection to
// the assistant.

import { ref } from 'vue'
import { copyText, readText } from './clipboard'
import type { TerminalFrontend } from './TerminalFrontend'
import type { TerminalMenuAction } from './TerminalContextMenu.vue'

export interface TerminalMenuOptions {
  frontend: () => TerminalFrontend | null
  /** Sends text to the session as if typed (the lock still applies). */
  input: (data: string) => void
  /** Pasted text (a broadcast builds it for each member); without it, `input`. */
  paste?: (text: string) => void
  diagnose: (text: string) => void
  /** Menu entries the view handles itself (splitting, the broadcast group). */
  other?: (action: TerminalMenuAction) => void
}

export function useTerminalMenu(opts: TerminalMenuOptions) {
  const menu = ref<{ x: number; y: number; hasSelection: boolean } | null>(null)

  function openMenu(ev: MouseEvent) {
    menu.value = { x: ev.clientX, y: ev.clientY, hasSelection: !!opts.frontend()?.hasSelection() }
  }

  function closeMenu() {
    menu.value = null
  }

  async function runMenuAction(action: TerminalMenuAction) {
    const fe = opts.frontend()
    if (!fe) return
    const selection = fe.hasSelection() ? fe.getSelection() : ''
    switch (action) {
      case 'copy':
        if (selection) await copyText(selection).catch(() => {})
        break
      case 'pasteSelection':
        if (selection) (opts.paste ?? opts.input)(selection)
        break
      case 'paste': {
        const text = await readText()
        if (text) (opts.paste ?? opts.input)(text)
        break
      }
      case 'selectAll':
        fe.selectAll()
        break
      case 'clear':
        fe.clearScreen()
        opts.input('\x0c')
        break
      case 'diagnose':
        if (selection) opts.diagnose(selection)
        break
      default:
        opts.other?.(action)
        return
    }
    fe.focus()
  }

  return { menu, openMenu, closeMenu, runMenuAction }
}
