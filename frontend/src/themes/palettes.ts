// Theme definitions. Every colour the views use is a named token; each theme
// gives every token a value. applyTheme() publishes them as the CSS variables
// --theme-<token>, style.css maps those to Tailwind colours (bg-surface,
// text-muted, border-edge/60, ...), so components never name a colour value.

export type ThemeId = 'mocha' | 'latte' | 'dracula' | 'nord' | 'tokyo-night' | 'one-dark'
export type ThemeKind = 'dark' | 'light'

export interface TerminalPalette {
  background: string
  foreground: string
  cursor: string
  selectionBackground: string
  black: string
  red: string
  green: string
  yellow: string
  blue: string
  magenta: string
  cyan: string
  white: string
  brightBlack: string
  brightRed: string
  brightGreen: string
  brightYellow: string
  brightBlue: string
  brightMagenta: string
  brightCyan: string
  brightWhite: string
}

/** The colour tokens, in the order the themes list their values. */
export const THEME_TOKENS = [
  'canvas', 'panel', 'deep', // backgrounds: window, bars and panels, title/status bars and fields
  'surface', 'edge', // raised surfaces and their borders
  'fg', 'fg-dim', 'fg-soft', 'highlight', 'muted', // texts
  'accent', 'accent-hover', 'accent-strong', 'info', // accents
  'success',
  'teal',
  'danger', 'danger-hover', 'rose', // reds
  'warning',
  'orange', 'orange-soft',
  'pink',
  'drop', // drop-target background
  'scrim', // backdrop behind dialogs (used with an opacity)
] as const

export type ThemeToken = (typeof THEME_TOKENS)[number]

export interface ThemeDef {
  id: ThemeId
  label: string
  kind: ThemeKind
  /** token -> lower-case #rrggbb */
  colors: Record<ThemeToken, string>
  terminal: TerminalPalette
}

/** Name of the CSS variable that carries a token. */
export function themeVariable(token: ThemeToken): string {
  return `--theme-${token}`
}

function palette(
  bg: string, fg: string, cursor: string, selection: string,
  normal: string[], bright: string[],
): TerminalPalette {
  const [black, red, green, yellow, blue, magenta, cyan, white] = normal
  const [bBlack, bRed, bGreen, bYellow, bBlue, bMagenta, bCyan, bWhite] = bright
  return {
    background: bg, foreground: fg, cursor, selectionBackground: selection,
    black, red, green, yellow, blue, magenta, cyan, white,
    brightBlack: bBlack, brightRed: bRed, brightGreen: bGreen, brightYellow: bYellow,
    brightBlue: bBlue, brightMagenta: bMagenta, brightCyan: bCyan, brightWhite: bWhite,
  }
}

// A theme's colours from values listed in the order of THEME_TOKENS.
function themeColors(values: string[]): Record<ThemeToken, string> {
  if (values.length !== THEME_TOKENS.length) throw new Error('theme colour list is incomplete')
  const out = {} as Record<ThemeToken, string>
  THEME_TOKENS.forEach((token, i) => {
    out[token] = values[i].toLowerCase()
  })
  return out
}

