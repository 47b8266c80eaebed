import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const call = vi.fn()
vi.mock('@/services/bridge', () => ({
  call: (...args: unknown[]) => call(...args),
  on: () => {},
  off: () => {},
}))

import { useTerminalsStore, type TerminalSession } from '../terminals'
import { useRecordingsStore } from '../recordings'

const entry = (id: string, status: TerminalSession['status'] = 'connected'): TerminalSession => ({
  id, hostId: 'local', hostName: 'Local', type: 'local', status, isLocal: true, createdAt: 0,
})
const flush = () => new Promise((r) => setTimeout(r, 0))
const started = () => call.mock.calls.filter((c) => c[0] === 'TerminalBind.StartRecording').map((c) => c[1])

beforeEach(() => {
  call.mockReset()
  setActivePinia(createPinia())
})

describe('recordings store', () => {
  it.each([
    // the setting, sessions opened later, what starts recording by itself
    [true, ['b', 'c'], ['b', 'c']],
    [false, ['b'], []],
  ])('录制会话 %s: only sessions opened after the page started', async (on, later, want) => {
    call.mockImplementation(async (name: string, id?: string) =>
      name === 'RecordingBind.GetRecordSessions' ? on : name === 'TerminalBind.StartRecording' ? `/r/${id}.cast` : null,
    )
    const t = useTerminalsStore()
    const r = useRecordingsStore()
    t.add(entry('a')) // already running when the page started
    await r.loadSetting()
    for (const id of later) t.add(entry(id))
    t.add(entry('pending-x', 'connecting'))
    await flush()
    expect(started()).toEqual(want)
    expect(Object.keys(r.active)).toEqual(want)
  })

  it('a saved host with its own 录制会话 records; other SSH sessions do not', async () => {
    call.mockImplementation(async (name: string, id?: string) =>
      name === 'RecordingBind.ListRecordHosts'
        ? ['web']
        : name === 'RecordingBind.GetRecordSessions'
          ? false
          : name === 'TerminalBind.StartRecording'
            ? `/r/${id}.cast`
            : null,
    )
    const t = useTerminalsStore()
    const r = useRecordingsStore()
    await r.loadSetting()
    const ssh = (id: string, hostId: string): TerminalSession => ({ ...entry(id), hostId, hostName: hostId, type: 'ssh', isLocal: false })
    t.add(ssh('w', 'web'))
    t.add(ssh('d', 'db'))
    t.add(entry('l'))
    await flush()
    expect(started()).toEqual(['w'])
    await r.setRecordHost('db', true)
    expect(call).toHaveBeenCalledWith('RecordingBind.SetRecordHost', 'db', true)
    t.add(ssh('d2', 'db'))
    await flush()
    expect(started()).toEqual(['w', 'd2'])
  })

  it('a failed start and a stop that reports why show on the pane', async () => {
    call.mockImplementation(async (name: string) => {
      if (name === 'TerminalBind.StartRecording') throw new Error('无法创建录像目录: /x')
      if (name === 'TerminalBind.StopRecording') throw new Error('录像已达到单个文件的大小上限，已停止录制')
      return null
    })
    const t = useTerminalsStore()
    const r = useRecordingsStore()
    t.add(entry('a'))
    await r.toggle('a')
    expect(r.active).toEqual({})
    expect(r.notices.a).toBe('无法开始录制: 无法创建录像目录: /x')
    r.active.a = '/r/a.cast'
    await r.toggle('a')
    expect(r.notices.a).toBe('录像已达到单个文件的大小上限，已停止录制')

    // Stopped by itself: the badge goes, the pane says why.
    r.active.a = '/r/a.cast'
    r.stoppedByItself({ sessionId: 'a', path: '/r/a.cast', reason: '录像写入失败（磁盘已满或目录不可写），已停止录制' })
    expect(r.active).toEqual({})
    expect(r.notices.a).toBe('录制已停止: 录像写入失败（磁盘已满或目录不可写），已停止录制')
  })
})
