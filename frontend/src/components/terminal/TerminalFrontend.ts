// The one place that talks to xterm.js. Terminal views use this small
// surface (attach, write with a completion callback, fit/resize, dispose) so
// the emulator stays replaceable and its quirks stay here. Its stylesheet is
// imported once by style.css.

import { Terminal, type ITheme, type IDisposable } from '@xterm/xterm'
import { FitAddon } from '@xterm/addon-fit'
import { WebLinksAddon } from '@xterm/addon-web-links'
import { Unicode11Addon } from '@xterm/addon-unicode11'
import { SearchAddon, type ISearchOptions } from '@xterm/addon-search'
import { SerializeAddon } from '@xterm/addon-serialize'
import { CLAMPED_SEQUENCES, clampedCount } from './escapeClamp'

export const TERMINAL_FONT_FAMILY = 'JetBrains Mono, Consolas, Monaco, monospace'
export const SCROLLBACK_LINES = 10000
/** Matches highlighted at once; the count still covers every match. */
const SEARCH_HIGHLIGHT_LIMIT = 1000

export interface TerminalFrontendOptions {
  fontSize: number
  theme: ITheme
  /** Rows of scroll-back (SCROLLBACK_LINES when not given). */
  scrollback?: number
  /** A view that only shows output (the recording player): no cursor blink, no input. */
  readOnly?: boolean
}

/** What the search bar asks for. */
export interface SearchQuery {
  text: string
  caseSensitive: boolean
  regex: boolean
}

/** Where a search stands: the active match (from 1, 0 when none) of how many. */
export interface SearchResults {
  index: number
  count: number
}

export interface GridSize {
  cols: number
  rows: number
}

export class TerminalFrontend {
  private readonly term: Terminal
  private readonly fitAddon = new FitAddon()
  private readonly linksAddon = new WebLinksAddon()
  private readonly unicodeAddon = new Unicode11Addon()
  private readonly searchAddon = new SearchAddon({ highlightLimit: SEARCH_HIGHLIGHT_LIMIT })
  private readonly serializeAddon = new SerializeAddon()
  private theme: ITheme
  private container: HTMLElement | null = null
  private disposed = false
  private readonly escapeClamp: EscapeClampInstall

  constructor(opts: TerminalFrontendOptions) {
    this.theme = opts.theme
    this.term = new Terminal({
      cursorBlink: !opts.readOnly,
      disableStdin: !!opts.readOnly,
      fontSize: opts.fontSize,
      fontFamily: TERMINAL_FONT_FAMILY,
      theme: opts.theme,
      scrollback: opts.scrollback ?? SCROLLBACK_LINES,
      convertEol: true,
      // The unicode version API is "proposed" in xterm.js.
      allowProposedApi: true,
    })
    this.term.loadAddon(this.fitAddon)
    this.term.loadAddon(this.linksAddon)
    // Wide characters (CJK, emoji) as the shell's wcwidth sees them.
    this.term.loadAddon(this.unicodeAddon)
    this.term.unicode.activeVersion = '11'
    this.term.loadAddon(this.searchAddon)
    this.term.loadAddon(this.serializeAddon)
    this.escapeClamp = installEscapeClamp(this.term)
  }

  /** Opens the terminal inside `el` (once). */
  attach(el: HTMLElement): void {
    if (this.container) return
    this.container = el
    this.term.open(el)
  }

  get cols(): number {
    return this.term.cols
  }

  get rows(): number {
    return this.term.rows
  }

  get isDisposed(): boolean {
    return this.disposed
  }

  onData(cb: (data: string) => void): IDisposable {
    return this.term.onData(cb)
  }

  onResize(cb: (size: GridSize) => void): IDisposable {
    return this.term.onResize(cb)
  }

  /**
   * Handler that sees every key event first; returning false keeps xterm.js
   * from handling it (the browser's default action still happens).
   */
  setKeyHandler(handler: (ev: KeyboardEvent) => boolean): void {
    this.term.attachCustomKeyEventHandler(handler)
  }

  /** Writes output; `done` runs once xterm.js has parsed it. */
  write(data: string, done?: () => void): void {
    if (this.disposed) return
    this.term.write(data, done)
  }

  /** True when the container is laid out with a usable size. */
  isVisible(): boolean {
    const el = this.container
    return !!el && el.isConnected && el.offsetWidth > 0 && el.offsetHeight > 0
  }

  /** Fits the grid to the container; does nothing while it is hidden. */
  fit(): GridSize | null {
    if (this.disposed || !this.isVisible()) return null
    const dims = this.fitAddon.proposeDimensions()
    if (!dims || !Number.isFinite(dims.cols) || !Number.isFinite(dims.rows)) return null
    const cols = Math.max(2, dims.cols)
    const rows = Math.max(1, dims.rows)
    if (cols !== this.term.cols || rows !== this.term.rows) this.term.resize(cols, rows)
    return { cols, rows }
  }

