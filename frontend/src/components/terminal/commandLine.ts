// Tracking of the line being typed in a terminal, and the matching of
// command presets against it (inline suggestions) and against a search
// query (command page).

import type { CommandHistoryItem, CommandPreset } from '@/api/terminal'

export type { CommandHistoryItem, CommandPreset }

export const MAX_SUGGESTIONS = 6
export const DEFAULT_CATEGORY = '自定义'
export const PRESET_CATEGORIES = ['k8s', 'docker', 'Linux', '数据库', '网络', '监控', '自定义']

export interface LineUpdate {
  /** The typed line after the input. */
  line: string
  /** Lines submitted by a carriage return or line feed (trimmed, non-empty). */
  submitted: string[]
}

function dropLastChar(s: string): string {
  if (s.length === 0) return s
  const last = s.charCodeAt(s.length - 1)
  const cut = last >= 0xdc00 && last <= 0xdfff && s.length >= 2 ? 2 : 1
  return s.slice(0, s.length - cut)
}

/**
 * Applies one keystroke string (as xterm.js reports it) to the typed line.
 * Escape sequences (arrow keys, function keys) leave the shell's line in a
 * state we cannot follow, so they clear it like other control characters.
 */
export function applyInput(line: string, data: string): LineUpdate {
  const submitted: string[] = []
  if (data.startsWith('\x1b')) return { line: '', submitted }
  let cur = line
  for (const ch of data) {
    if (ch === '\r' || ch === '\n') {
      const cmd = cur.trim()
      if (cmd) submitted.push(cmd)
      cur = ''
    } else if (ch === '\x7f' || ch === '\b') {
      cur = dropLastChar(cur)
    } else if (ch.charCodeAt(0) < 0x20) {
      cur = ''
    } else {
      cur += ch
    }
  }
  return { line: cur, submitted }
}

/**
 * Presets whose command starts with the typed line (case-insensitive) and is
 * not equal to it. An empty line gives none, or the first presets when the
 * list was asked for explicitly.
 */
export function suggestPresets(
  presets: readonly CommandPreset[],
  line: string,
  onDemand = false,
): CommandPreset[] {
  const q = line.trim().toLowerCase()
  if (!q) return onDemand ? presets.slice(0, MAX_SUGGESTIONS) : []
  const out: CommandPreset[] = []
  for (const p of presets) {
    const c = p.command.toLowerCase()
    if (c !== q && c.startsWith(q)) {
      out.push(p)
      if (out.length === MAX_SUGGESTIONS) break
    }
  }
  return out
}

/** Input that replaces the typed line by `command`: one DEL per typed character. */
export function replacementInput(typed: string, command: string): string {
  return '\x7f'.repeat(Array.from(typed).length) + command
}

function squash(s: string): string {
  return s.toLowerCase().replace(/\s+/g, '')
}

function inOrder(needle: string, hay: string): boolean {
  let i = 0
  for (let j = 0; j < hay.length && i < needle.length; j++) {
    if (hay[j] === needle[i]) i++
  }
  return i === needle.length
}

/**
 * Search of the command page: the name or the command contains the query,
 * or contains its characters in order; lower case, white space removed.
 */
export function presetMatches(preset: CommandPreset, query: string): boolean {
  const q = squash(query)
  if (!q) return true
  return [preset.name, preset.command].some((t) => {
    const s = squash(t ?? '')
    return s.includes(q) || inOrder(q, s)
  })
}

export interface PresetGroup {
  category: string
  presets: CommandPreset[]
}

/** Groups presets by category in order of first appearance. */
export function groupPresets(presets: readonly CommandPreset[]): PresetGroup[] {
  const groups = new Map<string, CommandPreset[]>()
  for (const p of presets) {
    const cat = p.category || DEFAULT_CATEGORY
    let list = groups.get(cat)
    if (!list) groups.set(cat, (list = []))
    list.push(p)
  }
  return [...groups].map(([category, list]) => ({ category, presets: list }))
}
