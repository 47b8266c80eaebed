import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const call = vi.fn()
vi.mock('@/services/bridge', () => ({
  call: (...args: unknown[]) => call(...args),
  on: () => {},
  off: () => {},
}))

import { useTerminalsStore } from '../terminals'
import { useSshSessionsStore } from '../sshSessions'

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

const MISMATCH = 'SSH 连接失败: 主机指纹与已记录的不一致，可能存在中间人攻击风险'
const web = { id: 'h1', name: 'web', type: 'ssh' }

/** Answers ConnectSSH / ReconnectSSH with the given promise, everything else with null. */
function answerConnect(p: Promise<string>) {
  call.mockImplementation((name: string) =>
    name === 'ConnectionBind.ConnectSSH' || name === 'ConnectionBind.ReconnectSSH' ? p : Promise.resolve(null),
  )
}

function callsTo(name: string) {
  return call.mock.calls.filter((c) => c[0] === name).map((c) => c.slice(1))
}

beforeEach(() => {
  call.mockReset()
  call.mockResolvedValue(null)
  setActivePinia(createPinia())
})

describe('opening an SSH tab', () => {
  it('shows a connecting placeholder that becomes the session', async () => {
    const d = deferred<string>()
    answerConnect(d.promise)
    const ssh = useSshSessionsStore()
    const terms = useTerminalsStore()
    const done = ssh.openSSH(web)
    const pending = terms.sessions[0]
    expect(pending.id).toMatch(/^pending-ssh-h1-\d+$/)
    expect(pending).toMatchObject({ hostId: 'h1', hostName: 'web', type: 'ssh', status: 'connecting', isLocal: false })
    expect(ssh.loading).toBe(true)
    d.resolve('ssh-h1-1')
    expect(await done).toBe('ssh-h1-1')
    expect(terms.sessions.map((s) => [s.id, s.status])).toEqual([['ssh-h1-1', 'connected']])
    expect(terms.activeSessionId).toBe('ssh-h1-1')
    expect(ssh.loading).toBe(false)
    // the recent list is refreshed after a connection
    expect(callsTo('HostBind.ListHosts')).toHaveLength(1)
  })

  it('closing the tab while connecting closes the new session at once and leaves no tab', async () => {
    const d = deferred<string>()
    answerConnect(d.promise)
    const ssh = useSshSessionsStore()
    const terms = useTerminalsStore()
    const done = ssh.openSSH(web)
    await terms.close(terms.sessions[0].id)
    expect(callsTo('ConnectionBind.Disconnect')).toEqual([]) // a placeholder has no session yet
    d.resolve('ssh-h1-2')
    expect(await done).toBeNull()
    expect(terms.sessions).toEqual([])
    expect(callsTo('ConnectionBind.Disconnect')).toEqual([['ssh-h1-2']])
  })

  it('a changed host key removes the placeholder and raises the warning; other failures stay on the tab', async () => {
    const ssh = useSshSessionsStore()
    const terms = useTerminalsStore()
    answerConnect(Promise.reject(new Error(MISMATCH)))
    await ssh.openSSH(web)
    expect(terms.sessions).toEqual([])
    expect(ssh.hostKeyWarning).toEqual({ hostId: 'h1', hostName: 'web' })

    answerConnect(Promise.reject(new Error('SSH 连接失败: 连接 10.0.0.1:22 失败: refused')))
    await ssh.openSSH({ id: 'h2', name: 'db' })
    expect(terms.sessions).toHaveLength(1)
    expect(terms.sessions[0]).toMatchObject({ status: 'error', errorMessage: 'SSH 连接失败: 连接 10.0.0.1:22 失败: refused' })
  })

  it('trusting the new key calls the backend and clears the warning, even when it fails', async () => {
    const ssh = useSshSessionsStore()
    answerConnect(Promise.reject(new Error(MISMATCH)))
    await ssh.openSSH(web)
    await ssh.trustNewFingerprint('h1')
    expect(callsTo('ConnectionBind.TrustNewFingerprint')).toEqual([['h1']])
    expect(ssh.hostKeyWarning).toBeNull()

    await ssh.openSSH(web)
    call.mockRejectedValueOnce(new Error('无法连接到主机以获取指纹: timeout'))
    await expect(ssh.trustNewFingerprint('h1')).rejects.toThrow('无法连接到主机以获取指纹')
    expect(ssh.hostKeyWarning).toBeNull()
  })

  it('a local host opens the default local shell', async () => {
    const ssh = useSshSessionsStore()
    call.mockResolvedValue('local-1')
    await ssh.connectHost({ id: 'x', name: 'x', type: 'local' })
    expect(callsTo('ConnectionBind.ConnectLocal')).toEqual([[]])
    expect(callsTo('ConnectionBind.ConnectSSH')).toEqual([])
  })
})

describe('reconnecting an SSH tab that failed', () => {
  it('retries the placeholder with ReconnectSSH and takes the new id', async () => {
    const ssh = useSshSessionsStore()
    const terms = useTerminalsStore()
    answerConnect(Promise.reject(new Error('SSH 连接失败: timeout')))
    await ssh.openSSH(web)
    const failed = terms.sessions[0].id
    answerConnect(Promise.resolve('ssh-h1-3'))
    expect(await terms.reconnect(failed, 'h1')).toBe('ssh-h1-3')
    expect(callsTo('ConnectionBind.ReconnectSSH')).toEqual([[failed, 'h1']])
    expect(terms.sessions).toEqual([expect.objectContaining({ id: 'ssh-h1-3', status: 'connected', errorMessage: '' })])
    expect(terms.activeSessionId).toBe('ssh-h1-3')
  })
})
