import { describe, expect, it } from 'vitest'
import { MAX_CWD, MAX_TABS, buildWorkspace, describeTabs, parseWorkspace } from '../workspaceDoc'
import { pane, type LayoutNode } from '../layout'

const row = (a: LayoutNode, b: LayoutNode, ratio = 0.5): LayoutNode => ({ type: 'split', dir: 'row', ratio, a, b })

const sessions = [
  { id: 'local-1', hostId: 'local:bash', hostName: '本地 · bash', type: 'local' as const },
  { id: 'ssh-7', hostId: 'h1', hostName: 'web', type: 'ssh' as const },
  { id: 'local-2', hostId: 'local', hostName: 'Local', type: 'local' as const },
]

describe('the saved workspace', () => {
  it('keeps layouts, what each pane runs and the active tab, without session ids', () => {
    const tabs = [
      { root: row(pane('local-1'), pane('ssh-7'), 0.3), focused: 'ssh-7' },
      { root: pane('local-2'), focused: 'local-2' },
      { root: pane('gone'), focused: 'gone' }, // a pane with no session: left out
    ]
    const doc = buildWorkspace(tabs, sessions, 'local-2')
    expect(doc).toEqual({
      version: 1,
      active: 1,
      tabs: [
        {
          root: row(pane('p0'), pane('p1'), 0.3),
          focused: 'p1',
          panes: {
            p0: { kind: 'local', hostId: 'local:bash', hostName: '本地 · bash' },
            p1: { kind: 'ssh', hostId: 'h1', hostName: 'web' },
          },
        },
        { root: pane('p0'), focused: 'p0', panes: { p0: { kind: 'local', hostId: 'local', hostName: 'Local' } } },
      ],
    })
    // What is written is what is read back.
    expect(parseWorkspace(JSON.parse(JSON.stringify(doc)))).toEqual(doc)
    expect(describeTabs(doc)).toEqual(['本地 · bash | web', 'Local'])
  })

  it('keeps where a local shell was, never for SSH panes nor a path that is no absolute one', () => {
    const tabs = [{ root: row(pane('local-1'), row(pane('ssh-7'), pane('local-2'))), focused: 'local-1' }]
    const cwds = { 'local-1': '/srv/app 2', 'ssh-7': '/home/web', 'local-2': 'relative/dir' }
    const doc = buildWorkspace(tabs, sessions, null, cwds)
    expect(Object.values(doc.tabs[0].panes).map((p) => p.cwd)).toEqual(['/srv/app 2', undefined, undefined])
    expect(parseWorkspace(JSON.parse(JSON.stringify(doc)))).toEqual(doc)
  })

  it.each([
    ['an absolute path', '/var/log', '/var/log'],
    ['a relative path', 'var/log', undefined],
    ['not a string', 42, undefined],
    ['longer than the limit', '/' + 'a'.repeat(MAX_CWD), undefined],
    ['a NUL inside', '/tmp/\0x', undefined],
  ])('a saved working directory: %s', (_name, cwd, kept) => {
    const doc = parseWorkspace({ version: 1, tabs: [{ root: { type: 'pane', id: 'p0' }, panes: { p0: { kind: 'local', hostId: 'local', cwd } } }] })
    expect(doc?.tabs[0].panes.p0.cwd).toBe(kept)
  })

  const good = { type: 'pane', id: 'p0' }
  const local = { kind: 'local', hostId: 'local', hostName: 'Local' }
  it.each([
    ['no tabs', { version: 1, tabs: [] }, null],
    ['a newer version', { version: 2, tabs: [{ root: good, panes: { p0: local } }] }, null],
    ['tabs not a list', { version: 1, tabs: {} }, null],
    ['a broken layout is dropped', { version: 1, tabs: [{ root: { type: 'x' }, panes: {} }, { root: good, panes: { p0: local } }] }, 1],
    ['a pane of unknown kind is dropped', { version: 1, tabs: [{ root: good, panes: { p0: { kind: 'telnet', hostId: 'x' } } }] }, null],
    ['a local pane must name a local shell', { version: 1, tabs: [{ root: good, panes: { p0: { kind: 'local', hostId: 'h1' } } }] }, null],
    ['an SSH pane needs its host', { version: 1, tabs: [{ root: good, panes: { p0: { kind: 'ssh', hostId: '' } } }] }, null],
    ['at most the tab limit', { version: 1, tabs: Array.from({ length: MAX_TABS + 10 }, () => ({ root: good, panes: { p0: local } })) }, MAX_TABS],
  ])('%s', (_name, data, tabs) => {
    const doc = parseWorkspace(data)
    if (tabs === null) expect(doc).toBeNull()
    else expect(doc?.tabs.length).toBe(tabs)
  })
})