export const THEMES: ThemeDef[] = [
  {
    id: 'mocha',
    label: 'Catppuccin Mocha',
    kind: 'dark',
    colors: themeColors([
      '#1e1e2e', '#181825', '#11111b',
      '#313244', '#45475a',
      '#cdd6f4', '#a6adc8', '#bac2de', '#f5e0dc', '#6c7086',
      '#89b4fa', '#74c7ec', '#74a5f0', '#60a5fa',
      '#a6e3a1',
      '#94e2d5',
      '#f38ba8', '#eba0ac', '#eb9fb5',
      '#f9e2af',
      '#fab387', '#ffd5a4',
      '#f5c2e7',
      '#1e3a5f',
      '#000000',
    ]),
    terminal: palette('#1e1e2e', '#cdd6f4', '#f5e0dc', '#45475a',
      ['#45475a', '#f38ba8', '#a6e3a1', '#f9e2af', '#89b4fa', '#f5c2e7', '#94e2d5', '#bac2de'],
      ['#6c7086', '#f38ba8', '#a6e3a1', '#f9e2af', '#89b4fa', '#f5c2e7', '#94e2d5', '#a6adc8']),
  },
  {
    id: 'latte',
    label: 'Catppuccin Latte',
    kind: 'light',
    colors: themeColors([
      '#eff1f5', '#e6e9ef', '#dce0e8',
      '#ccd0da', '#bcc0cc',
      '#4c4f69', '#6c6f85', '#5c5f77', '#dc8a78', '#8c8fa1',
      '#1e66f5', '#209fb5', '#2a6ef0', '#1e66f5',
      '#40a02b',
      '#179299',
      '#d20f39', '#e64553', '#dd7878',
      '#df8e1d',
      '#fe640b', '#e49a4e',
      '#ea76cb',
      '#bcd0f5',
      '#000000',
    ]),
    terminal: palette('#eff1f5', '#4c4f69', '#dc8a78', '#acb0be',
      ['#5c5f77', '#d20f39', '#40a02b', '#df8e1d', '#1e66f5', '#ea76cb', '#179299', '#acb0be'],
      ['#6c6f85', '#d20f39', '#40a02b', '#df8e1d', '#1e66f5', '#ea76cb', '#179299', '#bcc0cc']),
  },
  {
    id: 'dracula',
    label: 'Dracula',
    kind: 'dark',
    colors: themeColors([
      '#282a36', '#21222c', '#191a21',
      '#44475a', '#565a73',
      '#f8f8f2', '#c5c8d6', '#e2e2dc', '#f8f8f2', '#6272a4',
      '#bd93f9', '#8be9fd', '#a97cf0', '#bd93f9',
      '#50fa7b',
      '#8be9fd',
      '#ff5555', '#ff6e6e', '#ff79c6',
      '#f1fa8c',
      '#ffb86c', '#ffcc95',
      '#ff79c6',
      '#3b3f5c',
      '#000000',
    ]),
    terminal: palette('#282a36', '#f8f8f2', '#f8f8f2', '#44475a',
      ['#21222c', '#ff5555', '#50fa7b', '#f1fa8c', '#bd93f9', '#ff79c6', '#8be9fd', '#f8f8f2'],
      ['#6272a4', '#ff6e6e', '#69ff94', '#ffffa5', '#d6acff', '#ff92df', '#a4ffff', '#ffffff']),
  },
  {
    id: 'nord',
    label: 'Nord',
    kind: 'dark',
    colors: themeColors([
      '#2e3440', '#292e39', '#242933',
      '#3b4252', '#4c566a',
      '#eceff4', '#d8dee9', '#e5e9f0', '#d8dee9', '#7b88a1',
      '#88c0d0', '#8fbcbb', '#81a1c1', '#5e81ac',
      '#a3be8c',
      '#8fbcbb',
      '#bf616a', '#c97880', '#b48ead',
      '#ebcb8b',
      '#d08770', '#e3a98c',
      '#b48ead',
      '#3b4f6b',
      '#000000',
    ]),
    terminal: palette('#2e3440', '#d8dee9', '#d8dee9', '#434c5e',
      ['#3b4252', '#bf616a', '#a3be8c', '#ebcb8b', '#81a1c1', '#b48ead', '#88c0d0', '#e5e9f0'],
      ['#4c566a', '#bf616a', '#a3be8c', '#ebcb8b', '#81a1c1', '#b48ead', '#8fbcbb', '#eceff4']),
  },
  {
    id: 'tokyo-night',
    label: 'Tokyo Night',
    kind: 'dark',
    colors: themeColors([
      '#1a1b26', '#16161e', '#101014',
      '#292e42', '#414868',
      '#c0caf5', '#a9b1d6', '#b4bde6', '#c0caf5', '#565f89',
      '#7aa2f7', '#7dcfff', '#6d91de', '#2ac3de',
      '#9ece6a',
      '#73daca',
      '#f7768e', '#db4b4b', '#bb9af7',
      '#e0af68',
      '#ff9e64', '#ffc777',
      '#bb9af7',
      '#283457',
      '#000000',
    ]),
    terminal: palette('#1a1b26', '#c0caf5', '#c0caf5', '#283457',
      ['#15161e', '#f7768e', '#9ece6a', '#e0af68', '#7aa2f7', '#bb9af7', '#7dcfff', '#a9b1d6'],
      ['#414868', '#f7768e', '#9ece6a', '#e0af68', '#7aa2f7', '#bb9af7', '#7dcfff', '#c0caf5']),
  },
  {
    id: 'one-dark',
    label: 'One Dark',
    kind: 'dark',
    colors: themeColors([
      '#282c34', '#21252b', '#1b1d23',
      '#3e4451', '#4b5263',
      '#dcdfe4', '#abb2bf', '#c8ccd4', '#528bff', '#5c6370',
      '#61afef', '#56b6c2', '#528bff', '#61afef',
      '#98c379',
      '#56b6c2',
      '#e06c75', '#be5046', '#c678dd',
      '#e5c07b',
      '#d19a66', '#e8b58a',
      '#c678dd',
      '#2c3e5a',
      '#000000',
    ]),
    terminal: palette('#282c34', '#abb2bf', '#528bff', '#3e4451',
      ['#3f4451', '#e06c75', '#98c379', '#e5c07b', '#61afef', '#c678dd', '#56b6c2', '#abb2bf'],
      ['#5c6370', '#e06c75', '#98c379', '#e5c07b', '#61afef', '#c678dd', '#56b6c2', '#ffffff']),
  },
]

export const DEFAULT_THEME: ThemeId = 'mocha'

export function findTheme(id: string | null | undefined): ThemeDef | undefined {
  return THEMES.find((t) => t.id === id)
}

export function isThemeId(id: unknown): id is ThemeId {
  return typeof id === 'string' && THEMES.some((t) => t.id === id)
}

/** The colours shown on a theme's card in the settings (window, surface, accent, text). */
export function themeSwatch(theme: ThemeDef): string[] {
  const c = theme.colors
  return [c.canvas, c.surface, c.accent, c.fg]
}

/** The terminal palette of a theme (the base theme's for unknown ids). */
export function terminalPalette(id: string): TerminalPalette {
  return { ...(findTheme(id) ?? THEMES[0]).terminal }
}
