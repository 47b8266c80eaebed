// The layout of one tab: a small binary tree whose leaves are panes (one
// session each) and whose inner nodes split their box in two, side by side
// ("row", split right) or one above the other ("column", split down), at a
// ratio the divider sets.
//
// Everything here is plain data and pure functions: the terminals store keeps
// the trees, the tab view draws them (every pane absolutely placed at the
// rectangle `paneRects` gives it, so panes never remount when the tree changes
// shape), and the workspace file saves them.

export type SplitDir = 'row' | 'column'
export type FocusMove = 'left' | 'right' | 'up' | 'down'

export interface PaneNode {
  type: 'pane'
  id: string
}

export interface SplitNode {
  type: 'split'
  dir: SplitDir
  /** Share of the first child, bounded by MIN_RATIO. */
  ratio: number
  a: LayoutNode
  b: LayoutNode
}

export type LayoutNode = PaneNode | SplitNode

/** A rectangle in fractions of the tab's area (0…1). */
export interface Rect {
  x: number
  y: number
  w: number
  h: number
}

/** Where a divider lies, and the box of the split it belongs to (for dragging). */
export interface Divider {
  /** Path of the split from the root: "a"/"b" per step, "" for the root. */
  path: string
  dir: SplitDir
  rect: Rect
  box: Rect
}

/** No side of a split is narrower than this share of it (whatever the drag). */
export const MIN_RATIO = 0.1
/** A tab holds at most this many panes; splitting beyond refuses. */
export const MAX_PANES = 16
/** Deepest nesting a stored layout may have (16 panes never need more). */
export const MAX_DEPTH = 16

const UNIT: Rect = { x: 0, y: 0, w: 1, h: 1 }
const EPS = 1e-6

export function pane(id: string): PaneNode {
  return { type: 'pane', id }
}

/** The pane ids, left to right and top to bottom. */
export function paneIds(node: LayoutNode): string[] {
  return node.type === 'pane' ? [node.id] : [...paneIds(node.a), ...paneIds(node.b)]
}

export function hasPane(node: LayoutNode, id: string): boolean {
  return node.type === 'pane' ? node.id === id : hasPane(node.a, id) || hasPane(node.b, id)
}

/** Keeps a ratio where both sides stay usable; anything not a number is the middle. */
export function clampRatio(ratio: number): number {
  if (!Number.isFinite(ratio)) return 0.5
  return Math.min(1 - MIN_RATIO, Math.max(MIN_RATIO, ratio))
}

/**
 * Splits pane `target` in two: the new pane `newId` goes to its right ("row")
 * or below it ("column"), each half the old size. Null when the target is not
 * in the tree, the new id already is, or the tab is full.
 */
export function splitPane(root: LayoutNode, target: string, newId: string, dir: SplitDir): LayoutNode | null {
  if (!hasPane(root, target) || hasPane(root, newId)) return null
  if (paneIds(root).length >= MAX_PANES) return null
  const walk = (n: LayoutNode): LayoutNode => {
    if (n.type === 'pane') return n.id === target ? { type: 'split', dir, ratio: 0.5, a: n, b: pane(newId) } : n
    return { ...n, a: walk(n.a), b: walk(n.b) }
  }
  return walk(root)
}

/**
 * Removes pane `id`; its sibling takes the whole box of their split (the
 * split collapses). Null when the last pane goes; the same tree when `id` is
 * not in it.
 */
export function closePane(root: LayoutNode, id: string): LayoutNode | null {
  if (root.type === 'pane') return root.id === id ? null : root
  if (!hasPane(root, id)) return root
  const a = closePane(root.a, id)
  const b = closePane(root.b, id)
  if (!a) return b
  if (!b) return a
  return { ...root, a, b }
}

/** The pane that takes the focus when `id` closes: the first pane of its sibling. */
export function successor(root: LayoutNode, id: string): string | null {
  if (root.type === 'pane') return null
  if (root.a.type === 'pane' && root.a.id === id) return paneIds(root.b)[0]
  if (root.b.type === 'pane' && root.b.id === id) return paneIds(root.a)[paneIds(root.a).length - 1]
  if (hasPane(root.a, id)) return successor(root.a, id)
  if (hasPane(root.b, id)) return successor(root.b, id)
  return null
}

/** Gives pane `from` the id `to` (a placeholder that became a session). */
export function renamePane(root: LayoutNode, from: string, to: string): LayoutNode {
  if (root.type === 'pane') return root.id === from ? pane(to) : root
  return { ...root, a: renamePane(root.a, from, to), b: renamePane(root.b, from, to) }
}

/** Sets the ratio of the split at `path` (clamped); other paths leave the tree as it is. */
export function setRatio(root: LayoutNode, path: string, ratio: number): LayoutNode {
  if (root.type === 'pane') return root
  if (path === '') return { ...root, ratio: clampRatio(ratio) }
  const [step, rest] = [path[0], path.slice(1)]
  if (step === 'a') return { ...root, a: setRatio(root.a, rest, ratio) }
  if (step === 'b') return { ...root, b: setRatio(root.b, rest, ratio) }
  return root
}

