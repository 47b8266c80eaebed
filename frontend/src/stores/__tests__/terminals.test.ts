import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

type Handler = (ev: { data: unknown }) => void
const handlers = new Map<string, Set<Handler>>()
const call = vi.fn()

vi.mock('@/services/bridge', () => ({
  call: (...args: unknown[]) => call(...args),
  on: (name: string, h: Handler) => {
    if (!handlers.has(name)) handlers.set(name, new Set())
    handlers.get(name)!.add(h)
  },
  off: (name: string, h: Handler) => handlers.get(name)?.delete(h),
}))

import { useTerminalsStore, type TerminalSession } from '../terminals'

function emit(name: string, data: unknown) {
  for (const h of [...(handlers.get(name) ?? [])]) h({ data })
}

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

function entry(id: string, extra: Partial<TerminalSession> = {}): TerminalSession {
  return {
    id,
    hostId: 'local',
    hostName: 'Local',
    type: 'local',
    status: 'connected',
    isLocal: true,
    createdAt: 0,
    ...extra,
  }
}

function callsTo(name: string) {
  return call.mock.calls.filter((c) => c[0] === name).map((c) => c.slice(1))
}

beforeEach(() => {
  handlers.clear()
  call.mockReset()
  call.mockResolvedValue(null)
  setActivePinia(createPinia())
})

describe('terminals store: list operations', () => {
  it('activates added entries and falls back to the last one on removal', () => {
    const s = useTerminalsStore()
    s.add(entry('a'))
    s.add(entry('b'))
    s.add(entry('c'), false)
    expect(s.activeSessionId).toBe('b')
    s.setActive('a')
    s.remove('a')
    expect(s.activeSessionId).toBe('c')
    s.remove('b')
    s.remove('c')
    expect(s.activeSessionId).toBeNull()
    expect(s.activeSession).toBeNull()
    // every change of the active tab reaches the backend, "" for none
    expect(callsTo('TerminalBind.SetActiveSession').map((a) => a[0])).toEqual(['a', 'b', 'a', 'c', ''])
  })

  it('replace keeps position and activity; setActive ignores unknown ids', () => {
    const s = useTerminalsStore()
    s.add(entry('a'))
    s.add(entry('b'))
    s.setActive('a')
    s.replace('a', entry('a2'))
    expect(s.sessions.map((x) => x.id)).toEqual(['a2', 'b'])
    expect(s.activeSessionId).toBe('a2')
    s.setActive('nope')
    expect(s.activeSessionId).toBe('a2')
    s.markError('b', 'boom')
    expect(s.sessions[1]).toMatchObject({ status: 'error', errorMessage: 'boom' })
  })
})

describe('terminals store: opening local shells', () => {
  it('shows a placeholder, then the real session', async () => {
    const s = useTerminalsStore()
    const d = deferred<string>()
    call.mockImplementation((name: string) =>
      name === 'ConnectionBind.ConnectLocalShell' ? d.promise : Promise.resolve(null),
    )
    const p = s.openLocal('/bin/zsh', 'zsh')
    expect(s.sessions).toHaveLength(1)
    const placeholder = s.sessions[0]
    expect(placeholder.id).toMatch(/^pending-local-\d+$/)
    expect(placeholder).toMatchObject({
      hostId: 'local:/bin/zsh',
      hostName: '本地 · zsh',
      type: 'local',
      status: 'connecting',
      isLocal: true,
    })
    expect(s.loading).toBe(true)
    d.resolve('local-42')
    expect(await p).toBe('local-42')
    expect(s.sessions.map((x) => [x.id, x.status])).toEqual([['local-42', 'connected']])
    expect(s.activeSession?.id).toBe('local-42')
    expect(s.loading).toBe(false)
    expect(callsTo('ConnectionBind.ConnectLocalShell')).toEqual([['/bin/zsh']])
  })

  it('uses the default shell without an id and names the tab Local', async () => {
    const s = useTerminalsStore()
    call.mockImplementation((name: string) =>
      Promise.resolve(name === 'ConnectionBind.ConnectLocal' ? 'local-1' : null),
    )
    await s.openLocal()
    expect(s.sessions[0]).toMatchObject({ id: 'local-1', hostId: 'local', hostName: 'Local' })
  })

  it('closes a session that connects after its placeholder was closed', async () => {
    const s = useTerminalsStore()
    const d = deferred<string>()
    call.mockImplementation((name: string) =>
      name === 'ConnectionBind.ConnectLocal' ? d.promise : Promise.resolve(null),
    )
    const p = s.openLocal()
    await s.close(s.sessions[0].id)
    expect(s.sessions).toHaveLength(0)
    expect(callsTo('ConnectionBind.Disconnect')).toEqual([]) // nothing to close yet
    d.resolve('local-7')
    expect(await p).toBeNull()
    expect(s.sessions).toHaveLength(0)
    expect(callsTo('ConnectionBind.Disconnect')).toEqual([['local-7']])
  })

  it('keeps a failed placeholder as an error tab', async () => {
    const s = useTerminalsStore()
    call.mockImplementation((name: string) =>
      name === 'ConnectionBind.ConnectLocal'
        ? Promise.reject(new Error('创建本地终端失败: no pty'))
        : Promise.resolve(null),
    )
    await s.openLocal()
    expect(s.sessions[0]).toMatchObject({ status: 'error', errorMessage: '创建本地终端失败: no pty' })
  })
})

