import { describe, expect, it } from 'vitest'
import type { Group, Host } from '@/stores/hosts'
import {
  buildTree,
  dropLabel,
  dropTarget,
  filterHosts,
  groupOptions,
  moveCall,
  passedThreshold,
  pruneEmptyGroups,
  rowWindow,
  visibleRows,
  OVERSCAN_ROWS,
  UNMEASURED_VIEW,
  type DragSource,
  type DropHit,
  type DropTarget,
} from '../tree'

function g(id: string, parentId = '', sortOrder?: number): Group {
  return { id, name: id.toUpperCase(), parentId, sortOrder: sortOrder as number }
}

function h(id: string, groupId = '', sortOrder = 0, extra: Partial<Host> = {}): Host {
  return {
    id, name: id, type: 'ssh', address: '', port: 22, username: '', authType: 'password', groupId,
    jumpHost: '', remark: '', tags: '', aiPolicy: '', sortOrder, lastConnectedAt: null, ...extra,
  }
}

/** Compact picture of a tree: "G(count)[...]" for groups, the id for hosts. */
function shape(nodes: ReturnType<typeof buildTree>): string {
  return nodes
    .map((n) => (n.kind === 'group' ? `${n.id}(${n.hostCount})[${shape(n.children)}]` : n.id))
    .join(' ')
}

describe('buildTree', () => {
  it('puts groups before hosts on every level, by sort order, and counts hosts of all levels', () => {
    const groups = [g('b', '', 20), g('a', '', 10), g('a2', 'a', 10), g('a1', 'a', undefined), g('deep', 'a2')]
    const hosts = [h('r2', '', 20), h('r1', '', 10), h('x', 'a', 0), h('y', 'a2'), h('z', 'deep'), h('w', 'deep')]
    expect(shape(buildTree(groups, hosts))).toBe('a(4)[a1(0)[] a2(3)[deep(2)[z w] y] x] b(0)[] r1 r2')
  })

  it('survives groups whose parents form a cycle and leaves them out of the root', () => {
    const groups = [g('p', 'q'), g('q', 'p'), g('top')]
    expect(shape(buildTree(groups, [h('in-p', 'p')]))).toBe('top(0)[]')
  })

  it('is empty with no data; searching keeps only groups that lead to a match', () => {
    expect(buildTree([], [])).toEqual([])
    const groups = [g('a'), g('b'), g('b1', 'b')]
    const hosts = [h('web', 'b1', 0, { address: '10.0.0.5' }), h('db', 'a')]
    const tree = pruneEmptyGroups(buildTree(groups, filterHosts(hosts, ' 10.0.0 ')))
    expect(shape(tree)).toBe('b(1)[b1(1)[web]]')
    expect(filterHosts(hosts, '')).toHaveLength(2)
  })
})

describe('groupOptions: parents a group may take', () => {
  const groups = [g('a', '', 10), g('a1', 'a'), g('a1x', 'a1'), g('b', '', 20), g('b1', 'b')]

  it.each([
    ['new group: everything, in tree order', '', ['a', 'a1', 'a1x', 'b', 'b1'], 0],
    ['never the group itself nor any descendant', 'a', ['b', 'b1'], 3],
    ['a leaf excludes only itself', 'a1x', ['a', 'a1', 'b', 'b1'], 1],
  ])('%s', (_, exclude, ids, excluded) => {
    const r = groupOptions(groups, exclude)
    expect(r.options.map((o) => o.id)).toEqual(ids)
    expect(r.excluded).toBe(excluded)
  })

  it('gives depths for indentation and terminates on cyclic parents', () => {
    expect(groupOptions(groups).options.map((o) => o.depth)).toEqual([0, 1, 2, 0, 1])
    const cyclic = [g('p', 'q'), g('q', 'p'), g('r', 'p')]
    expect(groupOptions(cyclic, 'p').options).toEqual([])
    expect(groupOptions(cyclic).options.map((o) => o.id).sort()).toEqual(['p', 'q', 'r'])
  })
})

