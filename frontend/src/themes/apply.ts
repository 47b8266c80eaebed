// Applying a theme to the document: root attribute, colour scheme, the
// --ctp-* variables and one generated style element that re-colours every
// utility class written with a base colour (bg-[#313244], hover:text-[#cdd6f4],
// border-[#45475a]/50, ...). The element is not inside a cascade layer, so it
// wins over Tailwind's layered utilities without !important.

import { DEFAULT_THEME, THEMES, findTheme, isThemeId, themeColor, type ThemeDef, type ThemeId } from './palettes'

export const THEME_STORAGE_KEY = 'velmora-theme'
export const OVERRIDE_STYLE_ID = 'velmora-theme-overrides'

/** CSS variable -> base colour. */
export const THEME_VARIABLES: ReadonlyArray<readonly [string, string]> = [
  ['--ctp-bg', '#1e1e2e'],
  ['--ctp-bg-overlay', '#181825'],
  ['--ctp-surface', '#313244'],
  ['--ctp-text', '#cdd6f4'],
  ['--ctp-text-dim', '#a6adc8'],
  ['--ctp-text-muted', '#6c7086'],
  ['--ctp-accent', '#89b4fa'],
  ['--ctp-accent-hover', '#74c7ec'],
  ['--ctp-success', '#a6e3a1'],
  ['--ctp-warning', '#f9e2af'],
  ['--ctp-error', '#f38ba8'],
  ['--ctp-border', '#45475a'],
]

const STATES = ['hover', 'focus', 'disabled', 'active'] as const
const STATEFUL_PROPS: Array<[string, string]> = [
  ['bg', 'background-color'],
  ['text', 'color'],
  ['border', 'border-color'],
]
const SIDE_PROPS: Array<[string, string]> = [
  ['border-t', 'border-top-color'],
  ['border-b', 'border-bottom-color'],
  ['border-l', 'border-left-color'],
  ['border-r', 'border-right-color'],
]
const OPACITIES = [10, 20, 30, 40, 50, 60, 70, 80, 90]

/** Escapes a class name for use in a selector. */
export function escapeClass(name: string): string {
  return name.replace(/[^a-zA-Z0-9_-]/g, (c) => '\\' + c)
}

function withAlpha(hex: string, percent: number): string {
  const a = Math.round((percent / 100) * 255)
  return hex + a.toString(16).padStart(2, '0')
}

/** The override style sheet of a theme; empty for the base theme. */
export function buildOverrides(theme: ThemeDef): string {
  const entries = Object.entries(theme.colors)
  if (entries.length === 0) return ''
  const rules: string[] = []
  for (const [base, color] of entries) {
    for (const op of [0, ...OPACITIES]) {
      const value = op ? withAlpha(color, op) : color
      const suffix = op ? `/${op}` : ''
      for (const [prefix, prop] of STATEFUL_PROPS) {
        const cls = `${prefix}-[${base}]${suffix}`
        const selectors = ['.' + escapeClass(cls)]
        for (const st of STATES) selectors.push('.' + escapeClass(`${st}:${cls}`) + ':' + st)
        rules.push(`${selectors.join(',')}{${prop}:${value}}`)
      }
      const sides = SIDE_PROPS.map(([prefix, prop]) => `.${escapeClass(`${prefix}-[${base}]${suffix}`)}{${prop}:${value}}`)
      rules.push(...sides)
    }
  }
  const c = (base: string) => themeColor(theme, base)
  // Shared widgets styled outside the utility classes.
  rules.push(
    `.tool-btn{color:${c('#a6adc8')}}`,
    `.tool-btn:hover{background-color:${c('#313244')};color:${c('#cdd6f4')}}`,
    `.v-input{background-color:${c('#11111b')};border-color:${c('#45475a')};color:${c('#cdd6f4')}}`,
    `.v-input:focus{border-color:${c('#89b4fa')}}`,
    `.v-input::placeholder{color:${c('#6c7086')}}`,
    `.xterm .xterm-selection div{background-color:${withAlpha(c('#89b4fa'), 30)}}`,
    `.xterm a,.xterm .xterm-link{color:${c('#89b4fa')}}`,
    `.xterm .xterm-viewport::-webkit-scrollbar-thumb{background-color:${c('#45475a')}}`,
    `.xterm .xterm-viewport::-webkit-scrollbar-track{background-color:transparent}`,
  )
  return rules.join('\n')
}

/** The stored theme id when it names a known theme, else the base theme. */
export function loadStoredTheme(): ThemeId {
  try {
    const v = globalThis.localStorage?.getItem(THEME_STORAGE_KEY)
    return isThemeId(v) ? v : DEFAULT_THEME
  } catch {
    return DEFAULT_THEME
  }
}

export function storeTheme(id: ThemeId) {
  try {
    globalThis.localStorage?.setItem(THEME_STORAGE_KEY, id)
  } catch {
    // storage may be unavailable; the theme still applies for this run
  }
}

/** Applies a theme (unknown ids apply the base theme) and returns it. */
export function applyTheme(id: string, doc: Document = document): ThemeDef {
  const theme = findTheme(id) ?? THEMES[0]
  const root = doc.documentElement
  root.setAttribute('data-theme', theme.id)
  root.style.colorScheme = theme.kind
  const bg = themeColor(theme, '#1e1e2e')
  root.style.backgroundColor = bg
  if (doc.body) doc.body.style.backgroundColor = bg
  for (const [name, base] of THEME_VARIABLES) root.style.setProperty(name, themeColor(theme, base))

  let el = doc.getElementById(OVERRIDE_STYLE_ID) as HTMLStyleElement | null
  if (!el) {
    el = doc.createElement('style')
    el.id = OVERRIDE_STYLE_ID
  }
  // Keep it last in <head> so it also follows style sheets added later.
  doc.head.appendChild(el)
  el.textContent = buildOverrides(theme)
  return theme
}
