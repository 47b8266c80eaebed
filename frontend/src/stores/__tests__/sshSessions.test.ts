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
import { answerDialog, currentDialog } from '@/services/dialog'

// Rejections as the real bridge makes them (message, code, detail).
const { BridgeError: RealBridgeError } = await vi.importActual<typeof import('@/services/bridge')>('@/services/bridge')

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

const MISMATCH_TEXT = 'SSH 连接失败: 主机指纹与已记录的不一致，可能存在中间人攻击风险'
const fp = (c: string) => 'SHA256:' + c.repeat(43)
const detail = (offered: string) => ({ hostId: 'h1', host: '10.0.0.5:2222', keyType: 'ssh-ed25519', stored: fp('a'), offered })
const mismatch = (offered = fp('b')) => new RealBridgeError(MISMATCH_TEXT, 'host_key_mismatch', detail(offered))
const web = { id: 'h1', name: 'web', type: 'ssh' }

/** Answers by method name: a value, a function of the arguments, or (for Error values) a rejection. */
function answer(map: Record<string, unknown>) {
  call.mockImplementation((name: string, ...args: unknown[]) => {
    if (!(name in map)) return Promise.resolve(null)
    let v = map[name]
    if (typeof v === 'function') v = v(...args)
    if (v instanceof Error) return Promise.reject(v)
    return Promise.resolve(v)
  })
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
    answer({ 'ConnectionBind.ConnectSSH': () => d.promise })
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
    answer({ 'ConnectionBind.ConnectSSH': () => d.promise })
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

  it.each([
    ['the user\'s known_hosts', 'known_hosts'],
    ['Velmora\'s own record', ''],
  ])('the warning says where the recorded key comes from: %s', async (_name, source) => {
    const ssh = useSshSessionsStore()
    const d = source ? { ...detail(fp('b')), storedSource: source } : detail(fp('b'))
    answer({ 'ConnectionBind.ConnectSSH': new RealBridgeError(MISMATCH_TEXT, 'host_key_mismatch', d) })
    await ssh.openSSH(web)
    expect(ssh.hostKeyWarning).toMatchObject({ stored: fp('a'), storedSource: source })
  })

  it.each([
    ['a changed host key (by its code)', mismatch(), null],
    ['the same text without the code', new RealBridgeError(MISMATCH_TEXT), MISMATCH_TEXT],
    ['another coded failure', new RealBridgeError('SSH 连接失败: 获取凭据失败: 保险箱已锁定', 'vault_locked'), 'SSH 连接失败: 获取凭据失败: 保险箱已锁定'],
    ['an unreachable host', new RealBridgeError('SSH 连接失败: 连接 10.0.0.1:22 失败: refused'), 'SSH 连接失败: 连接 10.0.0.1:22 失败: refused'],
  ])('%s: the warning replaces the tab only for host_key_mismatch', async (_name, failure, tabError) => {
    const ssh = useSshSessionsStore()
    const terms = useTerminalsStore()
    answer({ 'ConnectionBind.ConnectSSH': failure })
    expect(await ssh.openSSH(web)).toBeNull()
    if (tabError === null) {
      expect(terms.sessions).toEqual([])
      expect(ssh.hostKeyWarning).toEqual({
        hostId: 'h1',
        hostName: 'web',
        host: '10.0.0.5:2222',
        keyType: 'ssh-ed25519',
        stored: fp('a'),
        offered: fp('b'),
        storedSource: '',
        resume: { kind: 'open', host: web },
      })
    } else {
      expect(ssh.hostKeyWarning).toBeNull()
      expect(terms.sessions).toHaveLength(1)
      expect(terms.sessions[0]).toMatchObject({ status: 'error', errorMessage: tabError })
    }
  })

  it('a tab closed before the changed key is reported raises no warning', async () => {
    const d = deferred<string>()
    answer({ 'ConnectionBind.ConnectSSH': () => d.promise })
    const ssh = useSshSessionsStore()
    const terms = useTerminalsStore()
    const done = ssh.openSSH(web)
    await terms.close(terms.sessions[0].id)
    d.reject(mismatch())
    await done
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

describe('trusting a changed host key', () => {
  it('trusts exactly the fingerprint shown, then opens the tab the user asked for', async () => {
    const ssh = useSshSessionsStore()
    const terms = useTerminalsStore()
    answer({ 'ConnectionBind.ConnectSSH': mismatch() })
    await ssh.openSSH(web)
    answer({ 'ConnectionBind.ConnectSSH': 'ssh-h1-5' })
    expect(await ssh.trustNewFingerprint()).toBe('ssh-h1-5')
    expect(callsTo('ConnectionBind.TrustNewFingerprint')).toEqual([['h1', fp('b')]])
    expect(ssh.hostKeyWarning).toBeNull()
    expect(callsTo('ConnectionBind.ConnectSSH')).toEqual([['h1'], ['h1']])
    expect(terms.sessions.map((s) => [s.id, s.status])).toEqual([['ssh-h1-5', 'connected']])
  })

  it.each([
    [
      'the server offers yet another key: the warning shows it and nothing connects',
      mismatch(fp('c')),
      fp('c'),
    ],
    ['any other failure clears the warning', new RealBridgeError('无法连接到主机以获取指纹: timeout'), null],
  ])('%s', async (_name, failure, offeredAfter) => {
    const ssh = useSshSessionsStore()
    answer({ 'ConnectionBind.ConnectSSH': mismatch() })
    await ssh.openSSH(web)
    answer({ 'ConnectionBind.TrustNewFingerprint': failure })
    await expect(ssh.trustNewFingerprint()).rejects.toThrow(failure.message)
    expect(ssh.hostKeyWarning?.offered ?? null).toBe(offeredAfter)
    expect(callsTo('ConnectionBind.ConnectSSH')).toHaveLength(1)
    if (offeredAfter) {
      // trusting again sends the fresh fingerprint
      answer({ 'ConnectionBind.ConnectSSH': 'ssh-h1-6' })
      expect(await ssh.trustNewFingerprint()).toBe('ssh-h1-6')
      expect(callsTo('ConnectionBind.TrustNewFingerprint').at(-1)).toEqual(['h1', fp('c')])
    }
  })

  it('cancelling leaves no tab and trusts nothing', async () => {
    const ssh = useSshSessionsStore()
    const terms = useTerminalsStore()
    answer({ 'ConnectionBind.ConnectSSH': mismatch() })
    await ssh.openSSH(web)
    ssh.dismissHostKeyWarning()
    expect(ssh.hostKeyWarning).toBeNull()
    expect(await ssh.trustNewFingerprint()).toBeNull()
    expect(callsTo('ConnectionBind.TrustNewFingerprint')).toEqual([])
    expect(terms.sessions).toEqual([])
  })
})

describe('reconnecting a tab', () => {
  /** A connected tab of host h1 whose shell has ended. */
  async function disconnectedTab() {
    const ssh = useSshSessionsStore()
    const terms = useTerminalsStore()
    answer({ 'ConnectionBind.ConnectSSH': 'ssh-h1-1' })
    await ssh.openSSH(web)
    terms.updateStatus('ssh-h1-1', 'disconnected')
    return { ssh, terms }
  }

  it('retries a failed placeholder with ReconnectSSH and takes the new id', async () => {
    const ssh = useSshSessionsStore()
    const terms = useTerminalsStore()
    answer({ 'ConnectionBind.ConnectSSH': new RealBridgeError('SSH 连接失败: timeout') })
    await ssh.openSSH(web)
    const failed = terms.sessions[0].id
    answer({ 'ConnectionBind.ReconnectSSH': 'ssh-h1-3' })
    expect(await ssh.reconnect(failed, 'h1')).toBe('ssh-h1-3')
    expect(callsTo('ConnectionBind.ReconnectSSH')).toEqual([[failed, 'h1']])
    expect(terms.sessions).toEqual([expect.objectContaining({ id: 'ssh-h1-3', status: 'connected', errorMessage: '' })])
    expect(terms.activeSessionId).toBe('ssh-h1-3')
  })

  it('a changed key shows the warning over the tab; trusting reconnects that tab', async () => {
    const { ssh, terms } = await disconnectedTab()
    answer({ 'ConnectionBind.ReconnectSSH': mismatch() })
    expect(await ssh.reconnect('ssh-h1-1', 'h1')).toBeNull()
    expect(terms.sessions[0]).toMatchObject({ id: 'ssh-h1-1', status: 'error', errorMessage: MISMATCH_TEXT })
    expect(ssh.hostKeyWarning).toMatchObject({
      hostId: 'h1',
      hostName: 'web',
      offered: fp('b'),
      resume: { kind: 'reconnect', sessionId: 'ssh-h1-1' },
    })

    answer({ 'ConnectionBind.ReconnectSSH': 'ssh-h1-2' })
    expect(await ssh.trustNewFingerprint()).toBe('ssh-h1-2')
    expect(callsTo('ConnectionBind.TrustNewFingerprint')).toEqual([['h1', fp('b')]])
    expect(callsTo('ConnectionBind.ReconnectSSH')).toEqual([['ssh-h1-1', 'h1'], ['ssh-h1-1', 'h1']])
    expect(terms.sessions.map((s) => [s.id, s.status])).toEqual([['ssh-h1-2', 'connected']])
    expect(ssh.hostKeyWarning).toBeNull()
  })

  it('a tab closed while the warning is up is not reconnected after trusting', async () => {
    const { ssh, terms } = await disconnectedTab()
    answer({ 'ConnectionBind.ReconnectSSH': mismatch() })
    await ssh.reconnect('ssh-h1-1', 'h1')
    await terms.close('ssh-h1-1')
    answer({})
    expect(await ssh.trustNewFingerprint()).toBeNull()
    expect(callsTo('ConnectionBind.TrustNewFingerprint')).toHaveLength(1)
    expect(callsTo('ConnectionBind.ReconnectSSH')).toHaveLength(1)
    expect(terms.sessions).toEqual([])
  })

  it('a pane tmux held is offered its session back after a changed key was trusted; yes types the attach', async () => {
    const { ssh } = await disconnectedTab()
    ssh.noteDropped('ssh-h1-1', { name: 'work' })
    answer({ 'ConnectionBind.ReconnectSSH': mismatch() })
    await ssh.reconnect('ssh-h1-1', 'h1')
    expect(callsTo('ConnectionBind.ListTmuxSessions')).toEqual([]) // nothing offered over a failure
    answer({
      'ConnectionBind.ReconnectSSH': 'ssh-h1-2',
      'ConnectionBind.ListTmuxSessions': [
        { name: 'other', attached: false, activity: 9 },
        { name: 'work', attached: false, activity: 1 },
      ],
    })
    await ssh.trustNewFingerprint()
    await vi.waitFor(() => expect(currentDialog.value?.options.message).toContain('“work”'))
    expect(callsTo('ConnectionBind.ListTmuxSessions')).toEqual([['ssh-h1-2']])
    expect(callsTo('TerminalBind.SendInput')).toEqual([])
    answerDialog(true)
    await vi.waitFor(() => expect(callsTo('TerminalBind.SendInput')).toEqual([['ssh-h1-2', "tmux attach-session -t '=work'\r"]]))
  })

  it.each([
    ['no hint: nothing is asked', null, [{ name: 'work', attached: false, activity: 1 }], false],
    ['the session is gone', { name: 'work' }, [], false],
    ['the user says no', { name: 'work' }, [{ name: 'work', attached: false, activity: 1 }], true],
  ])('%s', async (_name, hint, list, asked) => {
    const { ssh } = await disconnectedTab()
    ssh.noteDropped('ssh-h1-1', hint)
    answer({ 'ConnectionBind.ReconnectSSH': 'ssh-h1-2', 'ConnectionBind.ListTmuxSessions': list })
    await ssh.reconnect('ssh-h1-1', 'h1')
    for (let i = 0; i < 10; i++) await Promise.resolve()
    expect(!!currentDialog.value).toBe(asked)
    if (asked) answerDialog(false)
    for (let i = 0; i < 10; i++) await Promise.resolve()
    expect(callsTo('TerminalBind.SendInput')).toEqual([])
  })

  it('other failures stay on the tab without a warning', async () => {
    const { ssh, terms } = await disconnectedTab()
    answer({ 'ConnectionBind.ReconnectSSH': new RealBridgeError('SSH 连接失败: refused') })
    await ssh.reconnect('ssh-h1-1', 'h1')
    expect(terms.sessions[0]).toMatchObject({ status: 'error', errorMessage: 'SSH 连接失败: refused' })
    expect(ssh.hostKeyWarning).toBeNull()
  })
})
