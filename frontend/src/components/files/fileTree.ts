// The folder tree of the file panel and the per-session view state. Nodes are
// plain objects (the panel keeps them reactive); loading goes through a
// loader function so the rules can be tested without a server.

import { baseName, breadcrumb, isSameOrInside, joinPath } from './paths'
import { treeFolders, type FileInfo } from './listing'

export interface TreeNode {
  path: string
  name: string
  expanded: boolean
  loaded: boolean
  loading: boolean
  children: TreeNode[]
}

/** Lists a remote folder; rejects on failure. */
export type FolderLoader = (path: string) => Promise<FileInfo[]>

export function makeNode(path: string, name = baseName(path)): TreeNode {
  return { path, name, expanded: false, loaded: false, loading: false, children: [] }
}

export function makeRoot(): TreeNode {
  return makeNode('/', '/')
}

/** Indentation of a node at `depth` (root 0), in px. */
export function nodeIndent(depth: number): number {
  return depth * 14 + 6
}

/** The node of `path` below (or at) `root`, or null. */
export function findNode(root: TreeNode, path: string): TreeNode | null {
  if (root.path === path) return root
  for (const c of root.children) {
    if (isSameOrInside(path, c.path)) {
      const hit = findNode(c, path)
      if (hit) return hit
    }
  }
  return null
}

/**
 * Loads a node's children once: the folders of its listing by name. A failure
 * leaves it without children, but loaded. Children already known keep their
 * own state when they are listed again (a refresh of an expanded node).
 */
export async function loadChildren(node: TreeNode, load: FolderLoader): Promise<void> {
  if (node.loaded || node.loading) return
  node.loading = true
  try {
    const folders = treeFolders(await load(node.path))
    const known = new Map(node.children.map((c) => [c.path, c]))
    node.children = folders.map((f) => known.get(joinPath(node.path, f.name)) ?? makeNode(joinPath(node.path, f.name), f.name))
  } catch {
    node.children = []
  } finally {
    node.loading = false
    node.loaded = true
  }
}

export async function expand(node: TreeNode, load: FolderLoader): Promise<void> {
  node.expanded = true
  await loadChildren(node, load)
}

export async function toggle(node: TreeNode, load: FolderLoader): Promise<void> {
  if (node.expanded) node.expanded = false
  else await expand(node, load)
}

/** Forgets a node's children and, when it is expanded, loads them again. */
export async function refreshNode(node: TreeNode, load: FolderLoader): Promise<void> {
  node.children = []
  node.loaded = false
  node.loading = false
  if (node.expanded) await loadChildren(node, load)
}

/**
 * Expands the root and then each folder on the way to `path`, loading each
 * level; stops at the first element that is not among its parent's folders.
 * `stillWanted` is asked after every load: when it answers false (a newer
 * opening took over) nothing more is done.
 */
export async function expandAlong(
  root: TreeNode,
  path: string,
  load: FolderLoader,
  stillWanted: () => boolean = () => true,
): Promise<void> {
  await expand(root, load)
  let node = root
  for (const crumb of breadcrumb(path).slice(1)) {
    if (!stillWanted()) return
    const next = node.children.find((c) => c.path === crumb.path)
    if (!next) return
    await expand(next, load)
    node = next
  }
}

/** What the panel remembers of a session while another one is shown. */
export interface ViewState {
  root: TreeNode
  homePath: string
  currentPath: string
  pathInput: string
  entries: FileInfo[]
}

/** View states by session id, dropped for sessions that no longer exist. */
export class ViewStates {
  private states = new Map<string, ViewState>()

  save(sessionId: string, state: ViewState): void {
    this.states.set(sessionId, state)
  }

  get(sessionId: string): ViewState | undefined {
    return this.states.get(sessionId)
  }

  /** Keeps only the states of `liveIds`. */
  prune(liveIds: Iterable<string>): void {
    const live = new Set(liveIds)
    for (const id of [...this.states.keys()]) if (!live.has(id)) this.states.delete(id)
  }

  get size(): number {
    return this.states.size
  }
}

/**
 * Tells apart the latest of several overlapping runs (openings of the panel,
 * listings): only the run holding the newest ticket may apply its results.
 */
export class Latest {
  private n = 0
  begin(): number {
    return ++this.n
  }
  isCurrent(ticket: number): boolean {
    return ticket === this.n
  }
}

/** The file panel's remembered view of each session (kept while the panel is away). */
export const sessionViews = new ViewStates()
