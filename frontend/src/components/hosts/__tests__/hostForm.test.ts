import { describe, expect, it } from 'vitest'
import { emptyHostForm, openHostForm, parseTags, toHostInput, validateHostForm, type HostFormRecord } from '../hostForm'

function form(extra: Partial<HostFormRecord> = {}): HostFormRecord {
  return { ...emptyHostForm(), name: 'web', address: '10.0.0.1', username: 'root', password: 'pw', ...extra }
}

describe('host form checks', () => {
  it.each<[string, Partial<HostFormRecord>, boolean, Record<string, string>]>([
    ['a complete new host', {}, true, {}],
    ['blank fields after trimming', { name: '  ', address: ' ', username: '\t' }, true,
      { name: '请输入主机名称', address: '请输入主机地址', username: '请输入用户名' }],
    ['port 0', { port: 0 }, false, { port: '端口范围 1-65535' }],
    ['port 70000', { port: 70000 }, false, { port: '端口范围 1-65535' }],
    ['port cleared', { port: '' }, false, { port: '端口范围 1-65535' }],
    ['port not whole', { port: 22.5 }, false, { port: '端口范围 1-65535' }],
    ['port 1', { port: 1 }, false, {}],
    ['port 65535', { port: 65535 }, false, {}],
    ['new host without a password', { password: '' }, true, { password: '请输入密码' }],
    ['new host with a blank key', { authType: 'private_key', privateKey: ' \n' }, true, { privateKey: '请粘贴私钥内容' }],
    ['edited host keeps stored secrets when they are left empty', { password: '', authType: 'password' }, false, {}],
    ['edited host, key method, key left empty', { authType: 'private_key', privateKey: '' }, false, {}],
    ['new agent host needs no secret', { authType: 'agent', password: '' }, true, {}],
  ])('%s', (_, extra, isNew, errors) => {
    expect(validateHostForm(form(extra), isNew)).toEqual(errors)
  })
})

describe('opening and sending the host form', () => {
  it('copies a saved host over the defaults, forces ssh, parses tags and never carries secrets', () => {
    const saved: any = {
      id: 'h1', name: 'db', type: 'local', address: '10.0.0.2', port: 2222, username: 'admin',
      authType: 'private_key', groupId: 'g1', jumpHost: 'h0', remark: 'r', tags: '["a","b"]',
      aiPolicy: 'disabled', sortOrder: 30, lastConnectedAt: '2024-01-01T00:00:00Z',
      password: 'leaked', privateKey: 'leaked', passphrase: 'leaked',
    }
    expect(openHostForm(saved)).toEqual({
      id: 'h1', name: 'db', type: 'ssh', address: '10.0.0.2', port: 2222, username: 'admin',
      authType: 'private_key', password: '', privateKey: '', passphrase: '', groupId: 'g1',
      jumpHost: 'h0', identityFile: '', forwardAgent: false, remark: 'r', tags: ['a', 'b'], aiPolicy: 'disabled',
    })
    expect(openHostForm({ ...saved, authType: 'agent', identityFile: '~/.ssh/work' })).toMatchObject({
      authType: 'agent', identityFile: '~/.ssh/work',
    })
    // Agent forwarding opens as saved, and only a real true turns it on.
    expect(openHostForm({ ...saved, forwardAgent: true }).forwardAgent).toBe(true)
    expect(openHostForm({ ...saved, forwardAgent: 'yes' } as any).forwardAgent).toBe(false)
  })

  it('starts a new host from the defaults with a preset group', () => {
    const f = openHostForm({ groupId: 'g9' })
    expect(f).toEqual({ ...emptyHostForm(), groupId: 'g9' })
    expect('id' in f).toBe(false)
  })

  it.each([
    ['["x","y"]', ['x', 'y']],
    ['', []],
    ['null', []],
    ['not json', []],
    ['{"a":1}', []],
    [undefined, []],
  ])('tags %s read as %o', (text, tags) => {
    expect(parseTags(text)).toEqual(tags)
  })

  it('sends trimmed texts, type ssh and the id only when editing', () => {
    const input = toHostInput(form({ name: ' web ', address: ' 10.0.0.1 ', username: ' root ', type: 'local', tags: ['t'] }))
    expect(input).toMatchObject({ name: 'web', address: '10.0.0.1', username: 'root', type: 'ssh', port: 22, tags: ['t'] })
    expect('id' in input).toBe(false)
    expect(toHostInput(form({ id: 'h1' })).id).toBe('h1')
  })

  it.each<[string, Partial<HostFormRecord>, Record<string, unknown>]>([
    ['agent: no secret goes out, the identity file does (trimmed)',
      { authType: 'agent', password: 'typed', privateKey: 'k', passphrase: 'p', identityFile: ' ~/.ssh/work ' },
      { password: '', privateKey: '', passphrase: '', identityFile: '~/.ssh/work' }],
    ['password: an identity file left from switching is not sent',
      { authType: 'password', identityFile: '~/.ssh/work' },
      { password: 'pw', identityFile: '' }],
    ['agent forwarding is sent as set, with any auth type',
      { authType: 'password', forwardAgent: true },
      { forwardAgent: true }],
    ['agent forwarding stays off by default', {}, { forwardAgent: false }],
  ])('%s', (_, extra, want) => {
    expect(toHostInput(form(extra))).toMatchObject(want)
  })
})
