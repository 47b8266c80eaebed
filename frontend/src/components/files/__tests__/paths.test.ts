import { describe, expect, it } from 'vitest'
import { baseName, breadcrumb, catCommand, cdCommand, isSameOrInside, joinPath, parentPath, shellQuote } from '../paths'

describe('remote path rules', () => {
  it.each([
    ['/', 'etc', '/etc'],
    ['/home', 'u', '/home/u'],
    ['/a b', '文件 "x"', '/a b/文件 "x"'],
  ])('join(%j, %j) = %j', (dir, name, want) => {
    expect(joinPath(dir, name)).toBe(want)
  })

  it.each([
    ['/', '/'],
    ['', '/'],
    ['/etc', '/'],
    ['etc', '/'],
    ['/home/u', '/home'],
    ['/home/u/a.txt', '/home/u'],
  ])('parent(%j) = %j', (path, want) => {
    expect(parentPath(path)).toBe(want)
  })

  it.each([
    ['/', '/'],
    ['/etc', 'etc'],
    ['/home/u/it\'s.txt', "it's.txt"],
    ['plain', 'plain'],
  ])('base(%j) = %j', (path, want) => {
    expect(baseName(path)).toBe(want)
  })

  it.each([
    ['/a', '/a', true],
    ['/a/b/c', '/a', true],
    ['/ab', '/a', false],
    ['/a', '/a/b', false],
    ['/x', '/', true],
  ])('isSameOrInside(%j, %j) = %j', (path, folder, want) => {
    expect(isSameOrInside(path, folder)).toBe(want)
  })

  it('breadcrumb walks from the root and skips empty elements', () => {
    expect(breadcrumb('/')).toEqual([{ name: '/', path: '/' }])
    expect(breadcrumb('/home//u/').map((c) => c.path)).toEqual(['/', '/home', '/home/u'])
    expect(breadcrumb('/home/u').map((c) => c.name)).toEqual(['/', 'home', 'u'])
  })
})

describe('terminal shortcuts quote the path for the shell', () => {
  it.each([
    ['/tmp/a b', "'/tmp/a b'"],
    ["/tmp/it's", "'/tmp/it'\\''s'"],
    ["''", "''\\'''\\'''"],
    ['/tmp/$(rm -rf x);`y`', "'/tmp/$(rm -rf x);`y`'"],
  ])('%j -> %j', (path, quoted) => {
    expect(shellQuote(path)).toBe(quoted)
  })

  it('cd and cat end in a carriage return; cat echoes a line end after the file', () => {
    expect(cdCommand("/srv/o'k")).toBe("cd '/srv/o'\\''k'\r")
    expect(catCommand('/etc/hosts')).toBe("cat '/etc/hosts'; echo\r")
  })
})
