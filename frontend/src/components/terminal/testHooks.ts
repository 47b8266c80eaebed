// Read access to the terminal screens for automated UI tests.
//
// When enabled, `window.__velmoraTerminals` maps a session id to an object
// whose `readBuffer()` returns the text of that terminal's buffer (scroll-back
// and screen, the same text the user sees). It is enabled in the Vite dev
// server and when the page's local storage holds "velmora-e2e" = "1" (set by
// the end-to-end harness before the page loads). Nothing else is exposed.

export interface TerminalProbe {
  readBuffer(): string
}

declare global {
  interface Window {
    __velmoraTerminals?: Record<string, TerminalProbe>
  }
}

function enabled(): boolean {
  if (import.meta.env.DEV) return true
  try {
    return window.localStorage.getItem('velmora-e2e') === '1'
  } catch {
    return false
  }
}

export function registerProbe(sessionId: string, probe: TerminalProbe): void {
  if (!enabled()) return
  const map = (window.__velmoraTerminals ??= {})
  map[sessionId] = probe
}

export function unregisterProbe(sessionId: string): void {
  if (window.__velmoraTerminals) delete window.__velmoraTerminals[sessionId]
}
