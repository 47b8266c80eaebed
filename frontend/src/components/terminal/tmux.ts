// Going back into tmux after a dropped SSH connection. When the connection
// drops, the pane's screen tells whether tmux held it: a full-screen program
// was running, and tmux's status line ("[name] 0:bash* …") names the session
// unless the user changed it. After the pane reconnects, the host's tmux
// sessions are listed (over the connection, not typed into the shell) and the
// one the pane was in is offered back; the attach command is typed only after
// the user said yes.

import type { TmuxSession } from '@/api/connection'
export type { TmuxSession }

/** What the screen said when the connection dropped. */
export interface TmuxHint {
  /** The session the status line named; "" when it names none (a custom status line). */
  name: string
}

// tmux's default status-left: the session name in brackets, then the window list.
const STATUS_LINE = /^\[([^\]]{1,256})\] \d+:/

/** The hint for a pane whose connection dropped; null when no full-screen program held it. */
export function tmuxHint(alternateScreen: boolean, bottomLine: string): TmuxHint | null {
  if (!alternateScreen) return null
  const m = STATUS_LINE.exec(bottomLine)
  return { name: m ? m[1] : '' }
}

/**
 * The session to offer: the named one while no client shows it; without a name, the detached
 * session active last. Null when there is none to go back to (the named one is gone or shown
 * elsewhere, or every session has a client).
 */
export function chooseTmuxSession(hint: TmuxHint, sessions: readonly TmuxSession[]): TmuxSession | null {
  const detached = sessions.filter((s) => !s.attached)
  if (hint.name) return detached.find((s) => s.name === hint.name) ?? null
  let best: TmuxSession | null = null
  for (const s of detached) if (!best || s.activity > best.activity) best = s
  return best
}

/**
 * The line that attaches the session in the pane's new shell: the name quoted for the shell,
 * and "=" so tmux takes it as the exact name, not a prefix or a pattern.
 */
export function tmuxAttachCommand(name: string): string {
  return `tmux attach-session -t '=${name.replace(/'/g, `'\\''`)}'`
}
