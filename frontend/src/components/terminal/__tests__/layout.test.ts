import { describe, expect, it } from 'vitest'
import {
  MAX_DEPTH,
  MAX_PANES,
  MIN_RATIO,
  closePane,
  dividers,
  neighbour,
  pane,
  paneIds,
  paneRects,
  parseLayout,
  prune,
  ratioAt,
  renamePane,
  setRatio,
  splitPane,
  successor,
  type FocusMove,
  type LayoutNode,
} from '../layout'

const P = pane
const row = (a: LayoutNode, b: LayoutNode, ratio = 0.5): LayoutNode => ({ type: 'split', dir: 'row', ratio, a, b })
const col = (a: LayoutNode, b: LayoutNode, ratio = 0.5): LayoutNode => ({ type: 'split', dir: 'column', ratio, a, b })

// 1 | 2       a row whose right half is split down
//   | --
//   | 3
const L3 = row(P('1'), col(P('2'), P('3')))
// 1 | 2
// --+--       two rows of two (a column of rows)
// 3 | 4
const GRID = col(row(P('1'), P('2')), row(P('3'), P('4')))

describe('splitting', () => {
  it.each([
    ['a single pane splits right', P('1'), '1', 'row', row(P('1'), P('2'))],
    ['a single pane splits down', P('1'), '1', 'column', col(P('1'), P('2'))],
    ['a nested pane splits in place', row(P('1'), P('3')), '3', 'column', row(P('1'), col(P('3'), P('2')))],
    ['an unknown target refuses', P('1'), '9', 'row', null],
    ['an id already in the tree refuses', row(P('1'), P('2')), '1', 'row', null],
  ] as const)('%s', (_name, tree, target, dir, want) => {
    expect(splitPane(tree, target, '2', dir)).toEqual(want)
  })

  it('refuses past the pane limit', () => {
    let t: LayoutNode = P('p0')
    for (let i = 1; i < MAX_PANES; i++) t = splitPane(t, `p${i - 1}`, `p${i}`, i % 2 ? 'row' : 'column')!
    expect(paneIds(t)).toHaveLength(MAX_PANES)
    expect(splitPane(t, 'p0', 'extra', 'row')).toBeNull()
  })
})

describe('closing collapses the split', () => {
  it.each([
    ['the last pane leaves nothing', P('1'), '1', null, null],
    ['an unknown id leaves the tree', row(P('1'), P('2')), '9', row(P('1'), P('2')), null],
    ['the sibling takes the whole box', row(P('1'), P('2')), '1', P('2'), '2'],
    ['a nested pane: its sibling moves up', L3, '2', row(P('1'), P('3')), '3'],
    ['the second child: the focus goes back to the first', L3, '3', row(P('1'), P('2')), '2'],
    ['a whole subtree as sibling keeps its shape', L3, '1', col(P('2'), P('3')), '2'],
    ['in a grid only its row collapses', GRID, '4', col(row(P('1'), P('2')), P('3')), '3'],
  ] as const)('%s', (_name, tree, id, want, next) => {
    expect(closePane(tree, id)).toEqual(want)
    expect(successor(tree, id)).toBe(next)
  })
})

describe('resizing', () => {
  it.each([
    ['inside the bounds', 0.3, 0.3],
    ['below the minimum', 0.01, MIN_RATIO],
    ['beyond the maximum', 1.5, 1 - MIN_RATIO],
    ['not a number', Number.NaN, 0.5],
  ])('the root ratio %s', (_name, ratio, want) => {
    const t = setRatio(L3, '', ratio) as Extract<LayoutNode, { type: 'split' }>
    expect(t.ratio).toBeCloseTo(want)
  })

  it('a nested split by its path, others untouched', () => {
    const t = setRatio(L3, 'b', 0.25)
    expect(t).toEqual(row(P('1'), col(P('2'), P('3'), 0.25)))
    expect(setRatio(L3, 'a', 0.25)).toEqual(L3) // a pane: nothing to set
    expect(setRatio(L3, 'bx', 0.25)).toEqual(L3)
  })

  it('rectangles and dividers follow the ratios', () => {
    const t = row(P('1'), col(P('2'), P('3'), 0.25), 0.4)
    const r = paneRects(t)
    expect(r.get('1')).toEqual({ x: 0, y: 0, w: 0.4, h: 1 })
    expect(r.get('2')!.x).toBeCloseTo(0.4)
    expect(r.get('2')!.h).toBeCloseTo(0.25)
    expect(r.get('3')!.y).toBeCloseTo(0.25)
    expect(r.get('3')!.h).toBeCloseTo(0.75)
    const d = dividers(t)
    expect(d.map((x) => [x.path, x.dir])).toEqual([
      ['', 'row'],
      ['b', 'column'],
    ])
    expect(d[0].rect.x).toBeCloseTo(0.4)
    expect(d[1].rect.y).toBeCloseTo(0.25)
    // Dragging the nested divider to 70 % of the tab's height is 60 % of its own box
    // only when the box starts at 0: here it does, the split spans the full height.
    expect(ratioAt(d[1], 0.9, 0.7)).toBeCloseTo(0.7)
    expect(ratioAt(d[0], 0.99, 0.5)).toBeCloseTo(1 - MIN_RATIO)
  })

  it('a maximised pane fills the tab alone; an unknown one is ignored', () => {
    expect([...paneRects(L3, '2')]).toEqual([['2', { x: 0, y: 0, w: 1, h: 1 }]])
    expect(paneRects(L3, 'gone').size).toBe(3)
  })
})

