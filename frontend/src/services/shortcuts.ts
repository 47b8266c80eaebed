// Keyboard shortcuts of the window. A shortcut names a key (compared without
// case) and the exact set of modifiers it needs: Ctrl (Ctrl or Command),
// Shift and Alt must each match. A match runs the action and suppresses the
// key's default.

export interface Shortcut {
  key: string
  ctrl?: boolean
  shift?: boolean
  alt?: boolean
  action: (e: KeyboardEvent) => void
}

type KeyLike = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey' | 'preventDefault'>

export function matchesShortcut(s: Shortcut, e: KeyLike): boolean {
  if (!e.key || e.key.toLowerCase() !== s.key.toLowerCase()) return false
  return (e.ctrlKey || e.metaKey) === !!s.ctrl && e.shiftKey === !!s.shift && e.altKey === !!s.alt
}

export function createShortcutRegistry() {
  const list: Shortcut[] = []

  function register(s: Shortcut): () => void {
    list.push(s)
    return () => {
      const i = list.indexOf(s)
      if (i >= 0) list.splice(i, 1)
    }
  }

  /** Runs the first matching shortcut; answers whether one matched. */
  function handle(e: KeyLike): boolean {
    const s = list.find((x) => matchesShortcut(x, e))
    if (!s) return false
    e.preventDefault()
    s.action(e as KeyboardEvent)
    return true
  }

  // Capture phase, so a focused widget (the terminal) cannot swallow the key
  // first. Widgets can skip keys with `event.defaultPrevented` set.
  function attach(target: Window = window): () => void {
    const listener = (e: KeyboardEvent) => {
      handle(e)
    }
    target.addEventListener('keydown', listener, true)
    return () => target.removeEventListener('keydown', listener, true)
  }

  return { register, handle, attach }
}

/** The window's registry. */
export const shortcuts = createShortcutRegistry()