describe('terminals store: reconnect and backend events', () => {
  it('reconnects a local tab under a new id and closes the finished shell', async () => {
    const s = useTerminalsStore()
    s.add(entry('local-1', { hostId: 'local:/bin/bash', status: 'disconnected' }))
    s.add(entry('local-2'))
    call.mockImplementation((name: string) =>
      Promise.resolve(name === 'ConnectionBind.ReconnectSSH' ? 'local-3' : null),
    )
    expect(await s.reconnect('local-1', 'local:/bin/bash')).toBe('local-3')
    expect(callsTo('ConnectionBind.ReconnectSSH')).toEqual([['local-1', 'local:/bin/bash']])
    expect(s.sessions.map((x) => [x.id, x.status])).toEqual([
      ['local-3', 'connected'],
      ['local-2', 'connected'],
    ])
    expect(s.activeSessionId).toBe('local-3')
    expect(callsTo('ConnectionBind.Disconnect')).toEqual([['local-1']])
  })

  it('marks a failed reconnect as error', async () => {
    const s = useTerminalsStore()
    s.add(entry('local-1', { status: 'disconnected' }))
    call.mockImplementation((name: string) =>
      name === 'ConnectionBind.ReconnectSSH' ? Promise.reject(new Error('x')) : Promise.resolve(null),
    )
    await s.reconnect('local-1', 'local')
    expect(s.sessions[0]).toMatchObject({ id: 'local-1', status: 'error', errorMessage: 'x' })
  })

  it('follows disconnect and lock events of its sessions only while they are listed', () => {
    const s = useTerminalsStore()
    s.add(entry('local-1'))
    emit('terminal:lock:local-1', { sessionId: 'local-1', locked: true, reason: 'ai' })
    expect(s.locked['local-1']).toBe(true)
    emit('terminal:disconnected:local-1', { message: '本地终端进程已退出' })
    expect(s.activeSession?.status).toBe('disconnected')
    expect(s.disconnectMessages['local-1']).toBe('本地终端进程已退出')
    s.remove('local-1')
    expect(handlers.get('terminal:lock:local-1')?.size ?? 0).toBe(0)
    expect(handlers.get('terminal:disconnected:local-1')?.size ?? 0).toBe(0)
  })

  it('adds, focuses and removes sessions announced by the backend', () => {
    const s = useTerminalsStore()
    s.add(entry('local-1'))
    const info = { id: 'ssh-h-1', hostId: 'h', hostName: 'web', type: 'ssh', isLocal: false }
    emit('session:opened', info)
    emit('session:opened', info)
    expect(s.sessions.map((x) => [x.id, x.type, x.status])).toEqual([
      ['local-1', 'local', 'connected'],
      ['ssh-h-1', 'ssh', 'connected'],
    ])
    expect(s.activeSessionId).toBe('local-1') // not activated by itself
    emit('ui:focus-terminal', { sessionId: 'ssh-h-1' })
    expect(s.activeSessionId).toBe('ssh-h-1')
    emit('ui:focus-terminal', { sessionId: 'unknown' })
    expect(s.activeSessionId).toBe('ssh-h-1')
    emit('session:closed', { sessionId: 'ssh-h-1' })
    expect(s.sessions.map((x) => x.id)).toEqual(['local-1'])
    expect(s.activeSessionId).toBe('local-1')
  })

  it('drops the lock at once on take-over', () => {
    const s = useTerminalsStore()
    s.add(entry('local-1'))
    emit('terminal:lock:local-1', { locked: true })
    s.forceUnlock('local-1')
    expect(s.locked['local-1']).toBe(false)
    emit('terminal:lock:local-1', { locked: true })
    expect(s.locked['local-1']).toBe(true) // a later lock shows again
  })
})

