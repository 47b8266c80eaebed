import { describe, expect, it } from 'vitest'
import {
  acceptsDrop, blankMenu, deleteQuestion, dropFailureText, dropFolder, dropPaths, entryMenu, folderAfterDelete,
  hasEntryNamed, initialName, moveEntry, movePlan, nameError, namePlan, overwriteQuestion, treeMenu, uploadAndRefresh,
} from '../operations'

describe('name dialog', () => {
  it.each([
    ['', '名称不能为空'],
    ['   ', '名称不能为空'],
    ['a/b', '名称不能包含「/」'],
    ['a\0b', '名称不能包含空字符'],
    ['..', '名称不能是「.」或「..」'],
    ['.', '名称不能是「.」或「..」'],
    ['x'.repeat(256), '名称过长（最多 255 字节）'],
    ['文'.repeat(86), '名称过长（最多 255 字节）'], // 258 bytes
    ['文'.repeat(85), null],
    ['.env', null],
    [" it's new ", null],
  ])('%j -> %j', (name, want) => {
    expect(nameError(name)).toBe(want)
  })

  it.each([
    ['mkdir', '/', ' logs ', { call: 'makeDir', path: '/logs', refresh: '/' }],
    ['touch', '/srv/app', 'a.txt', { call: 'createFile', path: '/srv/app/a.txt', refresh: '/srv/app' }],
    ['rename', '/srv/app/a.txt', 'b.txt', { call: 'rename', from: '/srv/app/a.txt', to: '/srv/app/b.txt', refresh: '/srv/app' }],
    ['rename', '/top', 'renamed', { call: 'rename', from: '/top', to: '/renamed', refresh: '/' }],
  ] as const)('%s in %j with %j', (action, target, name, plan) => {
    expect(namePlan(action, target, name)).toEqual(plan)
  })

  it('renaming starts from the base name, creating from nothing', () => {
    expect(initialName('rename', '/srv/a b.txt')).toBe('a b.txt')
    expect(initialName('mkdir', '/srv')).toBe('')
  })
})

describe('deleting', () => {
  it('asks with the base name and moves the view out of a deleted folder', () => {
    expect(deleteQuestion('/srv/old')).toBe('确定删除「old」？此操作不可撤销。')
    expect(folderAfterDelete('/srv/old', '/srv/old')).toBe('/srv')
    expect(folderAfterDelete('/srv/old/deep', '/srv/old')).toBe('/srv')
    expect(folderAfterDelete('/srv/older', '/srv/old')).toBe('/srv/older')
  })
})

describe('moving by dragging', () => {
  it.each([
    ['/a', '/a', null],
    ['/a', '/a/sub', null],
    ['/a/b', '/a', null], // already its parent
    ['/', '/x', null],
    ['/a/b.txt', '/c', { to: '/c/b.txt' }],
    ['/a/b', '/', { to: '/b' }],
    ['/ab', '/a', { to: '/a/ab' }],
  ])('%j onto %j', (src, target, want) => {
    expect(movePlan(src, target)).toEqual(want)
  })

  it('asks before replacing a same-named entry', () => {
    const entries = [{ name: 'x.txt', path: '/d/x.txt', size: 0, mode: '', modTime: '', isDir: false }]
    expect(hasEntryNamed(entries, 'x.txt')).toBe(true)
    expect(hasEntryNamed(entries, 'X.txt')).toBe(false)
    expect(overwriteQuestion('/d', 'x.txt')).toBe('「/d」下已有同名「x.txt」，是否覆盖？')
  })
})

describe('files dropped from the desktop', () => {
  it.each([
    [{ x: 1, y: 2, paths: ['/a', '', '/b'] }, ['/a', '/b']],
    [{ Paths: ['/c'] }, ['/c']],
    [{ paths: [1, null, '/d'] }, ['/d']],
    [{ paths: [] }, []],
    [{ paths: 'nope' }, null],
    [null, null],
    [{ paths: new Array(10_001).fill('/x') }, null],
    [{ paths: ['/' + 'x'.repeat(9000)] }, null],
  ])('paths of %j', (payload, want) => {
    expect(dropPaths(payload)).toEqual(want)
  })

  it.each([
    ['s1', 's1', false, ['/a'], true],
    ['s1', 's2', false, ['/a'], false], // another tab is active
    ['s1', 's1', true, ['/a'], false], // local session
    ['s1', 's1', false, [], false],
    ['s1', 's1', false, null, false],
  ])('panel %s, active %s, local %s, paths %j -> %s', (panel, active, local, paths, want) => {
    expect(acceptsDrop(panel, active, local, paths)).toBe(want)
  })

  it('uploads into the hovered folder, else the current one, else /', () => {
    expect(dropFolder('/h', '/c')).toBe('/h')
    expect(dropFolder(null, '/c')).toBe('/c')
    expect(dropFolder(null, '')).toBe('/')
    expect(dropFailureText('x: y')).toBe('本次上传存在失败项，详情见右上角"传输记录"面板。\n\nx: y')
  })
})