  /**
   * Sets the grid to a given size (a hidden view replaying a session's output at the size
   * the output was drawn for); the next fit of a visible view takes over again.
   */
  resizeGrid(cols: number, rows: number): void {
    if (this.disposed || !Number.isInteger(cols) || !Number.isInteger(rows)) return
    if (cols < 2 || rows < 1 || cols > 4096 || rows > 4096) return
    if (cols !== this.term.cols || rows !== this.term.rows) this.term.resize(cols, rows)
  }

  /** Whether the view shows the newest lines. */
  isAtBottom(): boolean {
    const b = this.term.buffer.active
    return b.viewportY >= b.baseY
  }

  scrollToBottom(): void {
    if (!this.disposed) this.term.scrollToBottom()
  }

  setFontSize(px: number): void {
    if (this.disposed || this.term.options.fontSize === px) return
    this.term.options.fontSize = px
  }

  setTheme(theme: ITheme): void {
    if (this.disposed) return
    this.theme = theme
    this.term.options.theme = theme
  }

  // --- search in the scroll-back ---

  /**
   * Finds the next (or, backwards, the previous) match of `q` from the
   * current one, highlighting every match; answers whether there is one.
   * `incremental` keeps the current match while it still matches (a query
   * being typed). An invalid regular expression finds nothing.
   */
  find(q: SearchQuery, backwards = false, incremental = false): boolean {
    if (this.disposed) return false
    if (!q.text) {
      this.clearSearch()
      return false
    }
    const opts: ISearchOptions = {
      caseSensitive: q.caseSensitive,
      regex: q.regex,
      incremental: incremental && !backwards,
      decorations: this.searchDecorations(),
    }
    try {
      return backwards ? this.searchAddon.findPrevious(q.text, opts) : this.searchAddon.findNext(q.text, opts)
    } catch {
      return false
    }
  }

  /** Reports the match count whenever a search changes it. */
  onSearchResults(cb: (r: SearchResults) => void): IDisposable {
    return this.searchAddon.onDidChangeResults((e) =>
      cb({ index: e.resultIndex >= 0 ? e.resultIndex + 1 : 0, count: e.resultCount }),
    )
  }

  clearSearch(): void {
    if (!this.disposed) this.searchAddon.clearDecorations()
  }

