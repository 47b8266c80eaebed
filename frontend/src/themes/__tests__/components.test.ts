/// <reference types="node" />
// Components take every colour from the theme: no colour literal in their
// sources, no utility that compiles to a fixed colour, and every theme variable
// they end up reading is set by every theme. The utilities are compiled with
// the project's own Tailwind and @theme block, the way the build sees them.

import { beforeAll, describe, expect, it } from 'vitest'
import { readFileSync, readdirSync } from 'node:fs'
import { dirname, join, relative } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createRequire } from 'node:module'
import { compile } from 'tailwindcss'
import { THEMES, THEME_TOKENS, applyTheme, themeVariable } from '..'

const SRC = join(dirname(fileURLToPath(import.meta.url)), '..', '..')
const STYLE_CSS = readFileSync(join(SRC, 'style.css'), 'utf8')

function vueFiles(dir: string): string[] {
  const out: string[] = []
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name)
    if (e.isDirectory()) out.push(...vueFiles(p))
    else if (e.name.endsWith('.vue')) out.push(p)
  }
  return out
}

const SOURCES = vueFiles(SRC).map((p) => ({ file: relative(SRC, p), text: readFileSync(p, 'utf8') }))

// A colour written as a value: #rgb, #rgba, #rrggbb, #rrggbbaa (not an HTML
// entity), or a colour function.
const HEX = /(?<![&\w])#(?:[0-9a-fA-F]{8}|[0-9a-fA-F]{6}|[0-9a-fA-F]{3,4})(?![\w-])/g
const COLOR_FN = /\b(?:rgba?|hsla?|hwb|lab|lch|oklab|oklch|color-mix|color)\(/g

// Words of a source that could be class names, with whether an "=" follows
// (then it is an attribute such as stroke-width="2").
function words(text: string): Array<{ word: string; attribute: boolean }> {
  const out: Array<{ word: string; attribute: boolean }> = []
  for (const m of text.matchAll(/[^\s"'`{}(),;<>=!?&|+]+/g)) {
    const next = text.slice(m.index! + m[0].length).trimStart()[0]
    out.push({ word: m[0], attribute: next === '=' })
  }
  return out
}

// Utilities whose value is a colour; a word of this shape must compile,
// otherwise it names a colour the theme does not have (a stock Tailwind
// colour or a misspelt token) and silently draws nothing.
const COLOR_UTILITY =
  /^(?:[a-z0-9-]+:)*(?:bg|text|border|border-[trblxyse]|outline|fill|stroke|ring|ring-offset|divide|decoration|caret|placeholder|accent|from|via|to)-[a-z][a-z0-9-]*(?:\/\d+)?$/

const TAILWIND_DIR = dirname(createRequire(import.meta.url).resolve('tailwindcss/package.json'))
const THEME_BLOCK = STYLE_CSS.match(/@theme inline \{[\s\S]*?\n\}/)?.[0] ?? ''

// Variables of Tailwind's own theme (spacing, font sizes, radii, ...). Its
// colours are switched off by the @theme block, so none of these is a colour.
const TAILWIND_VARIABLES = new Set(
  [...readFileSync(join(TAILWIND_DIR, 'theme.css'), 'utf8').matchAll(/^\s*(--[\w-]+):/gm)].map((m) => m[1]).filter((v) => !v.startsWith('--color-')),
)

/** The utilities layer that Tailwind generates for some class names. */
async function utilities(classes: string[]): Promise<string> {
  // A compiler remembers every class it has seen, so each source gets its own.
  const css = `@import "tailwindcss/theme.css" layer(theme);\n@import "tailwindcss/utilities.css" layer(utilities);\n${THEME_BLOCK}\n`
  const compiler = await compile(css, {
    base: SRC,
    loadStylesheet: async (id: string) => {
      const path = join(TAILWIND_DIR, id.replace(/^tailwindcss\//, ''))
      return { path, base: dirname(path), content: readFileSync(path, 'utf8') }
    },
  })
  const out = compiler.build(classes)
  const start = out.indexOf('@layer utilities')
  if (start < 0) return ''
  const end = out.indexOf('\n@property', start)
  return out.slice(start, end < 0 ? undefined : end)
}

const escapeClass = (c: string) => c.replace(/[^a-zA-Z0-9_-]/g, (ch) => '\\' + ch)

interface Analysis {
  /** colour-shaped classes that generate nothing */
  unknown: string[]
  /** colour values written into the generated utilities */
  literals: string[]
  /** variables read by the component (its utilities and its own text) */
  variables: string[]
}

const analyses = new Map<string, Analysis>()

beforeAll(async () => {
  for (const s of SOURCES) {
    const candidates = [...new Set(words(s.text).filter((w) => !w.attribute).map((w) => w.word))]
    const css = await utilities(candidates)
    const unknown = candidates.filter((c) => COLOR_UTILITY.test(c) && !css.includes('.' + escapeClass(c)))
    // Tailwind's shadows are black at a low alpha in every theme; that geometry is allowed.
    const plain = css.replace(/var\(--tw-shadow-color, rgb\(0 0 0 \/ 0\.\d+\)\)/g, '')
    const literals = [...(plain.match(HEX) ?? []), ...(plain.match(COLOR_FN) ?? []).filter((f) => f !== 'color-mix(')]
    const variables = [...new Set([...(css + s.text).matchAll(/var\((--[\w-]+)/g)].map((m) => m[1]))].filter(
      (v) => !v.startsWith('--tw-') && !TAILWIND_VARIABLES.has(v),
    )
    analyses.set(s.file, { unknown, literals, variables })
  }
}, 60_000)

describe('component sources', () => {
  it('found the components', () => {
    expect(SOURCES.length).toBeGreaterThan(20)
  })

  it.each(SOURCES.map((s) => [s.file, s.text] as const))('%s holds no colour literal', (_file, text) => {
    expect(text.match(HEX) ?? []).toEqual([])
    expect(text.match(COLOR_FN) ?? []).toEqual([])
  })

  it.each(SOURCES.map((s) => [s.file] as const))('%s uses only colours of the theme', (file) => {
    const a = analyses.get(file)!
    expect(a.unknown, 'classes naming no theme colour').toEqual([])
    expect(a.literals, 'fixed colours in the generated utilities').toEqual([])
  })
})

describe('theme variables used by components', () => {
  const used = () => {
    const all = new Set<string>()
    for (const a of analyses.values()) for (const v of a.variables) all.add(v)
    for (const m of STYLE_CSS.replace(THEME_BLOCK, '').matchAll(/var\((--[\w-]+)/g)) all.add(m[1])
    return [...all]
  }

  it('are all theme variables', () => {
    const known = new Set<string>(THEME_TOKENS.map(themeVariable))
    expect(used().filter((v) => !known.has(v))).toEqual([])
    expect(used().length).toBeGreaterThan(10)
  })

  it.each(THEMES.map((t) => [t.id, t] as const))('%s defines every one with its own colour', (id, theme) => {
    applyTheme(id)
    const style = document.documentElement.style
    for (const v of used()) {
      const token = THEME_TOKENS.find((t) => themeVariable(t) === v)
      expect(token, v).toBeDefined()
      expect(style.getPropertyValue(v), v).toBe(theme.colors[token!])
    }
  })
})

describe('style.css', () => {
  it('maps every token, and only tokens, to a Tailwind colour', () => {
    const block = STYLE_CSS.match(/@theme inline \{([\s\S]*?)\n\}/)![1]
    const mapped = [...block.matchAll(/--color-([\w-]+):\s*var\(--theme-([\w-]+)\)/g)]
    for (const [, name, token] of mapped) expect(name).toBe(token)
    expect(mapped.map((m) => m[1]).sort()).toEqual([...THEME_TOKENS].sort())
    expect(block).toContain('--color-*: initial')
  })

  it('first-paint defaults are the base theme and the only colours written in it', () => {
    const defaults = STYLE_CSS.match(/:root \{([\s\S]*?)\n\}/)![1]
    const values = Object.fromEntries([...defaults.matchAll(/(--theme-[\w-]+):\s*(#[0-9a-f]{6});/g)].map((m) => [m[1], m[2]]))
    const mocha = THEMES.find((t) => t.id === 'mocha')!
    expect(values).toEqual(Object.fromEntries(THEME_TOKENS.map((t) => [themeVariable(t), mocha.colors[t]])))
    const rest = STYLE_CSS.replace(defaults, '')
    expect(rest.match(HEX) ?? []).toEqual([])
  })
})
