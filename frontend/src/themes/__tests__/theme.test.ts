import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import {
  BASE_COLORS,
  OVERRIDE_STYLE_ID,
  THEMES,
  THEME_STORAGE_KEY,
  THEME_VARIABLES,
  applyTheme,
  buildOverrides,
  loadStoredTheme,
  terminalPalette,
} from '..'
import { useAppStore } from '@/stores/app'

const root = () => document.documentElement
const overrides = () => document.getElementById(OVERRIDE_STYLE_ID)

beforeEach(() => {
  localStorage.clear()
  overrides()?.remove()
})

describe('theme definitions', () => {
  it('every theme other than the base maps all 24 base colours and has a full terminal palette', () => {
    expect(BASE_COLORS).toHaveLength(24)
    for (const t of THEMES) {
      const keys = Object.keys(t.terminal)
      expect(keys).toHaveLength(20)
      for (const v of Object.values(t.terminal)) expect(v).toMatch(/^#[0-9a-f]{6}$/)
      if (t.id === 'mocha') expect(t.colors).toEqual({})
      else expect(Object.keys(t.colors).length).toBeGreaterThanOrEqual(20)
    }
    expect(terminalPalette('nope')).toEqual(terminalPalette('mocha'))
    expect(terminalPalette('mocha').selectionBackground).toBe('#45475a')
  })
})

describe('applyTheme', () => {
  it('sets data-theme, colour scheme, background, variables and the override element', () => {
    applyTheme('latte')
    expect(root().getAttribute('data-theme')).toBe('latte')
    expect(root().style.colorScheme).toBe('light')
    expect(root().style.getPropertyValue('--ctp-bg')).toBe('#eff1f5')
    expect(root().style.getPropertyValue('--ctp-text')).toBe('#4c4f69')
    const el = overrides()!
    expect(el.tagName).toBe('STYLE')
    expect(el.parentElement).toBe(document.head)
    expect(el.textContent).toContain('.bg-\\[\\#1e1e2e\\]')
    expect(el.textContent).toContain('.hover\\:bg-\\[\\#313244\\]:hover')
    expect(el.textContent).toContain('.bg-\\[\\#89b4fa\\]\\/30')
    expect(el.textContent).toContain('.xterm .xterm-selection div{background-color:#1e66f54d}')

    applyTheme('mocha')
    expect(document.querySelectorAll(`#${OVERRIDE_STYLE_ID}`)).toHaveLength(1)
    expect(overrides()!.textContent).toBe('')
    expect(root().getAttribute('data-theme')).toBe('mocha')
    expect(root().style.colorScheme).toBe('dark')
    for (const [name, base] of THEME_VARIABLES) expect(root().style.getPropertyValue(name)).toBe(base)
  })

  it('unmapped base colours keep their value in the variables', () => {
    const t = THEMES.find((x) => x.id === 'dracula')!
    applyTheme('dracula')
    for (const [name, base] of THEME_VARIABLES) {
      expect(root().style.getPropertyValue(name)).toBe(t.colors[base] ?? base)
    }
  })

  it('overrides cover plain, state and transparent variants', () => {
    const css = buildOverrides(THEMES.find((x) => x.id === 'nord')!)
    for (const sel of [
      '.text-\\[\\#cdd6f4\\]',
      '.focus\\:border-\\[\\#89b4fa\\]:focus',
      '.disabled\\:text-\\[\\#6c7086\\]:disabled',
      '.active\\:bg-\\[\\#45475a\\]:active',
      '.border-\\[\\#45475a\\]\\/50',
      '.hover\\:bg-\\[\\#313244\\]\\/90:hover',
      '.border-b-\\[\\#313244\\]',
    ]) {
      expect(css).toContain(sel)
    }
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
    app.setTheme('no-such-theme')
    expect(app.theme).toBe('nord')
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('nord')
  })
})