/** The ratio a pointer at (px, py) (fractions of the tab) gives the divider `d`. */
export function ratioAt(d: Divider, px: number, py: number): number {
  const r = d.dir === 'row' ? (px - d.box.x) / d.box.w : (py - d.box.y) / d.box.h
  return clampRatio(r)
}

function halves(n: SplitNode, box: Rect): [Rect, Rect] {
  if (n.dir === 'row') {
    const w = box.w * n.ratio
    return [
      { x: box.x, y: box.y, w, h: box.h },
      { x: box.x + w, y: box.y, w: box.w - w, h: box.h },
    ]
  }
  const h = box.h * n.ratio
  return [
    { x: box.x, y: box.y, w: box.w, h },
    { x: box.x, y: box.y + h, w: box.w, h: box.h - h },
  ]
}

/** Each pane's rectangle; with `maximized` set (and in the tree) only that pane, filling the tab. */
export function paneRects(root: LayoutNode, maximized: string | null = null): Map<string, Rect> {
  const out = new Map<string, Rect>()
  if (maximized && hasPane(root, maximized)) {
    out.set(maximized, { ...UNIT })
    return out
  }
  const walk = (n: LayoutNode, box: Rect) => {
    if (n.type === 'pane') {
      out.set(n.id, box)
      return
    }
    const [ba, bb] = halves(n, box)
    walk(n.a, ba)
    walk(n.b, bb)
  }
  walk(root, UNIT)
  return out
}

/** The dividers of every split, as drawn between the panes (zero width: the view gives them a handle). */
export function dividers(root: LayoutNode): Divider[] {
  const out: Divider[] = []
  const walk = (n: LayoutNode, box: Rect, path: string) => {
    if (n.type === 'pane') return
    const [ba, bb] = halves(n, box)
    const rect: Rect =
      n.dir === 'row' ? { x: bb.x, y: box.y, w: 0, h: box.h } : { x: box.x, y: bb.y, w: box.w, h: 0 }
    out.push({ path, dir: n.dir, rect, box })
    walk(n.a, ba, path + 'a')
    walk(n.b, bb, path + 'b')
  }
  walk(root, UNIT, '')
  return out
}

/**
 * The pane next to `from` in direction `move`: among the panes whose near
 * edge touches `from`'s edge on that side and that overlap it across, the one
 * sharing the longest stretch of edge, then the one nearest its top-left.
 * Null at the edge of the tab.
 */
export function neighbour(root: LayoutNode, from: string, move: FocusMove): string | null {
  const rects = paneRects(root)
  const f = rects.get(from)
  if (!f) return null
  let best: { id: string; overlap: number; offset: number } | null = null
  for (const [id, r] of rects) {
    if (id === from) continue
    let touches: boolean
    let overlap: number
    let offset: number
    if (move === 'left' || move === 'right') {
      touches = move === 'right' ? Math.abs(r.x - (f.x + f.w)) < EPS : Math.abs(r.x + r.w - f.x) < EPS
      overlap = Math.min(f.y + f.h, r.y + r.h) - Math.max(f.y, r.y)
      offset = Math.abs(r.y - f.y)
    } else {
      touches = move === 'down' ? Math.abs(r.y - (f.y + f.h)) < EPS : Math.abs(r.y + r.h - f.y) < EPS
      overlap = Math.min(f.x + f.w, r.x + r.w) - Math.max(f.x, r.x)
      offset = Math.abs(r.x - f.x)
    }
    if (!touches || overlap <= EPS) continue
    if (
      !best ||
      overlap > best.overlap + EPS ||
      (Math.abs(overlap - best.overlap) <= EPS && offset < best.offset)
    ) {
      best = { id, overlap, offset }
    }
  }
  return best?.id ?? null
}

/** Drops the panes `keep` does not accept (sessions that are gone), collapsing their splits. */
export function prune(root: LayoutNode, keep: (id: string) => boolean): LayoutNode | null {
  let out: LayoutNode | null = root
  for (const id of paneIds(root)) {
    if (!keep(id) && out) out = closePane(out, id)
  }
  return out
}

/**
 * Reads a layout from stored data: a tree of at most MAX_PANES distinct
 * non-empty pane ids, nested at most MAX_DEPTH deep, with known directions.
 * Ratios are clamped. Null for anything else.
 */
export function parseLayout(data: unknown): LayoutNode | null {
  const seen = new Set<string>()
  const walk = (v: unknown, depth: number): LayoutNode | null => {
    if (depth > MAX_DEPTH || typeof v !== 'object' || v === null) return null
    const o = v as Record<string, unknown>
    if (o.type === 'pane') {
      if (typeof o.id !== 'string' || o.id === '' || o.id.length > 200 || seen.has(o.id)) return null
      if (seen.size >= MAX_PANES) return null
      seen.add(o.id)
      return pane(o.id)
    }
    if (o.type !== 'split' || (o.dir !== 'row' && o.dir !== 'column')) return null
    const a = walk(o.a, depth + 1)
    const b = a && walk(o.b, depth + 1)
    if (!a || !b) return null
    return { type: 'split', dir: o.dir, ratio: clampRatio(Number(o.ratio)), a, b }
  }
  return walk(data, 0)
}
