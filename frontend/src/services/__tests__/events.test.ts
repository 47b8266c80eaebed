/// <reference types="node" />
// The UI's event list (services/events.ts) mirrors the backend's
// (src/bridge/events.h): the same constants with the same names and prefixes.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { Events } from '../events'

// frontend/src/<dir>/__tests__ -> the repository root
const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..')

function backendEvents(): Record<string, string> {
  const text = readFileSync(join(repo, 'src/bridge/events.h'), 'utf8')
  const out: Record<string, string> = {}
  for (const m of text.matchAll(/constexpr\s+(?:const\s+)?char\s*(?:const\s*)?\*\s*k(\w+)\s*=\s*"([^"]*)"/g)) {
    out[m[1]] = m[2]
  }
  return out
}

function sources(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name)
    if (statSync(p).isDirectory()) {
      if (name !== '__tests__') sources(p, out)
    } else if (/\.(ts|vue)$/.test(name)) {
      out.push(p)
    }
  }
  return out
}

describe('event names', () => {
  it('are the backend list, constant for constant', () => {
    const backend = backendEvents()
    expect(Object.keys(backend).length).toBeGreaterThan(10)
    expect({ ...Events }).toEqual(backend)
  })

  it('are subscribed to through the list only', () => {
    const uiSrc = join(repo, 'frontend/src')
    const literal = /\b(?:on|off)\s*(?:<[^()]*?>)?\s*\(\s*['"`]/g
    const offenders = sources(uiSrc)
      .filter((f) => literal.test(readFileSync(f, 'utf8')))
      .map((f) => f.slice(uiSrc.length + 1))
    expect(offenders).toEqual([])
  })
})
