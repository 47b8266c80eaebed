/// <reference types="node" />
// The UI calls only methods the backend registers: every "Service.Method" of
// src/api/*.ts must appear in an Add("…") / AddRaw("…") registration of the
// C++ bindings or app, and no other UI code names a method itself.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'

// frontend/src/<dir>/__tests__ -> the repository root
const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..')
const uiSrc = join(repo, 'frontend/src')
const apiDir = join(uiSrc, 'api')

function filesIn(dir: string, ext: RegExp): string[] {
  return readdirSync(dir)
    .filter((f) => ext.test(f))
    .map((f) => join(dir, f))
}

function walk(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name)
    if (statSync(p).isDirectory()) {
      if (name !== '__tests__' && p !== apiDir) walk(p, out)
    } else if (/\.(ts|vue)$/.test(name)) {
      out.push(p)
    }
  }
  return out
}

function matches(files: string[], re: RegExp, group: number): Set<string> {
  const names = new Set<string>()
  for (const f of files) {
    for (const m of readFileSync(f, 'utf8').matchAll(re)) names.add(m[group])
  }
  return names
}

const registered = matches(
  [
    ...filesIn(join(repo, 'src/bindings'), /\.cpp$/),
    ...filesIn(join(repo, 'src/app'), /\.cpp$/),
    // the bridge binds its own protocol methods (Bridge.Cancel)
    ...filesIn(join(repo, 'src/bridge'), /\.cpp$/),
  ],
  /\bAdd(?:Raw)?\s*\(\s*"([A-Za-z_]\w*\.[A-Za-z_]\w*)"/g,
  1,
)
// call('S.M', …) and callWith(options, 'S.M', …)
const called = matches(
  filesIn(apiDir, /\.ts$/),
  /\b(?:call\s*(?:<[^()]*?>)?\s*\(|callWith\s*(?:<[^()]*?>)?\s*\(\s*[\w.]+\s*,)\s*(['"`])([A-Za-z_]\w*\.[A-Za-z_]\w*)\1/g,
  2,
)
// The protocol's own methods, named by the bridge module that speaks the protocol.
const protocolFile = join(uiSrc, 'services/bridge.ts')
const protocolCalled = matches([protocolFile], /(['"`])([A-Z][A-Za-z]*\.[A-Z][A-Za-z]*)\1/g, 2)

describe('the UI and the backend agree on bound methods', () => {
  it('finds the registrations and the calls', () => {
    // Guards the two patterns: a pattern that finds nothing would pass everything.
    expect(registered.size).toBeGreaterThan(20)
    expect(called.size).toBeGreaterThan(20)
    expect(registered).toContain('ConnectionBind.TrustNewFingerprint')
    expect(called).toContain('HostBind.ListHosts')
    expect(called).toContain('FileBind.ListRemote') // through callWith
    expect(protocolCalled).toEqual(new Set(['Bridge.Cancel']))
  })

  it('every method the UI calls is registered by the backend', () => {
    const unknown = [...called, ...protocolCalled].filter((n) => !registered.has(n)).sort()
    expect(unknown, `called by frontend/src/api but registered nowhere: ${unknown.join(', ')}`).toEqual([])
  })

  it('no UI code outside src/api names a method', () => {
    const offenders: string[] = []
    for (const f of walk(uiSrc).filter((p) => p !== protocolFile)) {
      for (const m of readFileSync(f, 'utf8').matchAll(/(['"`])([A-Z][A-Za-z]*\.[A-Z][A-Za-z]*)\1/g)) {
        offenders.push(`${f.slice(uiSrc.length + 1)}: ${m[2]}`)
      }
    }
    expect(offenders, `method names outside src/api:\n${offenders.join('\n')}`).toEqual([])
  })
})
