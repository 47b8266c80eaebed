// Applying a theme to the document: root attribute, colour scheme and one CSS
// variable per colour token (--theme-canvas, --theme-surface, ...). Utilities
// and the shared widgets of style.css read only those variables, so switching
// themes is setting them again: nothing else holds a colour.

import { DEFAULT_THEME, THEMES, THEME_TOKENS, findTheme, isThemeId, themeVariable, type ThemeDef, type ThemeId } from './palettes'

export const THEME_STORAGE_KEY = 'velmora-theme'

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
  for (const token of THEME_TOKENS) root.style.setProperty(themeVariable(token), theme.colors[token])
  return theme
}