describe('terminals store: input and resize ordering', () => {
  it('sends input one call at a time, merging what was typed meanwhile, Ctrl+C alone', async () => {
    const s = useTerminalsStore()
    const gates: Array<() => void> = []
    call.mockImplementation((name: string) =>
      name === 'TerminalBind.SendInput' ? new Promise<null>((r) => gates.push(() => r(null))) : Promise.resolve(null),
    )
    const sent = () => callsTo('TerminalBind.SendInput').map((a) => a[1])
    for (const k of ['l', 's', ' ', '-', '\x03', 'x', 'y']) s.sendInput('local-1', k)
    expect(sent()).toEqual(['l'])
    const step = async () => {
      gates.shift()!()
      await new Promise((r) => setTimeout(r, 0))
    }
    await step()
    expect(sent()).toEqual(['l', 's -'])
    await step()
    expect(sent()).toEqual(['l', 's -', '\x03'])
    s.sendInput('local-1', 'z')
    await step()
    expect(sent()).toEqual(['l', 's -', '\x03', 'xyz'])
    await step()
    s.sendInput('local-2', 'q') // other sessions are independent
    expect(callsTo('TerminalBind.SendInput').at(-1)).toEqual(['local-2', 'q'])
  })

  it('says in the pane what input was refused, and forgets it with the session', async () => {
    const s = useTerminalsStore()
    s.add(entry('local-1'))
    call.mockImplementation((name: string) =>
      name === 'TerminalBind.SendInput'
        ? Promise.reject(new Error('终端程序未读取输入: 已有 4194304 字节等待, 上限 4194304 字节'))
        : Promise.resolve(null),
    )
    s.sendInput('local-1', 'ls\r')
    s.sendInput('local-2', 'q') // a session already gone leaves no notice behind
    await new Promise((r) => setTimeout(r, 0))
    expect(s.inputNotices).toEqual({
      'local-1': '输入未送达: 终端程序未读取输入: 已有 4194304 字节等待, 上限 4194304 字节',
    })
    s.remove('local-1')
    expect(s.inputNotices).toEqual({})
  })

  it('holds keys typed just after a take-over until the backend has let the terminal go', async () => {
    const s = useTerminalsStore()
    const unlock = deferred<null>()
    call.mockImplementation((name: string) =>
      name === 'McpBind.ForceUnlockSession' ? unlock.promise : Promise.resolve(null),
    )
    s.locked['local-1'] = true
    s.forceUnlock('local-1')
    expect(s.locked['local-1']).toBe(false)
    s.sendInput('local-1', 'echo mine\r')
    await new Promise((r) => setTimeout(r, 0))
    expect(callsTo('TerminalBind.SendInput')).toEqual([])
    unlock.resolve(null)
    await new Promise((r) => setTimeout(r, 0))
    expect(callsTo('TerminalBind.SendInput')).toEqual([['local-1', 'echo mine\r']])
    s.sendInput('local-1', 'x') // once released, nothing waits
    expect(callsTo('TerminalBind.SendInput').at(-1)).toEqual(['local-1', 'x'])
  })

  it('keeps only the latest size while a resize is under way', async () => {
    const s = useTerminalsStore()
    const gates: Array<() => void> = []
    call.mockImplementation((name: string) =>
      name === 'TerminalBind.ResizeTerminal' ? new Promise<null>((r) => gates.push(() => r(null))) : Promise.resolve(null),
    )
    s.resize('local-1', 80, 24)
    s.resize('local-1', 100, 30)
    s.resize('local-1', 120, 40)
    gates.shift()!()
    await new Promise((r) => setTimeout(r, 0))
    expect(callsTo('TerminalBind.ResizeTerminal')).toEqual([
      ['local-1', 80, 24],
      ['local-1', 120, 40],
    ])
  })
})

