import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const call = vi.fn()
const confirmMock = vi.fn()

vi.mock('@/services/bridge', () => ({
  call: (...args: unknown[]) => call(...args),
  on: () => {},
  off: () => {},
}))
vi.mock('@/services/dialog', () => ({ confirm: (...a: unknown[]) => confirmMock(...a) }))

import { useTerminalsStore, type TerminalSession } from '../terminals'
import { useBroadcastStore } from '../broadcast'

function entry(id: string, extra: Partial<TerminalSession> = {}): TerminalSession {
  return { id, hostId: 'h', hostName: 'web', type: 'ssh', status: 'connected', isLocal: false, createdAt: 0, ...extra }
}

const manyCalls = () => call.mock.calls.filter((c) => c[0] === 'TerminalBind.SendInputMany').map((c) => [c[1], c[2]])
const flush = () => new Promise((r) => setTimeout(r, 0))

beforeEach(() => {
  call.mockReset()
  confirmMock.mockReset()
  call.mockImplementation(async (name: string, ids: string[]) =>
    name === 'TerminalBind.SendInputMany' ? { sent: ids, skipped: [] } : null,
  )
  setActivePinia(createPinia())
})

describe('broadcast store', () => {
  it('sends one call per batch, each member in its own cursor mode; others get only their own input', async () => {
    const t = useTerminalsStore()
    const b = useBroadcastStore()
    for (const id of ['a', 'b', 'c', 'x']) t.add(entry(id))
    t.add(entry('pending-1', { status: 'connecting' }))
    b.toggle('a')
    b.toggle('b')
    b.toggle('c')
    b.toggle('pending-1') // not a session yet: cannot join
    expect(b.members).toEqual(['a', 'b', 'c'])
    b.registerModes('b', () => ({ applicationCursor: true, bracketedPaste: false }))
    b.send('a', '\x1b[A')
    await flush()
    expect(manyCalls()).toEqual([
      [['a', 'c'], '\x1b[A'],
      [['b'], '\x1bOA'],
    ])
    call.mockClear()
    b.send('x', 'ls')
    await flush()
    expect(manyCalls()).toEqual([])
    expect(call.mock.calls.map((c) => c.slice(0, 3))).toEqual([['TerminalBind.SendInput', 'x', 'ls']])
  })

  it('members that ended leave; locked ones show why; the group stays on otherwise', async () => {
    const t = useTerminalsStore()
    const b = useBroadcastStore()
    for (const id of ['a', 'b', 'c', 'd']) t.add(entry(id))
    b.addTab(t.tabOf('a')!.id)
    b.addAllSsh()
    expect(b.members).toEqual(['a', 'b', 'c', 'd'])
    call.mockImplementation(async () => ({
      sent: ['a'],
      skipped: [
        { sessionId: 'b', reason: 'ended', message: '会话不存在: b' },
        { sessionId: 'c', reason: 'locked', message: '终端由 AI 控制中，输入未发送' },
      ],
    }))
    b.send('a', 'x')
    await flush()
    expect(b.members).toEqual(['a', 'c', 'd'])
    expect(b.refused.c).toBe('终端由 AI 控制中，输入未发送')
    // A disconnected or closed session leaves the group too; switching tabs does not end it.
    t.updateStatus('d', 'disconnected')
    await flush()
    expect(b.members).toEqual(['a', 'c'])
    t.setActive('c')
    t.remove('c')
    await flush()
    expect(b.members).toEqual(['a'])
    b.stop()
    expect(b.on).toBe(false)
  })

  it('a multi-line paste to several panes is confirmed once, then sent once to each', async () => {
    const t = useTerminalsStore()
    const b = useBroadcastStore()
    for (const id of ['a', 'b', 'c']) t.add(entry(id))
    for (const id of ['a', 'b', 'c']) b.toggle(id)
    b.registerModes('c', () => ({ applicationCursor: false, bracketedPaste: true }))
    confirmMock.mockResolvedValueOnce(false)
    expect(await b.paste('b', 'uptime\nwho\n')).toBe(false)
    expect(manyCalls()).toEqual([])
    confirmMock.mockResolvedValueOnce(true)
    expect(await b.paste('b', 'uptime\nwho\n')).toBe(true)
    await flush()
    expect(confirmMock).toHaveBeenCalledTimes(2)
    expect(manyCalls()).toEqual([
      [['b', 'a'], 'uptime\rwho\r'],
      [['c'], '\x1b[200~uptime\rwho\r\x1b[201~'],
    ])
    // One line: no question.
    expect(await b.paste('a', 'uptime')).toBe(true)
    expect(confirmMock).toHaveBeenCalledTimes(2)
  })
})
