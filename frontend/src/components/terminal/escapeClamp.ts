// Control sequences whose count xterm.js 6 turns into a loop. A shell that
// prints `x\e[2147483647b` (repeat the last character) or `\e[10000000S`
// (scroll up) would keep the page's main thread busy for minutes, because the
// emulator repeats one step per unit of the count. Past the size of the screen
// more steps change nothing (or, for a repeat, nothing a program asks for), so
// the count is cut to the screen's width or height before xterm.js runs its
// own implementation.
//
// Which sequences: read from xterm.js 6's InputHandler. These loop over the
// count with no bound of their own:
//   CSI Ps b  REP  prints the preceding character Ps times
//   CSI Ps S  SU   and CSI Ps T  SD   scroll the region one line per step
//   CSI Ps L  IL   and CSI Ps M  DL   insert / delete one line per step
//   CSI Ps I  CHT  and CSI Ps Z  CBT  move to the next / previous tab stop per step
// Already bounded there (they stop at the line or the screen, whatever the
// count): CSI @ ICH, CSI P DCH, CSI X ECH, CSI A/B/C/D/E/F/a/e cursor moves,
// CSI SP @ / SP A (scroll left/right), CSI ' } / ' ~ (insert/delete columns).
// xterm.js has no handler for CSI ^, so it ignores it.
//
// Why the bounds are safe: scrolling, inserting or deleting as many lines as
// the screen has rows already blanks the whole scroll region, so any larger
// count gives the same screen; there are at most as many tab stops as columns.
// A repeat is cut to one row's width: programs (curses) repeat a character
// within one row, and anything longer only refills rows already filled.

export type ClampBound = 'cols' | 'rows'

export interface ClampRule {
  /** final character of the CSI sequence (no prefix, no intermediates) */
  final: string
  /** mnemonic, for messages and tests */
  name: string
  /** what the count is cut to */
  bound: ClampBound
}

export const CLAMPED_SEQUENCES: readonly ClampRule[] = [
  { final: 'b', name: 'REP', bound: 'cols' },
  { final: 'S', name: 'SU', bound: 'rows' },
  { final: 'T', name: 'SD', bound: 'rows' },
  { final: 'L', name: 'IL', bound: 'rows' },
  { final: 'M', name: 'DL', bound: 'rows' },
  { final: 'I', name: 'CHT', bound: 'cols' },
  { final: 'Z', name: 'CBT', bound: 'cols' },
]

export interface ScreenSize {
  cols: number
  rows: number
}

/**
 * The count to run a sequence with instead of `count`, or null when `count`
 * is within the bound (0 is the default count, 1, and stays as it is).
 */
export function clampedCount(rule: ClampRule, count: number, size: ScreenSize): number | null {
  const limit = Math.max(1, Math.floor(size[rule.bound]))
  return count > limit ? limit : null
}