describe('focus moves', () => {
  // Each row: tree, from, direction, the pane that takes the focus (null: the tab's edge).
  it.each([
    [L3, '1', 'right', '2'],
    [L3, '1', 'left', null],
    [L3, '2', 'left', '1'],
    [L3, '3', 'left', '1'],
    [L3, '2', 'down', '3'],
    [L3, '3', 'up', '2'],
    [L3, '3', 'down', null],
    [L3, '1', 'up', null],
    [GRID, '1', 'down', '3'],
    [GRID, '4', 'up', '2'],
    [GRID, '4', 'left', '3'],
    [GRID, '2', 'left', '1'],
    // From a tall pane the top neighbour wins a tie (the longest shared edge, then the nearest)
    [row(P('1'), col(P('2'), P('3'))), '1', 'right', '2'],
    // The longest shared edge wins: 3 shares 3/4 of 1's right edge
    [row(P('1'), col(P('2'), P('3'), 0.25)), '1', 'right', '3'],
    [L3, 'gone', 'right', null],
  ] as const)('%#: from %s going %s', (tree, from, move, want) => {
    expect(neighbour(tree, from, move as FocusMove)).toBe(want)
  })
})

describe('renaming and pruning', () => {
  it('a placeholder becomes its session', () => {
    expect(renamePane(L3, '2', 's2')).toEqual(row(P('1'), col(P('s2'), P('3'))))
  })

  it.each([
    ['all kept', ['1', '2', '3'], L3],
    ['one gone', ['1', '3'], row(P('1'), P('3'))],
    ['only one left', ['2'], P('2')],
    ['none left', [], null],
  ])('%s', (_name, keep, want) => {
    const set = new Set(keep)
    expect(prune(L3, (id) => set.has(id))).toEqual(want)
  })
})

describe('stored layouts', () => {
  const deep = (n: number): unknown => (n === 0 ? { type: 'pane', id: 'x' } : { type: 'split', dir: 'row', ratio: 0.5, a: deep(n - 1), b: { type: 'pane', id: `y${n}` } })

  it.each([
    ['a valid tree', JSON.parse(JSON.stringify(L3)), L3],
    ['ratios are clamped', { type: 'split', dir: 'row', ratio: 7, a: P('1'), b: P('2') }, row(P('1'), P('2'), 1 - MIN_RATIO)],
    ['a missing ratio is the middle', { type: 'split', dir: 'row', a: P('1'), b: P('2') }, row(P('1'), P('2'))],
    ['null', null, null],
    ['a string', 'pane', null],
    ['an unknown node type', { type: 'tabs' }, null],
    ['an unknown direction', { type: 'split', dir: 'diagonal', ratio: 0.5, a: P('1'), b: P('2') }, null],
    ['a missing child', { type: 'split', dir: 'row', ratio: 0.5, a: P('1') }, null],
    ['an empty id', P(''), null],
    ['a pane twice', row(P('1'), P('1')), null],
    ['a number as id', { type: 'pane', id: 7 }, null],
    ['too deep', deep(MAX_DEPTH + 1), null],
  ])('%s', (_name, data, want) => {
    expect(parseLayout(data)).toEqual(want)
  })

  it('refuses more panes than a tab holds', () => {
    let t: unknown = { type: 'pane', id: 'p0' }
    for (let i = 1; i <= MAX_PANES; i++) t = { type: 'split', dir: 'row', ratio: 0.5, a: t, b: { type: 'pane', id: `p${i}` } }
    // MAX_PANES + 1 panes, and deeper than allowed as well: either bound refuses it.
    expect(parseLayout(t)).toBeNull()
    // A balanced tree of exactly MAX_PANES panes is fine.
    const balanced = (lo: number, hi: number): unknown =>
      hi - lo === 1
        ? { type: 'pane', id: `q${lo}` }
        : { type: 'split', dir: 'row', ratio: 0.5, a: balanced(lo, (lo + hi) >> 1), b: balanced((lo + hi) >> 1, hi) }
    expect(paneIds(parseLayout(balanced(0, MAX_PANES))!)).toHaveLength(MAX_PANES)
    expect(parseLayout(balanced(0, MAX_PANES + 1))).toBeNull()
  })
})
