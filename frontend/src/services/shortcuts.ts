// Keyboard routing of the window: which key runs a window action and which
// one is left to whatever has focus (a terminal's shell, a text field, a
// dialog).
//
// A shortcut names a key (compared without case; digits by their physical
// key, so Alt+1 is Alt+1 whatever the layout makes of it) and the exact set
// of modifiers it needs: Ctrl (Ctrl or Command), Shift and Alt must each
// match. Where the key goes also depends on what has focus:
//
// - "modal": a dialog (or the lock screen) is open. No window shortcut runs;
//   the dialog's focus trap keeps the key inside the dialog.
// - "terminal": a terminal view has focus. Shortcuts marked
//   `yieldsToTerminal` (Ctrl+L, Ctrl+N: clear screen and next-history in
//   every shell) go to the shell; their Shift variants always reach the
//   window action.
// - "elsewhere": every shortcut applies.
//
// A match runs the action and suppresses the key's default, which is also
// how a terminal view knows to keep the key from its shell.

export type KeyFocus = 'terminal' | 'elsewhere' | 'modal'

export interface KeyChord {
  key: string
  ctrl?: boolean
  shift?: boolean
  alt?: boolean
}

export interface Shortcut extends KeyChord {
  /** While a terminal has focus the key goes to the shell instead. */
  yieldsToTerminal?: boolean
  /** False leaves the key to whatever has focus (nothing to do with it here). */
  action: (e: KeyboardEvent) => unknown
}

type KeyLike = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'> & {
  code?: string
  preventDefault?: () => void
}

/** The key's name as shortcuts compare it: digits by their physical key. */
function keyName(e: KeyLike): string {
  const digit = /^Digit(\d)$/.exec(e.code ?? '')
  if (digit) return digit[1]
  return (e.key ?? '').toLowerCase()
}

export function matchesShortcut(s: KeyChord, e: KeyLike): boolean {
  if (!e.key || keyName(e) !== s.key.toLowerCase()) return false
  return (e.ctrlKey || e.metaKey) === !!s.ctrl && e.shiftKey === !!s.shift && e.altKey === !!s.alt
}

/** Whether shortcut `s` takes key `e` when `focus` has the focus. */
export function shortcutApplies(
  s: KeyChord & { yieldsToTerminal?: boolean },
  e: KeyLike,
  focus: KeyFocus,
): boolean {
  if (focus === 'modal') return false
  if (focus === 'terminal' && s.yieldsToTerminal) return false
  return matchesShortcut(s, e)
}

// --- the window's actions and their keys ---

export type WindowAction =
  | 'newHost'
  | 'openLocal'
  | 'toggleAi'
  | 'nextTab'
  | 'prevTab'
  | 'jumpTab'
  | 'search'
  | 'splitRight'
  | 'splitDown'
  | 'closePane'
  | 'maximizePane'
  | 'focusLeft'
  | 'focusRight'
  | 'focusUp'
  | 'focusDown'

export interface WindowShortcut extends KeyChord {
  action: WindowAction
  /** For jumpTab: the tab's position, from 0. */
  index?: number
  yieldsToTerminal?: boolean
  /** What the key does, for the list of shortcuts. */
  label: string
}

const JUMP_KEYS: WindowShortcut[] = [1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) => ({
  key: String(n),
  alt: true,
  action: 'jumpTab',
  index: n - 1,
  label: `切换到第 ${n} 个标签页`,
}))

// The pane keys are Ctrl+Shift letters (a shell cannot tell them from the plain Ctrl
// letter, so nothing a shell needs is lost) and Alt+arrows, which move the focus only
// between panes: in a tab of one pane, or at the edge of the layout, the arrow goes to
// the shell (word moves in many line editors).
export const WINDOW_SHORTCUTS: readonly WindowShortcut[] = [
  { key: 'n', ctrl: true, action: 'newHost', yieldsToTerminal: true, label: '新建连接' },
  { key: 'n', ctrl: true, shift: true, action: 'newHost', label: '新建连接' },
  { key: 'l', ctrl: true, action: 'openLocal', yieldsToTerminal: true, label: '打开本地终端' },
  { key: 'l', ctrl: true, shift: true, action: 'openLocal', label: '打开本地终端' },
  { key: 'a', ctrl: true, shift: true, action: 'toggleAi', label: '打开/关闭 AI 助手' },
  { key: 'f', ctrl: true, shift: true, action: 'search', label: '在终端中查找' },
  { key: 'Tab', ctrl: true, action: 'nextTab', label: '下一个标签页' },
  { key: 'Tab', ctrl: true, shift: true, action: 'prevTab', label: '上一个标签页' },
  { key: 'PageDown', ctrl: true, action: 'nextTab', label: '下一个标签页' },
  { key: 'PageUp', ctrl: true, action: 'prevTab', label: '上一个标签页' },
  { key: 'd', ctrl: true, shift: true, action: 'splitRight', label: '向右拆分窗格' },
  { key: 'e', ctrl: true, shift: true, action: 'splitDown', label: '向下拆分窗格' },
  { key: 'w', ctrl: true, shift: true, action: 'closePane', label: '关闭窗格' },
  { key: 'Enter', ctrl: true, shift: true, action: 'maximizePane', label: '最大化/还原窗格' },
  { key: 'ArrowLeft', alt: true, action: 'focusLeft', label: '焦点移到左侧窗格' },
  { key: 'ArrowRight', alt: true, action: 'focusRight', label: '焦点移到右侧窗格' },
  { key: 'ArrowUp', alt: true, action: 'focusUp', label: '焦点移到上方窗格' },
  { key: 'ArrowDown', alt: true, action: 'focusDown', label: '焦点移到下方窗格' },
  ...JUMP_KEYS,
]

