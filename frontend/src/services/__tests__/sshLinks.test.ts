import { describe, expect, it } from 'vitest'
import type { Host } from '@/api/hosts'
import { hostForLink, hostPresetForLink } from '../sshLinks'

function host(id: string, over: Partial<Host>): Host {
  return {
    id,
    name: id,
    type: 'ssh',
    address: '10.0.0.1',
    port: 22,
    username: 'root',
    authType: 'password',
    groupId: '',
    jumpHost: '',
    remark: '',
    tags: '[]',
    aiPolicy: 'inherit',
    sortOrder: 0,
    lastConnectedAt: null,
    ...over,
  }
}

const hosts = [
  host('local', { type: 'local', address: 'web.example.com' }),
  host('web-root', { address: 'Web.Example.com', username: 'root' }),
  host('web-deploy', { address: 'web.example.com', username: 'deploy' }),
  host('web-2222', { address: 'web.example.com', port: 2222, username: 'deploy' }),
  host('v6', { address: '[::1]', port: 2200, username: 'me' }),
]

describe('hostForLink', () => {
  it.each([
    ['user and address', { user: 'deploy', host: 'web.example.com', port: 22 }, 'web-deploy'],
    ['no user: first saved host there', { user: '', host: 'web.example.com', port: 22 }, 'web-root'],
    ['address case and trailing dot', { user: 'root', host: 'WEB.example.com.', port: 22 }, 'web-root'],
    ['port decides', { user: 'deploy', host: 'web.example.com', port: 2222 }, 'web-2222'],
    ['IPv6 without brackets', { user: 'me', host: '::1', port: 2200 }, 'v6'],
    ['unknown user', { user: 'alice', host: 'web.example.com', port: 22 }, undefined],
    ['unknown port', { user: 'root', host: 'web.example.com', port: 2200 }, undefined],
    ['unknown address', { user: '', host: 'db.example.com', port: 22 }, undefined],
  ])('%s', (_name, link, want) => {
    expect(hostForLink(hosts, link)?.id).toBe(want)
  })
})

describe('hostPresetForLink', () => {
  it('fills the address, nothing else', () => {
    expect(hostPresetForLink({ user: 'me', host: 'db.example.com', port: 2222 })).toEqual({
      name: 'db.example.com',
      type: 'ssh',
      address: 'db.example.com',
      port: 2222,
      username: 'me',
    })
  })
})