  // Match colours come from the terminal palette (the add-on takes #RRGGBB only).
  private searchDecorations(): NonNullable<ISearchOptions['decorations']> {
    const hex = (c: string | undefined, fallback: string) => (c && /^#[0-9a-f]{6}$/i.test(c) ? c : fallback)
    const match = hex(this.theme.brightBlack, '#555555')
    const active = hex(this.theme.yellow, '#c0a000')
    return {
      matchBackground: match,
      matchOverviewRuler: match,
      activeMatchBackground: active,
      activeMatchColorOverviewRuler: active,
    }
  }

  /** The modes that change what a key or a paste sends (a broadcast writes each member in its own). */
  inputModes(): { applicationCursor: boolean; bracketedPaste: boolean } {
    if (this.disposed) return { applicationCursor: false, bracketedPaste: false }
    const m = this.term.modes
    return { applicationCursor: m.applicationCursorKeysMode, bracketedPaste: m.bracketedPasteMode }
  }

  hasSelection(): boolean {
    return this.term.hasSelection()
  }

  getSelection(): string {
    return this.term.getSelection()
  }

  selectAll(): void {
    this.term.selectAll()
  }

  /**
   * The screen, the last `scrollback` rows above it, the cursor and the modes, as output that
   * recreates them when written to a fresh terminal of the same size.
   */
  serialize(scrollback: number): string {
    if (this.disposed) return ''
    return this.serializeAddon.serialize({ scrollback })
  }

  /** Back to a fresh terminal: modes, screen and scroll-back. */
  reset(): void {
    if (!this.disposed) this.term.reset()
  }

  /** Clears the scroll-back and the screen of the widget. */
  clearScreen(): void {
    this.write('\x1b[3J\x1b[H\x1b[2J')
  }

  focus(): void {
    if (!this.disposed) this.term.focus()
  }

  /**
   * Text of the active buffer (scroll-back and screen), one line per row,
   * with soft-wrapped rows joined and trailing blanks removed.
   */
  readBuffer(): string {
    const b = this.term.buffer.active
    const lines: string[] = []
    for (let y = 0; y < b.length; y++) {
      const line = b.getLine(y)
      if (!line) continue
      const text = line.translateToString(true)
      if (line.isWrapped && lines.length > 0) lines[lines.length - 1] += text
      else lines.push(text)
    }
    while (lines.length > 0 && lines[lines.length - 1] === '') lines.pop()
    return lines.join('\n')
  }

  /**
   * The cursor's row up to the cursor: the prompt and what was typed after it.
   * Empty when the cursor is at the start of its row.
   */
  cursorLineText(): string {
    const b = this.term.buffer.active
    const line = b.getLine(b.baseY + b.cursorY)
    return line ? line.translateToString(false, 0, b.cursorX) : ''
  }

  /** A full-screen program (an editor, a pager) has the alternate screen. */
  isAlternateScreen(): boolean {
    return this.term.buffer.active.type === 'alternate'
  }

  /** The text of the screen's bottom row (where tmux keeps its status line). */
  bottomLine(): string {
    const b = this.term.buffer.active
    return b.getLine(b.baseY + this.term.rows - 1)?.translateToString(true) ?? ''
  }

  /**
   * Cursor row position in pixels relative to the container, for placing
   * pop-ups next to the prompt. Null while the cursor is scrolled away.
   */
  cursorBox(): { top: number; left: number; rowHeight: number } | null {
    const screen = this.term.element?.querySelector<HTMLElement>('.xterm-screen')
    if (!screen || !this.container) return null
    const b = this.term.buffer.active
    const row = b.baseY + b.cursorY - b.viewportY
    if (row < 0 || row >= this.term.rows) return null
    const rowHeight = screen.clientHeight / this.term.rows
    const colWidth = screen.clientWidth / this.term.cols
    const offset = screen.getBoundingClientRect()
    const base = this.container.getBoundingClientRect()
    return {
      top: offset.top - base.top + row * rowHeight,
      left: offset.left - base.left + b.cursorX * colWidth,
      rowHeight,
    }
  }

  /** How oversized counts of looping escape sequences are handled (see installEscapeClamp). */
  get escapeClampMode(): EscapeClampInstall['mode'] {
    return this.escapeClamp.mode
  }

  /** Add-ons go first, then the terminal. */
  dispose(): void {
    if (this.disposed) return
    this.disposed = true
    for (const d of this.escapeClamp.handlers) d.dispose()
    this.searchAddon.dispose()
    this.serializeAddon.dispose()
    this.unicodeAddon.dispose()
    this.linksAddon.dispose()
    this.fitAddon.dispose()
    this.term.dispose()
    this.container = null
  }
}

// The part of xterm.js's parameter object that its CSI handlers read. The
// parser hands one and the same object to every handler of a sequence.
interface CsiParams {
  params: Int32Array
  length: number
}

interface CoreParser {
  registerCsiHandler(id: { final: string }, cb: (params: CsiParams) => boolean | Promise<boolean>): IDisposable
}

export interface EscapeClampInstall {
  /**
   * "rewrite": oversized counts are cut and xterm.js's own handler runs with
   * the cut count. "drop": this xterm.js has no internal parser hook, so a
   * sequence with an oversized count is ignored instead.
   */
  mode: 'rewrite' | 'drop'
  handlers: IDisposable[]
}

/**
 * Cuts the counts of the sequences listed in escapeClamp.ts to the screen
 * size before xterm.js loops over them.
 *
 * xterm.js calls the handlers of a sequence from the newest to the oldest
 * until one returns true, its own implementation being the oldest. The public
 * `term.parser` API gives a handler a copy of the parameters, so from there a
 * handler can only swallow a sequence or let the default see the original
 * count; `term.write` from inside a handler would queue the replacement behind
 * the rest of the chunk being parsed. The core terminal behind the public one
 * (`_core`, present in xterm.js 6 as built) registers handlers on the same
 * parser without that copy: such a handler receives the parser's own parameter
 * object, which the default handler reads next. Writing the cut count into it
 * and returning false therefore runs xterm.js's implementation with the cut
 * count, with every side effect it has (attributes, wrapping, cursor). The
 * escapeClamp tests check this against a real terminal, so an xterm.js that
 * changes it fails there; should the hook be missing at run time, oversized
 * sequences are dropped through the public API rather than run.
 */
export function installEscapeClamp(term: Terminal): EscapeClampInstall {
  const size = () => ({ cols: term.cols, rows: term.rows })
  const core = (term as unknown as { _core?: Partial<CoreParser> })._core
  if (core && typeof core.registerCsiHandler === 'function') {
    const register = core.registerCsiHandler.bind(core)
    const handlers = CLAMPED_SEQUENCES.map((rule) =>
      register({ final: rule.final }, (params) => {
        if (params.length > 0) {
          const cut = clampedCount(rule, params.params[0], size())
          if (cut !== null) params.params[0] = cut
        }
        return false
      }),
    )
    return { mode: 'rewrite', handlers }
  }
  const handlers = CLAMPED_SEQUENCES.map((rule) =>
    term.parser.registerCsiHandler({ final: rule.final }, (params) => {
      const first = params[0]
      const count = typeof first === 'number' ? first : 0
      return clampedCount(rule, count, size()) !== null
    }),
  )
  return { mode: 'drop', handlers }
}
