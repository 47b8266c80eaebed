// The host tree as plain data: building it from the two lists, the parent
// choices that cannot create a cycle, and where a dragged row would land.

import type { DropMode, Group, Host } from '@/stores/hosts'

export interface GroupNode {
  kind: 'group'
  id: string
  name: string
  sortOrder: number
  children: TreeNode[]
  /** Hosts anywhere below this group. */
  hostCount: number
}

export interface HostNode {
  kind: 'host'
  id: string
  name: string
  sortOrder: number
  hostType: string
}

export type TreeNode = GroupNode | HostNode

function bySortOrder<T extends { sortOrder?: number }>(a: T, b: T): number {
  return (a.sortOrder ?? 0) - (b.sortOrder ?? 0)
}

function groupBy<T>(items: T[], key: (item: T) => string): Map<string, T[]> {
  const m = new Map<string, T[]>()
  for (const it of items) {
    const k = key(it)
    const list = m.get(k)
    if (list) list.push(it)
    else m.set(k, [it])
  }
  return m
}

/**
 * Builds the tree: on each level the groups first, then the hosts, both by
 * sort order. Groups caught in a parent cycle are never entered twice.
 */
export function buildTree(groups: Group[], hosts: Host[]): TreeNode[] {
  const childGroups = groupBy(groups, (g) => g.parentId || '')
  const childHosts = groupBy(hosts, (h) => h.groupId || '')
  const entered = new Set<string>()

  function level(parentId: string): TreeNode[] {
    const out: TreeNode[] = []
    for (const g of [...(childGroups.get(parentId) ?? [])].sort(bySortOrder)) {
      if (entered.has(g.id)) continue
      entered.add(g.id)
      const children = level(g.id)
      let hostCount = 0
      for (const c of children) hostCount += c.kind === 'group' ? c.hostCount : 1
      out.push({ kind: 'group', id: g.id, name: g.name, sortOrder: g.sortOrder ?? 0, children, hostCount })
    }
    for (const h of [...(childHosts.get(parentId) ?? [])].sort(bySortOrder)) {
      out.push({ kind: 'host', id: h.id, name: h.name, sortOrder: h.sortOrder ?? 0, hostType: h.type })
    }
    return out
  }

  return level('')
}

/** Hosts matching the header's search text (name, address, user name or remark). */
export function filterHosts(hosts: Host[], query: string): Host[] {
  const q = query.trim().toLowerCase()
  if (!q) return hosts
  return hosts.filter((h) =>
    [h.name, h.address, h.username, h.remark].some((v) => (v || '').toLowerCase().includes(q)),
  )
}

/** A row of the tree as shown: a group's children follow it while it is open. */
export interface TreeRow {
  node: TreeNode
  depth: number
  open: boolean
}

/** The rows shown, top to bottom, for the groups open in `expanded`. */
export function visibleRows(nodes: TreeNode[], expanded: Set<string>): TreeRow[] {
  const out: TreeRow[] = []
  const walk = (list: TreeNode[], depth: number) => {
    for (const node of list) {
      const open = node.kind === 'group' && expanded.has(node.id)
      out.push({ node, depth, open })
      if (open && node.kind === 'group') walk(node.children, depth + 1)
    }
  }
  walk(nodes, 0)
  return out
}

/** Rows drawn beyond each edge of the view, so a scroll shows rows already there. */
export const OVERSCAN_ROWS = 12
/** The view's height assumed before it has been measured (or where nothing is laid out). */
export const UNMEASURED_VIEW = 1200

/**
 * The slice [start, end) of `count` rows of `rowHeight` px to draw for a view
 * `viewHeight` px tall scrolled to `scrollTop`: the rows in view and
 * OVERSCAN_ROWS on each side. Thousands of hosts cost only the rows in view.
 */
export function rowWindow(scrollTop: number, viewHeight: number, rowHeight: number, count: number): { start: number; end: number } {
  if (!(rowHeight > 0)) return { start: 0, end: count }
  const view = viewHeight > 0 ? viewHeight : UNMEASURED_VIEW
  const inView = Math.ceil(view / rowHeight) + 1
  // A scroll position past the end (the list just shrank) still draws the last rows.
  const first = Math.min(Math.floor(Math.max(0, scrollTop) / rowHeight), Math.max(0, count - inView))
  const start = Math.max(0, first - OVERSCAN_ROWS)
  return { start, end: Math.min(count, first + inView + OVERSCAN_ROWS) }
}

/** Drops groups without any host below them (used while searching). */
export function pruneEmptyGroups(nodes: TreeNode[]): TreeNode[] {
  const out: TreeNode[] = []
  for (const n of nodes) {
    if (n.kind === 'host') out.push(n)
    else if (n.hostCount > 0) out.push({ ...n, children: pruneEmptyGroups(n.children) })
  }
  return out
}

