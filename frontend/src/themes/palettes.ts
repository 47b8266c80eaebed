// Theme definitions. The views are written against the Catppuccin Mocha
// palette (the base); every other theme maps those base colours to its own.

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

export interface ThemeDef {
  id: ThemeId
  label: string
  kind: ThemeKind
  /** base colour (lower-case #rrggbb) -> this theme's colour; empty for the base theme */
  colors: Record<string, string>
  terminal: TerminalPalette
}

/** The 24 base colours the views use. */
export const BASE_COLORS = [
  '#1e1e2e', '#181825', '#11111b', // backgrounds
  '#313244', '#45475a', // surfaces
  '#cdd6f4', '#a6adc8', '#bac2de', '#f5e0dc', '#6c7086', // texts
  '#89b4fa', '#74c7ec', '#74a5f0', '#60a5fa', // accents
  '#a6e3a1', // green
  '#94e2d5', // teal
  '#f38ba8', '#eba0ac', '#eb9fb5', // reds
  '#f9e2af', // yellow
  '#fab387', '#ffd5a4', // oranges
  '#f5c2e7', // pink
  '#1e3a5f', // drop-target blue
] as const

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

// Builds a colour map from values listed in the order of BASE_COLORS.
function mapColors(values: string[]): Record<string, string> {
  if (values.length !== BASE_COLORS.length) throw new Error('theme colour map is incomplete')
  const out: Record<string, string> = {}
  BASE_COLORS.forEach((base, i) => {
    if (values[i].toLowerCase() !== base) out[base] = values[i].toLowerCase()
  })
  return out
}

export const THEMES: ThemeDef[] = [
  {
    id: 'mocha',
    label: 'Catppuccin Mocha',
    kind: 'dark',
    colors: {},
    terminal: palette('#1e1e2e', '#cdd6f4', '#f5e0dc', '#45475a',
      ['#45475a', '#f38ba8', '#a6e3a1', '#f9e2af', '#89b4fa', '#f5c2e7', '#94e2d5', '#bac2de'],
      ['#6c7086', '#f38ba8', '#a6e3a1', '#f9e2af', '#89b4fa', '#f5c2e7', '#94e2d5', '#a6adc8']),
  },
  {
    id: 'latte',
    label: 'Catppuccin Latte',
    kind: 'light',
    colors: mapColors([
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
    ]),
    terminal: palette('#eff1f5', '#4c4f69', '#dc8a78', '#acb0be',
      ['#5c5f77', '#d20f39', '#40a02b', '#df8e1d', '#1e66f5', '#ea76cb', '#179299', '#acb0be'],
      ['#6c6f85', '#d20f39', '#40a02b', '#df8e1d', '#1e66f5', '#ea76cb', '#179299', '#bcc0cc']),
  },
  {
    id: 'dracula',
    label: 'Dracula',
    kind: 'dark',
    colors: mapColors([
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
    ]),
    terminal: palette('#282a36', '#f8f8f2', '#f8f8f2', '#44475a',
      ['#21222c', '#ff5555', '#50fa7b', '#f1fa8c', '#bd93f9', '#ff79c6', '#8be9fd', '#f8f8f2'],
      ['#6272a4', '#ff6e6e', '#69ff94', '#ffffa5', '#d6acff', '#ff92df', '#a4ffff', '#ffffff']),
  },
  {
    id: 'nord',
    label: 'Nord',
    kind: 'dark',
    colors: mapColors([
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
    ]),
    terminal: palette('#2e3440', '#d8dee9', '#d8dee9', '#434c5e',
      ['#3b4252', '#bf616a', '#a3be8c', '#ebcb8b', '#81a1c1', '#b48ead', '#88c0d0', '#e5e9f0'],
      ['#4c566a', '#bf616a', '#a3be8c', '#ebcb8b', '#81a1c1', '#b48ead', '#8fbcbb', '#eceff4']),
  },
  {
    id: 'tokyo-night',
    label: 'Tokyo Night',
    kind: 'dark',
    colors: mapColors([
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
    ]),
    terminal: palette('#1a1b26', '#c0caf5', '#c0caf5', '#283457',
      ['#15161e', '#f7768e', '#9ece6a', '#e0af68', '#7aa2f7', '#bb9af7', '#7dcfff', '#a9b1d6'],
      ['#414868', '#f7768e', '#9ece6a', '#e0af68', '#7aa2f7', '#bb9af7', '#7dcfff', '#c0caf5']),
  },
  {
    id: 'one-dark',
    label: 'One Dark',
    kind: 'dark',
    colors: mapColors([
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

/** A theme's colour for a base colour (the base colour itself when not mapped). */
export function themeColor(theme: ThemeDef, base: string): string {
  return theme.colors[base.toLowerCase()] ?? base.toLowerCase()
}

/** The terminal palette of a theme (the base theme's for unknown ids). */
export function terminalPalette(id: string): TerminalPalette {
  return { ...(findTheme(id) ?? THEMES[0]).terminal }
}