describe('terminals store: sessions brought back after a reload', () => {
  it('adds the backend sessions it does not know, once, and activates the first', async () => {
    call.mockImplementation(async (name: string) =>
      name === 'ConnectionBind.GetSessions'
        ? [
            { id: 'local-1', hostId: 'local', hostName: 'Local', type: 'local', isLocal: true },
            { id: 'ssh-2', hostId: 'h1', hostName: 'web', type: 'ssh', isLocal: false },
          ]
        : null,
    )
    const s = useTerminalsStore()
    s.add(entry('ssh-2', { hostId: 'h1', hostName: 'web', type: 'ssh', isLocal: false }), false)
    const [first, second] = await Promise.all([s.restore(), s.restore()])
    expect(first).toEqual(['local-1'])
    expect(second).toBe(first)
    expect(s.sessions.map((x) => [x.id, x.type, x.isLocal, x.status])).toEqual([
      ['ssh-2', 'ssh', false, 'connected'],
      ['local-1', 'local', true, 'connected'],
    ])
    expect(s.activeSessionId).toBe('local-1')
    // A later call (the workspace built again) adds nothing more.
    expect(await s.restore()).toEqual([])
    expect(callsTo('ConnectionBind.GetSessions')).toHaveLength(2)
  })

  it('keeps the active tab and survives a failed lookup', async () => {
    const s = useTerminalsStore()
    s.add(entry('a'))
    call.mockRejectedValueOnce(new Error('down'))
    expect(await s.restore()).toEqual([])
    expect(s.activeSessionId).toBe('a')
    expect(s.loading).toBe(false)
  })
})

describe('terminals store: closing a tab whose shell runs a program', () => {
  async function closeWith(busy: boolean, answer: boolean | null, tab: Partial<TerminalSession> = {}) {
    const dialog = await import('@/services/dialog')
    call.mockImplementation(async (name: string) => (name === 'TerminalBind.IsBusy' ? busy : null))
    const s = useTerminalsStore()
    s.add(entry('t', tab))
    const done = s.close('t')
    // Let the busy check run; answer the question when one is asked.
    for (let i = 0; i < 5; i++) await Promise.resolve()
    const asked = dialog.currentDialog.value !== null
    if (asked && answer !== null) dialog.answerDialog(answer)
    await done
    return { asked, closed: !s.has('t'), disconnected: callsTo('ConnectionBind.Disconnect').length > 0 }
  }

  it.each([
    { name: 'an idle local shell closes without a question', busy: false, answer: null, tab: {}, asked: false, closed: true },
    { name: 'a busy local shell asks; yes closes', busy: true, answer: true, tab: {}, asked: true, closed: true },
    { name: 'a busy local shell asks; no keeps the tab and the session', busy: true, answer: false, tab: {}, asked: true, closed: false },
    {
      name: 'an SSH tab is not checked',
      busy: true,
      answer: null,
      tab: { type: 'ssh' as const, isLocal: false },
      asked: false,
      closed: true,
    },
    {
      name: 'an ended shell is not checked',
      busy: true,
      answer: null,
      tab: { status: 'disconnected' as const },
      asked: false,
      closed: true,
    },
  ])('$name', async ({ busy, answer, tab, asked, closed }) => {
    const r = await closeWith(busy, answer, tab)
    expect(r.asked).toBe(asked)
    expect(r.closed).toBe(closed)
    expect(r.disconnected).toBe(closed)
    if (!asked) expect(callsTo('TerminalBind.IsBusy').length).toBe(tab.isLocal === false || tab.status ? 0 : 1)
  })
})

