// The saved workspace: the tabs, each tab's pane layout and what each pane runs
// (a local shell or a saved SSH host), and the active tab. Built from the
// terminals store to be written to workspace.json, and read back (bounded,
// anything unknown dropped) to be offered at the next start. Session ids are
// not kept: panes are named p0, p1, … in the file. A local shell's working
// directory is kept where the backend could tell it, so it reopens there.

import { MAX_PANES, paneIds, parseLayout, prune, renamePane, type LayoutNode } from './layout'

export const WORKSPACE_VERSION = 1
/** At most this many tabs are kept or brought back. */
export const MAX_TABS = 64
const MAX_TEXT = 200
/** The longest working directory kept (the backend starts no shell in a longer one). */
export const MAX_CWD = 4096

export interface PaneSpec {
  kind: 'local' | 'ssh'
  /** "local" / "local:<shell>" for local shells, the saved host's id for SSH. */
  hostId: string
  hostName: string
  /** Local shells: where the shell was (an absolute path), when known. */
  cwd?: string
}

export interface SavedTab {
  root: LayoutNode
  focused: string
  panes: Record<string, PaneSpec>
}

export interface WorkspaceDoc {
  version: number
  tabs: SavedTab[]
  /** Index of the active tab, -1 for none. */
  active: number
}

interface TabLike {
  root: LayoutNode
  focused: string
}

interface SessionLike {
  id: string
  hostId: string
  hostName: string
  type: 'ssh' | 'local'
}

/** The document for these tabs and sessions (panes with nothing to reopen are left out). */
export function buildWorkspace(
  tabs: readonly TabLike[],
  sessions: readonly SessionLike[],
  activeSessionId: string | null,
  cwds: Readonly<Record<string, string>> = {},
): WorkspaceDoc {
  const doc: WorkspaceDoc = { version: WORKSPACE_VERSION, tabs: [], active: -1 }
  const byId = new Map(sessions.map((s) => [s.id, s]))
  for (const t of tabs.slice(0, MAX_TABS)) {
    const root0 = prune(t.root, (id) => {
      const s = byId.get(id)
      return !!s && (s.type === 'local' || !!s.hostId)
    })
    if (!root0) continue
    let root = root0
    const panes: Record<string, PaneSpec> = {}
    let focused = ''
    paneIds(root0).forEach((id, i) => {
      const s = byId.get(id)!
      const name = `p${i}`
      root = renamePane(root, id, name)
      panes[name] = { kind: s.type, hostId: s.hostId, hostName: s.hostName }
      const cwd = s.type === 'local' ? usableCwd(cwds[id]) : null
      if (cwd) panes[name].cwd = cwd
      if (id === t.focused) focused = name
    })
    if (paneIds(root0).includes(activeSessionId ?? '')) doc.active = doc.tabs.length
    doc.tabs.push({ root, focused: focused || 'p0', panes })
  }
  return doc
}

function text(v: unknown): string | null {
  return typeof v === 'string' ? v.slice(0, MAX_TEXT) : null
}

/** An absolute path of at most MAX_CWD characters without NUL, else null. */
function usableCwd(v: unknown): string | null {
  return typeof v === 'string' && v.startsWith('/') && v.length <= MAX_CWD && !v.includes('\0') ? v : null
}

function paneSpec(v: unknown): PaneSpec | null {
  if (typeof v !== 'object' || v === null) return null
  const o = v as Record<string, unknown>
  const hostId = text(o.hostId)
  const hostName = text(o.hostName) ?? ''
  if (o.kind === 'local') {
    const id = hostId ?? 'local'
    if (id !== 'local' && !id.startsWith('local:')) return null
    const cwd = usableCwd(o.cwd)
    return cwd ? { kind: 'local', hostId: id, hostName, cwd } : { kind: 'local', hostId: id, hostName }
  }
  if (o.kind === 'ssh' && hostId) return { kind: 'ssh', hostId, hostName }
  return null
}

/**
 * Reads a document the backend accepted: the tabs whose layout and panes make sense, at most
 * MAX_TABS and MAX_PANES a tab; panes with an unknown kind are dropped. Null when nothing is
 * left or the version is not this one.
 */
export function parseWorkspace(data: unknown): WorkspaceDoc | null {
  if (typeof data !== 'object' || data === null) return null
  const o = data as Record<string, unknown>
  if (o.version !== WORKSPACE_VERSION || !Array.isArray(o.tabs)) return null
  const doc: WorkspaceDoc = { version: WORKSPACE_VERSION, tabs: [], active: -1 }
  const active = typeof o.active === 'number' ? o.active : -1
  o.tabs.slice(0, MAX_TABS).forEach((t, i) => {
    if (typeof t !== 'object' || t === null) return
    const tt = t as Record<string, unknown>
    const root0 = parseLayout(tt.root)
    const rawPanes = (typeof tt.panes === 'object' && tt.panes) || {}
    if (!root0) return
    const panes: Record<string, PaneSpec> = {}
    for (const id of paneIds(root0).slice(0, MAX_PANES)) {
      const spec = paneSpec((rawPanes as Record<string, unknown>)[id])
      if (spec) panes[id] = spec
    }
    const root = prune(root0, (id) => id in panes)
    if (!root) return
    const ids = paneIds(root)
    const focused = typeof tt.focused === 'string' && ids.includes(tt.focused) ? tt.focused : ids[0]
    if (i === active) doc.active = doc.tabs.length
    doc.tabs.push({ root, focused, panes })
  })
  return doc.tabs.length > 0 ? doc : null
}

/** One line per tab for the offer: the names of its panes. */
export function describeTabs(doc: WorkspaceDoc): string[] {
  return doc.tabs.map((t) => paneIds(t.root).map((id) => t.panes[id]?.hostName || t.panes[id]?.hostId).join(' | '))
}

