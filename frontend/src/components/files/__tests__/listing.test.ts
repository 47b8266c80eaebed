import { describe, expect, it } from 'vitest'
import { modTimeText, readEntries, sizeText, sortEntries, treeFolders, type FileInfo } from '../listing'

function e(name: string, isDir = false, size = 0): FileInfo {
  return { name, path: '/d/' + name, size, mode: isDir ? 'drwxr-xr-x' : '-rw-r--r--', modTime: '', isDir }
}

describe('listing', () => {
  it('sorts folders first, then by name, and the tree takes the folders only', () => {
    const list = [e('b.txt'), e('zdir', true), e('a.txt'), e('Adir', true), e('.hidden')]
    expect(sortEntries(list).map((x) => x.name)).toEqual(['Adir', 'zdir', '.hidden', 'a.txt', 'b.txt'])
    expect(treeFolders(list).map((x) => x.name)).toEqual(['Adir', 'zdir'])
    expect(list[0].name).toBe('b.txt') // the input is left as it was
  })

  it('checks each entry of an answer and bounds the count', () => {
    const raw = [
      null,
      'x',
      { name: 'ok', path: '/ok', size: 12, mode: '-rw-------', modTime: '2024-03-05T09:07:00Z', isDir: false },
      { name: '', path: '/no-name' },
      { name: 'dir', path: '/dir', isDir: true, size: 'big' },
      { name: 'more', path: '/more' },
    ]
    const { entries, cut } = readEntries(raw)
    expect(entries.map((x) => [x.name, x.size, x.isDir])).toEqual([
      ['ok', 12, false],
      ['dir', 0, true],
      ['more', 0, false],
    ])
    expect(cut).toBe(false)
    expect(readEntries(raw, 2)).toMatchObject({ cut: true, entries: [{ name: 'ok' }, { name: 'dir' }] })
    expect(readEntries(null)).toEqual({ entries: [], cut: false })
    expect(readEntries([{ name: 'x'.repeat(10_000), path: '/x' }]).entries[0].name).toHaveLength(8192)
  })

  it.each([
    [e('d', true, 4096), '---'],
    [e('f', false, 0), '0 B'],
    [e('f', false, 1536), '1.5 KB'],
  ])('size column of %o is %j', (entry, want) => {
    expect(sizeText(entry)).toBe(want)
  })

  it('time column: month, day, hours and minutes; empty when unreadable', () => {
    const d = new Date(2024, 2, 5, 9, 7)
    expect(modTimeText(d.toISOString())).toBe(
      d.toLocaleString('zh-CN', { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' }),
    )
    expect(modTimeText(d.toISOString())).toMatch(/03.05.*09:07/)
    expect(modTimeText('')).toBe('')
    expect(modTimeText('not a time')).toBe('')
  })
})
