import { describe, expect, it } from 'vitest'
import { expandAlong, findNode, Latest, makeRoot, nodeIndent, refreshNode, toggle, ViewStates, type FolderLoader } from '../fileTree'
import type { FileInfo } from '../listing'

// A remote tree as folder path -> folder names; listing anything else fails.
function server(tree: Record<string, string[]>) {
  const calls: string[] = []
  const load: FolderLoader = async (path) => {
    calls.push(path)
    const names = tree[path]
    if (!names) throw new Error('no such folder')
    return names.map<FileInfo>((n) => ({
      name: n, path: (path === '/' ? '' : path) + '/' + n, size: 0, mode: '', modTime: '', isDir: !n.includes('.'),
    }))
  }
  return { load, calls }
}

describe('folder tree', () => {
  it('expands along the home path, one level at a time, stopping at a missing element', async () => {
    const s = server({ '/': ['home', 'etc', 'a.txt'], '/home': ['u', 'v'], '/home/u': [] })
    const root = makeRoot()
    await expandAlong(root, '/home/u/gone/deeper', s.load)
    expect(s.calls).toEqual(['/', '/home', '/home/u'])
    expect(root.children.map((c) => c.name)).toEqual(['etc', 'home']) // folders only, by name
    expect(findNode(root, '/home/u')).toMatchObject({ expanded: true, loaded: true, children: [] })
    expect(findNode(root, '/home/v')).toMatchObject({ expanded: false, loaded: false })
  })

  it('stops when a newer opening took over', async () => {
    const s = server({ '/': ['home'], '/home': ['u'], '/home/u': [] })
    let wanted = true
    const root = makeRoot()
    const load: FolderLoader = async (p) => {
      const r = await s.load(p)
      if (p === '/') wanted = false
      return r
    }
    await expandAlong(root, '/home/u', load, () => wanted)
    expect(s.calls).toEqual(['/'])
  })

  it('loads children once; a failed load counts as loaded; refresh reloads an expanded node only', async () => {
    const s = server({ '/': ['x'] })
    const root = makeRoot()
    await toggle(root, s.load)
    await toggle(root, s.load) // collapse
    await toggle(root, s.load) // expand again: no second load
    expect(s.calls).toEqual(['/'])
    const x = findNode(root, '/x')!
    await toggle(x, s.load)
    expect(x).toMatchObject({ loaded: true, loading: false, children: [] })
    await refreshNode(root, s.load)
    expect(s.calls).toEqual(['/', '/x', '/'])
    x.expanded = false
    await refreshNode(x, s.load)
    expect(x.loaded).toBe(false)
    expect(s.calls).toHaveLength(3)
  })

  it('indents 14 px per level plus 6', () => {
    expect([0, 1, 3].map(nodeIndent)).toEqual([6, 20, 48])
  })
})

describe('per-session view state', () => {
  it('keeps states by session and drops those of sessions that are gone', () => {
    const v = new ViewStates()
    const st = (p: string) => ({ root: makeRoot(), homePath: p, currentPath: p, pathInput: p, entries: [] })
    v.save('a', st('/a'))
    v.save('b', st('/b'))
    v.prune(['b', 'c'])
    expect(v.get('a')).toBeUndefined()
    expect(v.get('b')?.currentPath).toBe('/b')
    expect(v.size).toBe(1)
  })

  it('only the newest run may apply its results', () => {
    const l = new Latest()
    const first = l.begin()
    const second = l.begin()
    expect([l.isCurrent(first), l.isCurrent(second)]).toEqual([false, true])
  })
})
