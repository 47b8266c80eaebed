import { describe, expect, it } from 'vitest'
import { createFileEditor } from '../editorModel'

// An editor over an in-memory server whose dialogs answer from a script.
function setup(files: Record<string, string> = {}, answers: boolean[] = []) {
  const dialogs: string[] = []
  const writes: string[] = []
  const ed = createFileEditor({
    read: async (s, p) => {
      const key = s + ':' + p
      if (!(key in files)) throw new Error('打开远程文件失败: no such file')
      return files[key]
    },
    write: async (s, p, c) => {
      if (p.includes('readonly')) throw new Error('创建远程文件失败: permission denied')
      writes.push(`${s}:${p}=${c}`)
    },
    confirm: async (o) => {
      dialogs.push('confirm ' + o.message)
      return answers.shift() ?? false
    },
    alert: async (o) => {
      dialogs.push('alert ' + o.message)
    },
  })
  return { ed, dialogs, writes }
}

describe('file editor', () => {
  it('pins to the first session, refuses another until all tabs are closed', async () => {
    const { ed, dialogs } = setup({ 's1:/a': 'A', 's2:/b': 'B' })
    await ed.open('s1', '/a')
    expect(ed.state.pinnedSessionId).toBe('s1')
    expect(await ed.open('s2', '/b')).toBeNull()
    expect(dialogs[0]).toMatch(/^alert 当前编辑器已绑定另一个会话（s1…）/)
    ed.closeAll()
    expect(await ed.open('s2', '/b')).toBe('editor-s2-/b')
    expect(ed.state.pinnedSessionId).toBe('s2')
  })

  it('refuses binary extensions before reading; a failed read keeps the tab with its error', async () => {
    const { ed, dialogs } = setup({ 's:/Makefile': 'all:\n' })
    expect(await ed.open('s', '/report.PDF')).toBeNull()
    expect(ed.state.tabs).toHaveLength(0)
    await ed.open('s', '/Makefile')
    await ed.open('s', '/missing')
    await ed.open('s', '/big', 'big', 6 * 1024 * 1024)
    expect(ed.state.tabs.map((t) => [t.name, t.loading, t.error, t.content])).toEqual([
      ['Makefile', false, '', 'all:\n'],
      ['missing', false, '打开远程文件失败: no such file', ''],
      ['big', false, '文件过大 (6.0 MB)，超过编辑器上限 5 MB。请用专业工具打开', ''],
    ])
    expect(dialogs).toEqual([
      'alert 无法编辑「report.PDF」\n\n「.pdf」是二进制/压缩/媒体文件，不支持文本编辑\n\n请下载到本地用专业工具打开。',
      'alert 读取文件失败：打开远程文件失败: no such file',
      'alert 读取文件失败：文件过大 (6.0 MB)，超过编辑器上限 5 MB。请用专业工具打开',
    ])
  })

  it('reopening activates the open tab and brings the editor back', async () => {
    const { ed } = setup({ 's:/a': 'A', 's:/b': 'B' })
    await ed.open('s', '/a')
    await ed.open('s', '/b')
    ed.setMinimized(true)
    await ed.open('s', '/a')
    expect([ed.state.tabs.length, ed.state.activeId, ed.state.minimized]).toEqual([2, 'editor-s-/a', false])
  })

  it('marks unsaved changes, saves only dirty tabs and keeps failures on the tab', async () => {
    const { ed, dialogs, writes } = setup({ 's:/a': 'A', 's:/readonly': 'R' })
    const id = (await ed.open('s', '/a'))!
    ed.edit(id, 'AB')
    expect(ed.activeTab()?.dirty).toBe(true)
    ed.edit(id, 'A')
    expect(ed.activeTab()?.dirty).toBe(false)
    expect(await ed.save(id)).toBe(false) // not dirty: nothing written
    ed.edit(id, 'A2')
    expect(await ed.save(id)).toBe(true)
    expect(writes).toEqual(['s:/a=A2'])
    expect(ed.activeTab()).toMatchObject({ original: 'A2', dirty: false, saving: false })
    const ro = (await ed.open('s', '/readonly'))!
    ed.edit(ro, 'x')
    expect(await ed.save(ro)).toBe(false)
    expect(ed.activeTab()).toMatchObject({ dirty: true, error: '创建远程文件失败: permission denied' })
    expect(dialogs.at(-1)).toBe('alert 保存失败：创建远程文件失败: permission denied')
  })

  it('asks before closing a dirty tab; the next tab, else the previous, becomes active', async () => {
    const { ed, dialogs } = setup({ 's:/a': 'A', 's:/b': 'B', 's:/c': 'C' }, [false, true])
    for (const p of ['/a', '/b', '/c']) await ed.open('s', p)
    ed.activate('editor-s-/b')
    ed.edit('editor-s-/b', 'changed')
    expect(await ed.closeTab('editor-s-/b')).toBe(false)
    expect(dialogs.at(-1)).toBe('confirm 「b」有未保存的修改，确定关闭？')
    expect(await ed.closeTab('editor-s-/b')).toBe(true)
    expect(ed.state.activeId).toBe('editor-s-/c')
    await ed.closeTab('editor-s-/c')
    expect(ed.state.activeId).toBe('editor-s-/a')
    await ed.closeTab('editor-s-/a')
    expect([ed.state.tabs.length, ed.state.activeId, ed.state.pinnedSessionId]).toEqual([0, null, null])
  })

  it('closing the editor asks only when something is unsaved', async () => {
    const { ed, dialogs } = setup({ 's:/a': 'A' }, [false])
    await ed.open('s', '/a')
    ed.edit('editor-s-/a', 'x')
    expect(await ed.requestClose()).toBe(false)
    expect(dialogs.at(-1)).toBe('confirm 有未保存的修改，确定关闭编辑器？')
    ed.edit('editor-s-/a', 'A')
    expect(await ed.requestClose()).toBe(true)
    expect(ed.state.tabs).toHaveLength(0)
  })
})
