import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const call = vi.fn()
vi.mock('@/services/bridge', () => ({
  call: (...args: unknown[]) => call(...args),
  on: () => {},
  off: () => {},
}))

import { useTerminalsStore } from '../terminals'
import { useWorkspaceStore } from '../workspace'

const saved = {
  version: 1,
  active: 0,
  tabs: [
    {
      root: { type: 'split', dir: 'row', ratio: 0.3, a: { type: 'pane', id: 'p0' }, b: { type: 'pane', id: 'p1' } },
      focused: 'p1',
      panes: {
        p0: { kind: 'local', hostId: 'local:bash', hostName: '本地 · bash', cwd: '/srv/app' },
        p1: { kind: 'ssh', hostId: 'h1', hostName: 'web' },
      },
    },
  ],
}

let seq = 0
function backend(mode: string, load: unknown) {
  call.mockImplementation(async (name: string, ...args: unknown[]) => {
    switch (name) {
      case 'WorkspaceBind.LoadWorkspace':
        return load
      case 'WorkspaceBind.GetRestoreMode':
        return mode
      case 'ConnectionBind.ConnectLocalShell':
      case 'ConnectionBind.ConnectLocalIn':
        return `local-${++seq}`
      case 'TerminalBind.WorkingDirectories':
        return Object.fromEntries((args[0] as string[]).map((id) => [id, `/work/${id}`]))
      case 'ConnectionBind.ConnectSSH':
        return `ssh-${++seq}`
      default:
        return null
    }
  })
}
const calls = (name: string) => call.mock.calls.filter((c) => c[0] === name).map((c) => c.slice(1))
const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve()
}

beforeEach(() => {
  call.mockReset()
  setActivePinia(createPinia())
  vi.useFakeTimers()
})

afterEach(() => {
  vi.useRealTimers()
})

describe('workspace store', () => {
  it('offers the saved workspace and saves nothing before the answer; restoring opens each pane in its place', async () => {
    backend('ask', { found: true, data: saved, notice: '' })
    const t = useTerminalsStore()
    const ws = useWorkspaceStore()
    await ws.start(false)
    expect(ws.offer?.tabs).toHaveLength(1)
    t.add({ id: 'x', hostId: 'local', hostName: 'Local', type: 'local', status: 'connected', isLocal: true, createdAt: 0 })
    await vi.advanceTimersByTimeAsync(1000)
    expect(calls('WorkspaceBind.SaveWorkspace')).toEqual([]) // the offered file is kept
    ws.accept()
    await settle()
    // The local shell starts where it was.
    expect(calls('ConnectionBind.ConnectLocalIn')).toEqual([['bash', '/srv/app']])
    expect(calls('ConnectionBind.ConnectSSH')).toEqual([['h1']])
    const tab = t.tabs[1]
    expect(tab.root).toEqual({ type: 'split', dir: 'row', ratio: 0.3, a: { type: 'pane', id: 'local-1' }, b: { type: 'pane', id: 'ssh-2' } })
    expect(tab.focused).toBe('ssh-2')
    // Saved a moment after: both tabs, session ids replaced by pane names.
    await vi.advanceTimersByTimeAsync(1000)
    const writes = calls('WorkspaceBind.SaveWorkspace')
    expect(writes.length).toBeGreaterThan(0)
    const doc = JSON.parse(writes[writes.length - 1][0] as string)
    expect(doc.tabs.map((x: { panes: Record<string, { hostId: string }> }) => Object.values(x.panes).map((p) => p.hostId))).toEqual([
      ['local'],
      ['local:bash', 'h1'],
    ])
    // Where each local shell is now, as the backend tells it.
    expect(doc.tabs.map((x: { panes: Record<string, { cwd?: string }> }) => Object.values(x.panes).map((p) => p.cwd))).toEqual([
      ['/work/x'],
      ['/work/local-1', undefined],
    ])
  })

  it.each([
    ['never: nothing offered', 'never', { found: true, data: saved, notice: '' }, 0, ''],
    ['always: restored at once', 'always', { found: true, data: saved, notice: '' }, 1, ''],
    ['an ignored file: the notice', 'ask', { found: true, data: null, notice: '上次的工作区文件已损坏，已忽略' }, 0, '上次的工作区文件已损坏，已忽略'],
    ['no file', 'ask', { found: false, data: null, notice: '' }, 0, ''],
  ])('%s', async (_name, mode, load, tabs, notice) => {
    backend(mode, load)
    const t = useTerminalsStore()
    const ws = useWorkspaceStore()
    await ws.start(false)
    expect(ws.offer).toBeNull()
    expect(ws.notice).toBe(notice)
    expect(t.tabs).toHaveLength(tabs)
  })

  it('a reload (sessions still running) offers nothing and only saves', async () => {
    backend('always', { found: true, data: saved, notice: '' })
    const ws = useWorkspaceStore()
    await ws.start(true)
    expect(calls('WorkspaceBind.LoadWorkspace')).toEqual([])
    expect(ws.offer).toBeNull()
  })
})
