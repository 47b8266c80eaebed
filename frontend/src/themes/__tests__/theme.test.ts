import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import {
  THEMES,
  THEME_STORAGE_KEY,
  THEME_TOKENS,
  applyTheme,
  loadStoredTheme,
  terminalPalette,
  themeSwatch,
  themeVariable,
} from '..'
import { useAppStore } from '@/stores/app'

const root = () => document.documentElement

beforeEach(() => {
  localStorage.clear()
})

describe('theme definitions', () => {
  it('every theme gives every token a colour and has a full terminal palette', () => {
    const ids = new Set<string>()
    for (const t of THEMES) {
      ids.add(t.id)
      expect(Object.keys(t.colors).sort()).toEqual([...THEME_TOKENS].sort())
      for (const v of Object.values(t.colors)) expect(v).toMatch(/^#[0-9a-f]{6}$/)
      expect(Object.keys(t.terminal)).toHaveLength(20)
      for (const v of Object.values(t.terminal)) expect(v).toMatch(/^#[0-9a-f]{6}$/)
      // The terminal sits on the window background without a seam.
      expect(t.terminal.background).toBe(t.colors.canvas)
    }
    expect(ids.size).toBe(6)
    expect(terminalPalette('nope')).toEqual(terminalPalette('mocha'))
    expect(terminalPalette('mocha').selectionBackground).toBe('#45475a')
  })

  it('the settings swatch shows the theme’s own colours', () => {
    const nord = THEMES.find((x) => x.id === 'nord')!
    expect(themeSwatch(nord)).toEqual(['#2e3440', '#3b4252', '#88c0d0', '#eceff4'])
  })
})

describe('applyTheme', () => {
  it.each(THEMES.map((t) => [t.id, t] as const))('%s sets its attribute, colour scheme and every variable', (id, theme) => {
    // Start from each other theme so nothing of a previous one can survive.
    for (const other of THEMES) {
      if (other.id === id) continue
      applyTheme(other.id)
      applyTheme(id)
      expect(root().getAttribute('data-theme')).toBe(id)
      expect(root().style.colorScheme).toBe(theme.kind)
      for (const token of THEME_TOKENS) {
        expect(root().style.getPropertyValue(themeVariable(token))).toBe(theme.colors[token])
      }
    }
  })

  it('an unknown id applies the base theme', () => {
    applyTheme('latte')
    expect(applyTheme('solarized').id).toBe('mocha')
    expect(root().getAttribute('data-theme')).toBe('mocha')
    expect(root().style.getPropertyValue('--theme-canvas')).toBe('#1e1e2e')
  })
})

describe('stored theme', () => {
  it.each([
    [null, 'mocha'],
    ['', 'mocha'],
    ['solarized', 'mocha'],
    ['MOCHA', 'mocha'],
    ['tokyo-night', 'tokyo-night'],
    ['one-dark', 'one-dark'],
  ])('stored %s starts %s', (stored, want) => {
    if (stored !== null) localStorage.setItem(THEME_STORAGE_KEY, stored)
    expect(loadStoredTheme()).toBe(want)
    setActivePinia(createPinia())
    expect(useAppStore().theme).toBe(want)
  })

  it('setTheme accepts only known ids, stores and applies them', () => {
    setActivePinia(createPinia())
    const app = useAppStore()
    app.setTheme('nord')
    expect(app.theme).toBe('nord')
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('nord')
    expect(root().getAttribute('data-theme')).toBe('nord')
    expect(root().style.getPropertyValue('--theme-panel')).toBe('#292e39')
    app.setTheme('no-such-theme')
    expect(app.theme).toBe('nord')
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('nord')
  })
})