describe('context menus', () => {
  const keys = (items: { key: string }[]) => items.map((i) => i.key)
  it.each([
    ['folder', true, true, ['open', 'terminal', 'download', 'rename', 'refresh', 'delete', 'quickDelete']],
    ['file', false, true, ['terminal', 'preview', 'edit', 'download', 'rename', 'refresh', 'delete', 'quickDelete']],
    ['file, no editor', false, false, ['terminal', 'preview', 'download', 'rename', 'refresh', 'delete', 'quickDelete']],
  ])('entry menu of a %s', (_, isDir, editor, want) => {
    expect(keys(entryMenu({ isDir }, editor))).toEqual(want)
  })

  it('tree menu leaves renaming and deleting out for the root; blank menu', () => {
    expect(keys(treeMenu('/'))).toEqual(['mkdir', 'terminal', 'refresh'])
    expect(keys(treeMenu('/srv'))).toEqual(['mkdir', 'terminal', 'refresh', 'rename', 'delete', 'quickDelete'])
    expect(blankMenu().map((i) => i.label)).toEqual(['新建文件夹', '新建文件', '上传文件', '刷新'])
    expect(entryMenu({ isDir: false }, true).filter((i) => i.danger).map((i) => i.label)).toEqual(['删除', '快速删除'])
  })
})

describe('moving onto an existing name and uploading', () => {
  const entry = (name: string) => ({ name, path: '/dst/' + name, size: 0, mode: '-rw-r--r--', modTime: '', isDir: false })

  it.each([
    // [entries in the target, the user's answer, rename calls, result]
    [[], true, [['/src/a.txt', '/dst/a.txt', false]], '/dst/a.txt'],
    [[entry('a.txt')], true, [['/src/a.txt', '/dst/a.txt', true]], '/dst/a.txt'],
    [[entry('a.txt')], false, [], null],
    [[entry('b.txt')], false, [['/src/a.txt', '/dst/a.txt', false]], '/dst/a.txt'],
  ] as const)('target %j, answer %j', async (there, answer, calls, result) => {
    const renames: unknown[] = []
    const questions: string[] = []
    const moved = await moveEntry(
      {
        list: async () => [...there],
        confirmOverwrite: async (q) => {
          questions.push(q)
          return answer
        },
        rename: async (from, to, overwrite) => {
          renames.push([from, to, overwrite])
        },
      },
      '/src/a.txt',
      '/dst',
    )
    expect(renames).toEqual(calls)
    expect(moved).toBe(result)
    expect(questions.length).toBe(there.some((e) => e.name === 'a.txt') ? 1 : 0)
  })

  it('tells a failed listing from a failed rename', async () => {
    const steps = (failList: boolean) => ({
      list: async () => {
        if (failList) throw new Error('ls')
        return []
      },
      confirmOverwrite: async () => true,
      rename: async () => {
        throw new Error('mv')
      },
    })
    await expect(moveEntry(steps(true), '/src/a', '/dst')).rejects.toMatchObject({ stage: 'list' })
    await expect(moveEntry(steps(false), '/src/a', '/dst')).rejects.toMatchObject({ stage: 'rename' })
  })

  it.each([
    // [what the upload does, refreshed]
    ['two names', 1],
    ['no names (dialog cancelled)', 0],
    ['one file of a batch failed', 1],
    ['no native picker', 0],
  ])('upload: %s', async (what, refreshes) => {
    let refreshed = 0
    const notReady = new Error('application not ready')
    const run = uploadAndRefresh(
      async () => {
        if (what === 'two names') return ['a', 'b']
        if (what.startsWith('no names')) return []
        if (what.startsWith('one file')) throw new Error('b: 上传失败')
        throw notReady
      },
      async () => {
        refreshed++
      },
      (err) => err === notReady,
    )
    if (what.startsWith('one file') || what === 'no native picker') await expect(run).rejects.toBeTruthy()
    else await run
    expect(refreshed).toBe(refreshes)
  })
})
