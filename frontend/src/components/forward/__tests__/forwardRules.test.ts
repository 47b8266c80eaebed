import { describe, expect, it } from 'vitest'
import type { ForwardRule, ForwardStatus } from '@/api/forward'
import {
  actionsFor,
  applyStatus,
  copyAddress,
  describeRule,
  hostsWithActiveForwards,
  isIpAddress,
  isLoopbackBind,
  newForwardForm,
  toRule,
  validateForwardForm,
  type ForwardForm,
} from '../forwardRules'

function form(over: Partial<ForwardForm> = {}): ForwardForm {
  return { ...newForwardForm('h1', 'local'), bindPort: 8080, targetHost: 'db', targetPort: 5432, ...over }
}

describe('the rule form', () => {
  it.each([
    ['port 0', { bindPort: 0 }, 'bindPort'],
    ['port 65536', { bindPort: 65536 }, 'bindPort'],
    ['port -1', { bindPort: -1 }, 'bindPort'],
    ['port abc', { bindPort: 'abc' }, 'bindPort'],
    ['port 80.5', { bindPort: '80.5' }, 'bindPort'],
    ['target port empty', { targetPort: '' }, 'targetPort'],
    ['bind not an address', { bindAddress: 'laptop' }, 'bindAddress'],
    ['bind 999.1.1.1', { bindAddress: '999.1.1.1' }, 'bindAddress'],
    ['target empty', { targetHost: ' ' }, 'targetHost'],
    ['target with NUL', { targetHost: 'db\u0000x' }, 'targetHost'],
    ['target with newline', { targetHost: 'db\nx' }, 'targetHost'],
    ['target of 1 MB', { targetHost: 'a'.repeat(1 << 20) }, 'targetHost'],
    ['LAN bind unconfirmed', { bindAddress: '0.0.0.0' }, 'allowNonLoopback'],
    ['v6 any unconfirmed', { bindAddress: '::' }, 'allowNonLoopback'],
  ] as const)('%s is refused', (_name, over, field) => {
    expect(Object.keys(validateForwardForm(form(over as Partial<ForwardForm>)))).toEqual([field])
  })

  it.each([
    ['defaults', {}],
    ['v6 loopback', { bindAddress: '::1' }],
    ['LAN bind confirmed', { bindAddress: '192.168.1.5', allowNonLoopback: true }],
    ['remote on localhost', { kind: 'remote', bindAddress: 'localhost' }],
    ['dynamic without target', { kind: 'dynamic', targetHost: '', targetPort: '' }],
    ['ports as text', { bindPort: '8080', targetPort: '5432' }],
  ] as const)('%s passes', (_name, over) => {
    expect(validateForwardForm(form(over as Partial<ForwardForm>))).toEqual({})
  })

  it('sends numbers, the default bind, and the LAN confirmation only where it matters', () => {
    const r = toRule(form({ bindAddress: '', bindPort: '8080', targetPort: '5432', allowNonLoopback: true }))
    expect(r).toMatchObject({ bindAddress: '127.0.0.1', bindPort: 8080, targetPort: 5432, allowNonLoopback: false })
    const d = toRule(form({ kind: 'dynamic', bindAddress: '', targetHost: 'x', targetPort: 9 }))
    expect(d).toMatchObject({ targetHost: '', targetPort: 0, bindAddress: '127.0.0.1' })
    expect(toRule(form({ kind: 'remote', bindAddress: '' })).bindAddress).toBe('localhost')
  })
})

describe('addresses', () => {
  it.each([
    ['127.0.0.1', true],
    ['10.0.0.1', true],
    ['::1', true],
    ['fe80::1', true],
    ['::ffff:127.0.0.1', true],
    ['1.2.3', false],
    ['localhost', false],
    ['1:2:3:4:5:6:7:8:9', false],
    ['', false],
  ])('%s is an IP address: %s', (a, want) => {
    expect(isIpAddress(a)).toBe(want)
  })

  it.each([
    ['local', '127.0.0.1', true],
    ['local', '127.3.2.1', true],
    ['local', '::1', true],
    ['local', '::ffff:127.0.0.1', true],
    ['local', '0.0.0.0', false],
    ['local', '192.168.1.2', false],
    ['local', '::', false],
    ['remote', 'localhost', true],
    ['remote', '', true],
    ['remote', '0.0.0.0', false],
  ] as const)('%s bind %s is loopback: %s', (kind, a, want) => {
    expect(isLoopbackBind(kind, a)).toBe(want)
  })
})

const rule = (over: Partial<ForwardRule>): ForwardRule => ({
  id: 'r',
  hostId: 'h1',
  kind: 'local',
  bindAddress: '127.0.0.1',
  bindPort: 8080,
  targetHost: 'db',
  targetPort: 5432,
  autoStart: false,
  allowNonLoopback: false,
  name: '',
  ...over,
})

describe('texts and buttons', () => {
  it.each([
    [rule({}), '127.0.0.1:8080 → db:5432', '127.0.0.1:8080'],
    [rule({ kind: 'dynamic', bindPort: 1080 }), '127.0.0.1:1080 (SOCKS)', 'socks5h://127.0.0.1:1080'],
    [rule({ kind: 'remote', bindAddress: 'localhost', bindPort: 9000 }), '服务器 localhost:9000 → db:5432', '127.0.0.1:9000'],
    [rule({ bindAddress: '::1' }), '[::1]:8080 → db:5432', '[::1]:8080'],
  ])('%o reads %s and copies %s', (r, text, copy) => {
    expect(describeRule(r)).toBe(text)
    expect(copyAddress(r)).toBe(copy)
  })

  it.each([
    [undefined, { start: true, stop: false }],
    ['stopped', { start: true, stop: false }],
    ['starting', { start: false, stop: true }],
    ['active', { start: false, stop: true }],
    ['reconnecting', { start: false, stop: true }],
    ['failed', { start: true, stop: true }],
  ] as const)('state %s offers %o', (state, want) => {
    expect(actionsFor(state)).toEqual(want)
  })
})

describe('statuses', () => {
  const st = (id: string, hostId: string, state: ForwardStatus['state']): ForwardStatus => ({
    id,
    hostId,
    kind: 'local',
    state,
    error: '',
    address: '',
    connections: 0,
    bytesIn: 0,
    bytesOut: 0,
    since: '',
  })

  it('keeps the latest per forward and drops stopped ones', () => {
    let m = applyStatus(new Map(), st('a', 'h1', 'starting'))
    m = applyStatus(m, st('a', 'h1', 'active'))
    m = applyStatus(m, st('b', 'h2', 'failed'))
    expect([...m.values()].map((s) => s.state)).toEqual(['active', 'failed'])
    m = applyStatus(m, st('a', 'h1', 'stopped'))
    expect([...m.keys()]).toEqual(['b'])
  })

  it('marks hosts with running forwards only', () => {
    const hosts = hostsWithActiveForwards([
      st('a', 'h1', 'active'),
      st('b', 'h2', 'failed'),
      st('c', 'h3', 'reconnecting'),
      st('d', 'h4', 'starting'),
    ])
    expect([...hosts].sort()).toEqual(['h1', 'h3'])
  })
})
