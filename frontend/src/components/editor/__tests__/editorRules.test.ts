import { describe, expect, it } from 'vitest'
import {
  BINARY_TEXT, checkReadText, editorButtonTitle, extensionOf, lineCount, looksBinary, pinnedLabel, pinnedRefusal,
  refusalAlert, refusalReason, tabId, tooLargeText, TRUNCATED_TEXT,
} from '../editorRules'
import { languageFor } from '../languages'

describe('which files the editor takes', () => {
  it.each([
    ['/srv/Makefile', '', null],
    ['/srv/report.PDF', 'pdf', '「.pdf」是二进制/压缩/媒体文件，不支持文本编辑'],
    ['/srv/a.tar.gz', 'gz', '「.gz」是二进制/压缩/媒体文件，不支持文本编辑'],
    ['/srv/name.', '', null],
    ['/srv/.bashrc', 'bashrc', null],
    ['/srv/Cargo.lock', 'lock', '「.lock」是二进制/压缩/媒体文件，不支持文本编辑'],
    ['/x.d/readme', '', null], // a dot in a folder name does not count
    ['/etc/nginx.conf', 'conf', null],
  ])('%s', (path, ext, reason) => {
    expect(extensionOf(path)).toBe(ext)
    expect(refusalReason(path)).toBe(reason)
  })

  it('the refusal alert', () => {
    expect(refusalAlert('a.png', refusalReason('a.png'))).toBe(
      '无法编辑「a.png」\n\n「.png」是二进制/压缩/媒体文件，不支持文本编辑\n\n请下载到本地用专业工具打开。',
    )
    expect(refusalAlert('x', null)).toContain('该文件类型不支持文本编辑')
  })
})

describe('what a read answers', () => {
  const controls = (n: number, total: number) => '\x01'.repeat(n) + 'a'.repeat(total - n)
  it.each([
    ['empty file', '', null],
    ['Chinese text', '你好，世界\n'.repeat(1000), null],
    ['a NUL', 'abc\0def', BINARY_TEXT],
    ['exactly 5 % controls', controls(5, 100), null],
    ['over 5 % controls', controls(6, 100), BINARY_TEXT],
    ['controls after the first 8 KiB', 'a'.repeat(8192) + '\x01'.repeat(9000), null],
    ['5 MiB of ASCII', 'a'.repeat(5 * 1024 * 1024), null],
    ['one byte over 5 MiB', 'a'.repeat(5 * 1024 * 1024 + 1), TRUNCATED_TEXT],
    ['5 MiB of bytes as 3-byte characters', '文'.repeat(1_747_627), TRUNCATED_TEXT],
    ['not text', 42, BINARY_TEXT],
  ])('%s', (_, text, want) => {
    expect(checkReadText(text)).toBe(want)
  })

  it('tabs, line feeds and carriage returns are not control characters', () => {
    expect(looksBinary('\t\r\n'.repeat(100))).toBe(false)
    expect(looksBinary('\x7f'.repeat(10))).toBe(true)
  })

  it('the size message shows one decimal', () => {
    expect(tooLargeText(5 * 1024 * 1024 + 1)).toBe('文件过大 (5.0 MB)，超过编辑器上限 5 MB。请用专业工具打开')
  })
})

describe('editor texts', () => {
  it('tab id, pinned session, header button and line count', () => {
    expect(tabId('ssh-h-1', '/a b')).toBe('editor-ssh-h-1-/a b')
    expect(pinnedRefusal('ssh-1234567890')).toBe(
      '当前编辑器已绑定另一个会话（ssh-1234…），不能在它里面编辑其他会话的文件。请先关闭所有未保存的标签。',
    )
    expect(pinnedLabel('ssh-1234567890')).toEqual({ text: ' session: ssh-1234', title: '已绑定会话：ssh-1234567890' })
    expect(pinnedLabel(null).text).toBe('未绑定会话')
    expect(editorButtonTitle(2, true)).toBe('编辑器已折叠（2 个文件），点击展开')
    expect(editorButtonTitle(1, false)).toBe('编辑器（1 个文件），点击折叠')
    expect([lineCount(''), lineCount('a\n'), lineCount('a\nb\nc')]).toEqual([1, 2, 3])
  })

  it.each([
    ['/srv/app.ts', 'typescript'],
    ['/srv/Dockerfile', 'dockerfile'],
    ['/home/u/.bashrc', 'shell'],
    ['/etc/nginx/sites-enabled/default.conf', 'nginx'],
    ['/srv/config.YML', 'yaml'],
    ['/srv/Makefile', null],
    ['/srv/notes', null],
  ])('language of %s is %s', (path, key) => {
    expect(languageFor(path)).toBe(key)
  })
})