describe('terminals store: panes of a tab', () => {
  const layoutOf = (s: ReturnType<typeof useTerminalsStore>) =>
    s.tabs.map((t) => ({ root: JSON.stringify(t.root), focused: t.focused, maximized: t.maximized }))

  it('splits beside a pane, closes with collapse and hands the focus on', () => {
    const s = useTerminalsStore()
    s.add(entry('a'))
    s.add(entry('b'), true, { beside: 'a', dir: 'row' })
    s.add(entry('c'), true, { beside: 'b', dir: 'column' })
    s.add(entry('x')) // a tab of its own
    s.add(entry('y'), true, { beside: 'gone', dir: 'row' }) // nothing to sit beside: a tab
    expect(s.tabs.map((t) => t.root.type)).toEqual(['split', 'pane', 'pane'])
    s.setActive('c')
    expect(s.activeTab?.id).toBe(s.tabs[0].id)
    // Closing c: b takes its place and the focus
    s.remove('c')
    expect(s.activeSessionId).toBe('b')
    expect(s.tabs[0].root).toEqual({ type: 'split', dir: 'row', ratio: 0.5, a: { type: 'pane', id: 'a' }, b: { type: 'pane', id: 'b' } })
    // Closing the last pane of a tab closes the tab; the focus goes to the last tab
    s.remove('a')
    s.remove('b')
    expect(s.tabs).toHaveLength(2)
    expect(s.activeSessionId).toBe('y')
  })

  it('a placeholder pane becomes its session in place', () => {
    const s = useTerminalsStore()
    s.add(entry('a'))
    s.add(entry('pending-local-1', { status: 'connecting' }), true, { beside: 'a', dir: 'column' })
    s.replace('pending-local-1', entry('local-9'))
    expect(layoutOf(s)).toEqual([
      {
        root: JSON.stringify({ type: 'split', dir: 'column', ratio: 0.5, a: { type: 'pane', id: 'a' }, b: { type: 'pane', id: 'local-9' } }),
        focused: 'local-9',
        maximized: null,
      },
    ])
  })

  it('moves the focus by direction, maximises and remembers each tab its focused pane', () => {
    const s = useTerminalsStore()
    s.add(entry('a'))
    s.add(entry('b'), true, { beside: 'a', dir: 'row' })
    s.add(entry('x'))
    s.setActiveTab(s.tabs[0].id)
    expect(s.activeSessionId).toBe('b') // the pane that had the focus in that tab
    expect(s.moveFocus('left')).toBe(true)
    expect(s.activeSessionId).toBe('a')
    expect(s.moveFocus('left')).toBe(false) // the edge: the key goes to the shell
    expect(s.moveFocus('up')).toBe(false)
    s.toggleMaximize()
    expect(s.tabs[0].maximized).toBe('a')
    expect(s.moveFocus('right')).toBe(false) // the others are hidden
    s.setActive('b') // focusing a hidden pane shows the layout again
    expect(s.tabs[0].maximized).toBeNull()
    s.setActive('x')
    s.toggleMaximize()
    expect(s.tabs[1].maximized).toBeNull() // a single pane has nothing to hide
    s.setSplitRatio(s.tabs[0].id, '', 0.02)
    expect((s.tabs[0].root as { ratio: number }).ratio).toBeCloseTo(0.1)
  })

  it('a reload brings the panes back in their layouts; unknown sessions get tabs', async () => {
    localStorage.setItem(
      'velmora-layout',
      JSON.stringify({
        tabs: [
          {
            root: { type: 'split', dir: 'row', ratio: 0.3, a: { type: 'pane', id: 's1' }, b: { type: 'split', dir: 'column', ratio: 0.5, a: { type: 'pane', id: 's2' }, b: { type: 'pane', id: 'gone' } } },
            focused: 's2',
            maximized: null,
          },
          { root: { type: 'bogus' }, focused: 'x', maximized: null },
        ],
        active: 's2',
      }),
    )
    call.mockImplementation(async (name: string) =>
      name === 'ConnectionBind.GetSessions'
        ? ['s1', 's2', 's3'].map((id) => ({ id, hostId: 'local', hostName: 'Local', isLocal: true }))
        : null,
    )
    const s = useTerminalsStore()
    expect(await s.restore()).toEqual(['s1', 's2', 's3'])
    expect(layoutOf(s)).toEqual([
      {
        root: JSON.stringify({ type: 'split', dir: 'row', ratio: 0.3, a: { type: 'pane', id: 's1' }, b: { type: 'pane', id: 's2' } }),
        focused: 's2',
        maximized: null,
      },
      { root: JSON.stringify({ type: 'pane', id: 's3' }), focused: 's3', maximized: null },
    ])
    expect(s.activeSessionId).toBe('s2')
    // Changes are kept for the next reload; placeholders are left out.
    s.add(entry('pending-local-5', { status: 'connecting' }), true, { beside: 's3', dir: 'row' })
    await Promise.resolve()
    const stored = JSON.parse(localStorage.getItem('velmora-layout')!)
    expect(stored.tabs.map((t: { root: { type: string } }) => t.root.type)).toEqual(['split', 'pane'])
    // A stored value that is not JSON is ignored.
    localStorage.setItem('velmora-layout', '{"tabs": [')
    setActivePinia(createPinia())
    const again = useTerminalsStore()
    expect(await again.restore()).toEqual(['s1', 's2', 's3'])
    expect(again.tabs).toHaveLength(3)
    localStorage.removeItem('velmora-layout')
  })
})