/** The group itself and every group below it, found breadth-first. */
export function subtreeIds(groups: Group[], rootId: string): Set<string> {
  const children = groupBy(groups, (g) => g.parentId || '')
  const found = new Set<string>([rootId])
  const queue = [rootId]
  while (queue.length > 0) {
    const id = queue.shift()!
    for (const c of children.get(id) ?? []) {
      if (found.has(c.id)) continue
      found.add(c.id)
      queue.push(c.id)
    }
  }
  return found
}

export interface GroupOption {
  id: string
  name: string
  depth: number
}

/**
 * Groups in tree order with their depth, leaving out `excludeId` and its
 * descendants. Groups the walk from the root never reaches (a broken parent
 * link) come last at depth 0, so nothing is lost from the list.
 */
export function groupOptions(groups: Group[], excludeId = ''): { options: GroupOption[]; excluded: number } {
  const skip = excludeId ? subtreeIds(groups, excludeId) : new Set<string>()
  const children = groupBy(groups, (g) => g.parentId || '')
  const seen = new Set<string>()
  const options: GroupOption[] = []
  function walk(parentId: string, depth: number) {
    for (const g of [...(children.get(parentId) ?? [])].sort(bySortOrder)) {
      if (seen.has(g.id)) continue
      seen.add(g.id)
      if (skip.has(g.id)) continue
      options.push({ id: g.id, name: g.name, depth })
      walk(g.id, depth + 1)
    }
  }
  walk('', 0)
  for (const g of groups) {
    if (!seen.has(g.id) && !skip.has(g.id)) {
      seen.add(g.id)
      options.push({ id: g.id, name: g.name, depth: 0 })
    }
  }
  const excluded = groups.filter((g) => skip.has(g.id)).length
  return { options, excluded }
}

// --- dragging ---

/** The pointer must travel this far (px) before a press becomes a drag. */
export const DRAG_THRESHOLD = 4

export function passedThreshold(from: { x: number; y: number }, to: { x: number; y: number }): boolean {
  return Math.hypot(to.x - from.x, to.y - from.y) >= DRAG_THRESHOLD
}

export interface DragSource {
  kind: 'host' | 'group'
  id: string
}

export type DropTarget =
  | { kind: 'root' }
  | { kind: 'host' | 'group'; id: string; name: string; mode: 'before' | 'after' | 'inside' }

/** What is under the pointer. */
export type DropHit =
  | { area: 'outside' }
  | { area: 'blank' }
  | { area: 'row'; kind: 'host' | 'group'; id: string; name: string; top: number; height: number; y: number }

export function dropTarget(source: DragSource, hit: DropHit): DropTarget | null {
  if (hit.area === 'outside') return null
  if (hit.area === 'blank') return { kind: 'root' }
  if (hit.kind === source.kind && hit.id === source.id) return null
  const base = { kind: hit.kind, id: hit.id, name: hit.name }
  if (source.kind === 'host' && hit.kind === 'group') return { ...base, mode: 'inside' }
  const rel = hit.height > 0 ? (hit.y - hit.top) / hit.height : 0.5
  if (rel < 0.25) return { ...base, mode: 'before' }
  if (rel > 0.75) return { ...base, mode: 'after' }
  return { ...base, mode: hit.kind === 'group' ? 'inside' : 'after' }
}

export function dropLabel(target: DropTarget | null): string {
  if (!target) return '松开取消'
  if (target.kind === 'root') return '移动到根目录'
  if (target.mode === 'inside') return `移入「${target.name}」`
  if (target.mode === 'before') return `插入到「${target.name}」之前`
  return `插入到「${target.name}」之后`
}

export interface MoveCall {
  method: 'MoveHost' | 'MoveGroup'
  /** Moved id, parent group id, sibling id, mode. */
  args: [string, string, string, DropMode]
}

export function moveCall(source: DragSource, target: DropTarget): MoveCall {
  const id = source.id
  if (source.kind === 'host') {
    if (target.kind === 'root') return { method: 'MoveHost', args: [id, '', '', 'root'] }
    if (target.kind === 'group') return { method: 'MoveHost', args: [id, target.id, '', 'inside'] }
    const mode = target.mode === 'before' ? 'before' : 'after'
    return { method: 'MoveHost', args: [id, '', target.id, mode] }
  }
  if (target.kind === 'root' || target.kind === 'host') {
    return { method: 'MoveGroup', args: [id, '', '', 'root'] }
  }
  if (target.mode === 'inside') return { method: 'MoveGroup', args: [id, target.id, '', 'inside'] }
  return { method: 'MoveGroup', args: [id, '', target.id, target.mode] }
}