/** A chord as the shortcut list shows it ("Ctrl+Shift+D", "Alt+←"). */
export function chordText(s: KeyChord): string {
  const names: Record<string, string> = {
    ArrowLeft: '←',
    ArrowRight: '→',
    ArrowUp: '↑',
    ArrowDown: '↓',
    PageDown: 'PgDn',
    PageUp: 'PgUp',
  }
  const key = names[s.key] ?? (s.key.length === 1 ? s.key.toUpperCase() : s.key)
  return [s.ctrl && 'Ctrl', s.shift && 'Shift', s.alt && 'Alt', key].filter(Boolean).join('+')
}

/** The window shortcut that takes `e` with `focus`, or null when the focused element gets it. */
export function routeKey(e: KeyLike, focus: KeyFocus): WindowShortcut | null {
  return WINDOW_SHORTCUTS.find((s) => shortcutApplies(s, e, focus)) ?? null
}

// --- keys a focused terminal handles itself (before its shell sees them) ---

export type TerminalKeyAction = 'copy' | 'paste' | 'suggest'

/**
 * What a terminal view does with a key it has focus for, or null to let the
 * emulator encode it for the shell. "paste" leaves the key to the browser,
 * whose paste event reaches the emulator as input.
 */
export function terminalKeyAction(e: KeyLike & { code?: string }): TerminalKeyAction | null {
  const ctrl = e.ctrlKey || e.metaKey
  if (e.altKey) return null
  if (ctrl && !e.shiftKey && (e.code === 'Space' || e.key === ' ')) return 'suggest'
  if (e.key === 'Insert') {
    if (ctrl && !e.shiftKey) return 'copy'
    if (!ctrl && e.shiftKey) return 'paste'
    return null
  }
  if (ctrl && e.shiftKey) {
    const k = e.key.toLowerCase()
    if (k === 'c') return 'copy'
    if (k === 'v') return 'paste'
  }
  return null
}

/** What has the keyboard: a dialog, a terminal view, or something else. */
export function keyFocus(doc: Document, modalOpen: boolean): KeyFocus {
  if (modalOpen) return 'modal'
  const el = doc.activeElement
  if (el instanceof Element && el.closest('[data-testid="terminal-view"]')) return 'terminal'
  return 'elsewhere'
}

// --- the registry the window listens with ---

export function createShortcutRegistry() {
  const list: Shortcut[] = []

  function register(s: Shortcut): () => void {
    list.push(s)
    return () => {
      const i = list.indexOf(s)
      if (i >= 0) list.splice(i, 1)
    }
  }

  /** Runs the first shortcut that takes the key; answers whether one did. */
  function handle(e: KeyLike, focus: KeyFocus = 'elsewhere'): boolean {
    for (const s of list) {
      if (!shortcutApplies(s, e, focus)) continue
      if (s.action(e as KeyboardEvent) === false) continue
      e.preventDefault?.()
      return true
    }
    return false
  }

  // Capture phase, so a focused widget (the terminal) cannot swallow the key
  // first. Widgets can skip keys with `event.defaultPrevented` set.
  function attach(target: Window = window, focusOf: () => KeyFocus = () => 'elsewhere'): () => void {
    const listener = (e: KeyboardEvent) => {
      handle(e, focusOf())
    }
    target.addEventListener('keydown', listener, true)
    return () => target.removeEventListener('keydown', listener, true)
  }

  return { register, handle, attach }
}

/** The window's registry. */
export const shortcuts = createShortcutRegistry()
