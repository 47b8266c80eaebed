import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const call = vi.fn()
vi.mock('@/services/bridge', () => ({
  call: (...args: unknown[]) => call(...args),
  on: () => {},
  off: () => {},
}))

import { RELOAD_FAILED, pickRecent, useHostsStore, type Host } from '../hosts'

function host(id: string, lastConnectedAt: string | null): Host {
  return {
    id, name: id, type: 'ssh', address: '', port: 22, username: '', authType: 'password', groupId: '',
    jumpHost: '', remark: '', tags: '', aiPolicy: '', sortOrder: 0, lastConnectedAt,
  }
}

function names() {
  return call.mock.calls.map((c) => c[0])
}

beforeEach(() => {
  call.mockReset()
  call.mockImplementation(async (name: string) => (name.startsWith('HostBind.List') ? [] : 'new-id'))
  setActivePinia(createPinia())
})
afterEach(() => vi.restoreAllMocks())

describe('recent hosts', () => {
  it('keeps connected hosts only, newest first, at most five, reading nanosecond times', () => {
    const list = [
      host('never', null),
      host('h1', '2024-03-01T10:00:00.123456789Z'),
      host('h2', '2024-03-01T10:00:00.987654321Z'),
      host('h3', '2024-03-01T12:00:00+02:00'), // 10:00 UTC, older than both above
      host('h4', '2024-02-01T00:00:00Z'),
      host('h5', '2024-01-01T00:00:00Z'),
      host('h6', '2023-01-01T00:00:00Z'),
      host('bad', 'yesterday'),
    ]
    expect(pickRecent(list).map((h) => h.id)).toEqual(['h2', 'h1', 'h3', 'h4', 'h5'])
  })

  it('follows the loaded list, filling missing keys', async () => {
    call.mockImplementation(async (name: string) =>
      name === 'HostBind.ListHosts'
        ? [{ id: 'a', name: 'A', lastConnectedAt: '2024-01-01T00:00:00Z' }, { id: 'b', lastConnectedAt: null }]
        : [],
    )
    const s = useHostsStore()
    await s.loadAll()
    expect(s.recentHosts.map((h) => h.id)).toEqual(['a'])
    expect(s.hosts[1]).toMatchObject({ name: '', groupId: '', port: 0, tags: '' })
  })
})

describe('changes reload both lists', () => {
  it.each([
    ['add host', (s: any) => s.saveHost({ name: 'n' }), 'HostBind.AddHost', [{ name: 'n', id: '' }]],
    ['update host', (s: any) => s.saveHost({ id: 'h1', name: 'n' }), 'HostBind.UpdateHost', [{ id: 'h1', name: 'n' }]],
    ['delete host', (s: any) => s.deleteHost('h1'), 'HostBind.DeleteHost', ['h1']],
    ['add group', (s: any) => s.saveGroup({ name: 'G', parentId: 'p' }), 'HostBind.AddGroup',
      [{ id: '', name: 'G', parentId: 'p', sortOrder: 0 }]],
    ['rename group', (s: any) => s.saveGroup({ id: 'g1', name: 'G', parentId: '' }), 'HostBind.UpdateGroup',
      [{ id: 'g1', name: 'G', parentId: '', sortOrder: 0 }]],
    ['delete group', (s: any) => s.deleteGroup('g1'), 'HostBind.DeleteGroup', ['g1']],
    ['move host', (s: any) => s.moveHost('h1', '', 'h2', 'before'), 'HostBind.MoveHost', ['h1', '', 'h2', 'before']],
    ['move group', (s: any) => s.moveGroup('g1', 'g2', '', 'inside'), 'HostBind.MoveGroup', ['g1', 'g2', '', 'inside']],
  ])('%s', async (_, act, method, args) => {
    await act(useHostsStore())
    expect(call.mock.calls[0]).toEqual([method, ...args])
    expect(names().slice(1).sort()).toEqual(['HostBind.ListGroups', 'HostBind.ListHosts'])
  })

  it('a failed change still reloads and rejects; a failed reload only reaches the console', async () => {
    const s = useHostsStore()
    call.mockImplementation(async (name: string) => {
      if (name === 'HostBind.MoveGroup') throw new Error('不能把分组移入它自己的子分组')
      return []
    })
    await expect(s.moveGroup('g1', 'g2', '', 'inside')).rejects.toThrow('不能把分组移入它自己的子分组')
    expect(names()).toContain('HostBind.ListHosts')

    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    call.mockImplementation(async (name: string) => {
      if (name === 'HostBind.ListGroups') throw new Error('db gone')
      return name === 'HostBind.ListHosts' ? [] : 'id'
    })
    await expect(s.saveGroup({ name: 'G', parentId: '' })).resolves.toBe('id')
    expect(logged).toHaveBeenCalledWith(RELOAD_FAILED, expect.objectContaining({ message: 'db gone' }))
    expect(s.loading).toBe(false)
  })
})