describe('dragging', () => {
  it.each([
    [{ x: 0, y: 0 }, { x: 3, y: 0 }, false],
    [{ x: 0, y: 0 }, { x: 2, y: 2 }, false],
    [{ x: 0, y: 0 }, { x: 0, y: -4 }, true],
    [{ x: 10, y: 10 }, { x: 13, y: 13 }, true],
  ])('from %o to %o passes the 4 px threshold: %s', (from, to, passed) => {
    expect(passedThreshold(from, to)).toBe(passed)
  })

  const host: DragSource = { kind: 'host', id: 'h1' }
  const group: DragSource = { kind: 'group', id: 'g1' }
  // A row 40 px high from y = 100.
  const row = (kind: 'host' | 'group', id: string, y: number): DropHit =>
    ({ area: 'row', kind, id, name: id.toUpperCase(), top: 100, height: 40, y })

  it.each<[string, DragSource, DropHit, DropTarget | null]>([
    ['outside the tree', host, { area: 'outside' }, null],
    ['blank part of the tree', group, { area: 'blank' }, { kind: 'root' }],
    ['its own row', group, row('group', 'g1', 120), null],
    ['a host on the top quarter of a group still goes inside', host, row('group', 'g2', 101), { kind: 'group', id: 'g2', name: 'G2', mode: 'inside' }],
    ['group on the top quarter of a group', group, row('group', 'g2', 109), { kind: 'group', id: 'g2', name: 'G2', mode: 'before' }],
    ['group on the middle of a group', group, row('group', 'g2', 120), { kind: 'group', id: 'g2', name: 'G2', mode: 'inside' }],
    ['group on the bottom quarter of a group', group, row('group', 'g2', 139), { kind: 'group', id: 'g2', name: 'G2', mode: 'after' }],
    ['host on the top quarter of a host', host, row('host', 'h2', 105), { kind: 'host', id: 'h2', name: 'H2', mode: 'before' }],
    ['host on the middle of a host', host, row('host', 'h2', 120), { kind: 'host', id: 'h2', name: 'H2', mode: 'after' }],
    ['a host with the same id as the dragged group is not its row', group, row('host', 'g1', 120), { kind: 'host', id: 'g1', name: 'G1', mode: 'after' }],
  ])('%s', (_, source, hit, target) => {
    expect(dropTarget(source, hit)).toEqual(target)
  })

  it.each<[DropTarget | null, string]>([
    [null, '松开取消'],
    [{ kind: 'root' }, '移动到根目录'],
    [{ kind: 'group', id: 'g', name: '生产', mode: 'inside' }, '移入「生产」'],
    [{ kind: 'host', id: 'h', name: 'web', mode: 'before' }, '插入到「web」之前'],
    [{ kind: 'group', id: 'g', name: '测试', mode: 'after' }, '插入到「测试」之后'],
  ])('label for %o is %s', (target, label) => {
    expect(dropLabel(target)).toBe(label)
  })

  it.each<[DragSource, DropTarget, string, string[]]>([
    [host, { kind: 'root' }, 'MoveHost', ['h1', '', '', 'root']],
    [host, { kind: 'group', id: 'g2', name: '', mode: 'inside' }, 'MoveHost', ['h1', 'g2', '', 'inside']],
    [host, { kind: 'group', id: 'g2', name: '', mode: 'before' }, 'MoveHost', ['h1', 'g2', '', 'inside']],
    [host, { kind: 'host', id: 'h2', name: '', mode: 'before' }, 'MoveHost', ['h1', '', 'h2', 'before']],
    [host, { kind: 'host', id: 'h2', name: '', mode: 'after' }, 'MoveHost', ['h1', '', 'h2', 'after']],
    [group, { kind: 'root' }, 'MoveGroup', ['g1', '', '', 'root']],
    [group, { kind: 'group', id: 'g2', name: '', mode: 'inside' }, 'MoveGroup', ['g1', 'g2', '', 'inside']],
    [group, { kind: 'group', id: 'g2', name: '', mode: 'before' }, 'MoveGroup', ['g1', '', 'g2', 'before']],
    [group, { kind: 'group', id: 'g2', name: '', mode: 'after' }, 'MoveGroup', ['g1', '', 'g2', 'after']],
    [group, { kind: 'host', id: 'h2', name: '', mode: 'before' }, 'MoveGroup', ['g1', '', '', 'root']],
  ])('%o dropped on %o calls %s %o', (source, target, method, args) => {
    expect(moveCall(source, target)).toEqual({ method, args })
  })
})

describe('visibleRows', () => {
  const tree = buildTree([g('a'), g('a1', 'a'), g('b')], [h('x', 'a'), h('y', 'a1'), h('r')])
  it.each<[string, string[], string]>([
    ['all closed', [], 'a@0 b@0 r@0'],
    ['an open group shows its children one level deeper', ['a'], 'a@0+ a1@1 x@1 b@0 r@0'],
    ['nested open groups', ['a', 'a1'], 'a@0+ a1@1+ y@2 x@1 b@0 r@0'],
    ['an open group inside a closed one stays hidden', ['a1'], 'a@0 b@0 r@0'],
  ])('%s', (_, open, want) => {
    const rows = visibleRows(tree, new Set(open))
    expect(rows.map((r) => `${r.node.id}@${r.depth}${r.open ? '+' : ''}`).join(' ')).toBe(want)
  })
})

describe('rowWindow', () => {
  const o = OVERSCAN_ROWS
  it.each<[string, [number, number, number, number], { start: number; end: number }]>([
    ['the top of a long list: the rows in view and the overscan below', [0, 280, 28, 10000], { start: 0, end: 11 + o }],
    ['scrolled: overscan on both sides', [28 * 500, 280, 28, 10000], { start: 500 - o, end: 511 + o }],
    ['half a row scrolled still starts at that row', [28 * 500 + 14, 280, 28, 10000], { start: 500 - o, end: 511 + o }],
    ['the end of the list is not passed', [28 * 9989, 280, 28, 10000], { start: 9989 - o, end: 10000 }],
    ['a scroll past the end (the list shrank) draws the last rows', [28 * 20000, 280, 28, 10000], { start: 9989 - o, end: 10000 }],
    ['a short list is drawn whole', [0, 280, 28, 3], { start: 0, end: 3 }],
    ['an unmeasured view assumes a tall one', [0, 0, 28, 10000], { start: 0, end: Math.ceil(UNMEASURED_VIEW / 28) + 1 + o }],
    ['an unknown row height draws everything', [0, 280, 0, 50], { start: 0, end: 50 }],
  ])('%s', (_, [top, view, row, count], want) => {
    expect(rowWindow(top, view, row, count)).toEqual(want)
  })
})
