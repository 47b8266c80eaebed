/// <reference types="node" />
// The UI's error codes (api/errors.ts) mirror the backend's one list
// (src/core/error_codes.h), and the backend attaches codes only from that list.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { ErrorCodes } from '../errors'

// frontend/src/<dir>/__tests__ -> the repository root
const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..')

function backendCodes(): Record<string, string> {
  const text = readFileSync(join(repo, 'src/core/error_codes.h'), 'utf8')
  const out: Record<string, string> = {}
  for (const m of text.matchAll(/constexpr\s+(?:const\s+)?char\s*(?:const\s*)?\*\s*k(\w+)\s*=\s*"([^"]*)"/g)) {
    out[m[1]] = m[2]
  }
  return out
}

function cppSources(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name)
    if (statSync(p).isDirectory()) cppSources(p, out)
    else if (/\.(cpp|h)$/.test(name)) out.push(p)
  }
  return out
}

describe('error codes', () => {
  it('are the backend list, constant for constant', () => {
    const backend = backendCodes()
    expect(backend.InputQueueFull).toBe('input_queue_full')
    expect({ ...ErrorCodes }).toEqual(backend)
  })

  it('are attached in the backend through the list only', () => {
    const src = join(repo, 'src')
    const offenders = cppSources(src)
      .filter((f) => /WithCode\(\s*"/.test(readFileSync(f, 'utf8')))
      .map((f) => f.slice(src.length + 1))
    expect(offenders).toEqual([])
  })
})
