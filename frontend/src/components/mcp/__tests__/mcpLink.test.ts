import { describe, expect, it } from 'vitest'
import type { McpActivity } from '@/api/mcp'
import {
  applyActivity,
  canApprove,
  clientConfigs,
  confirmTitle,
  dropConfirm,
  durationText,
  enqueueConfirm,
  maskToken,
  parseConfirm,
  portToSet,
  resolvesPending,
  riskBadge,
  runStateText,
  statusIcon,
} from '../mcpLink'

const rec = (id: string, status = 'running'): McpActivity => ({
  id, tool: 'exec', sessionId: 's', hostName: 'h', command: 'ls', riskLevel: 'safe',
  status, output: '', durationMs: 0, createdAt: '2026-01-01T00:00:00Z',
})

describe('applyActivity', () => {
  it.each([
    ['a new record goes first', [rec('a')], rec('b'), ['b', 'a'], 'running'],
    ['a known record is replaced in place', [rec('b'), rec('a')], rec('a', 'ok'), ['b', 'a'], 'ok'],
    ['a record without id changes nothing', [rec('a')], { ...rec(''), id: '' }, ['a'], 'running'],
  ])('%s', (_name, list, r, ids, lastStatus) => {
    const out = applyActivity(list, r)
    expect(out.map((a) => a.id)).toEqual(ids)
    expect(out[out.length - 1].status).toBe(lastStatus)
  })

  it('never keeps more than 300 records', () => {
    let list: McpActivity[] = []
    for (let i = 0; i < 305; i++) list = applyActivity(list, rec(String(i)))
    expect(list).toHaveLength(300)
    expect(list[0].id).toBe('304')
  })
})

describe('consent', () => {
  it.each([
    [{ id: 'x', command: 'rm -rf /tmp/x', risk: 'high', reason: '递归删除文件' }, { id: 'x', risk: 'high', hostName: '' }],
    [{ id: 'y', command: 'ls' }, { id: 'y', risk: 'high', reason: '' }],
    [{ command: 'ls' }, null],
    [null, null],
  ])('parseConfirm(%j)', (data, want) => {
    const got = parseConfirm(data)
    if (want === null) expect(got).toBeNull()
    else expect(got).toMatchObject(want)
  })

  it.each([
    ['the same id closes it', { id: 'x' }, true],
    ['another id leaves it open', { id: 'z' }, false],
    ['no id leaves it open', {}, false],
  ])('%s', (_name, data, want) => {
    expect(resolvesPending(parseConfirm({ id: 'x' }), data)).toBe(want)
  })

  it('queues requests: the one shown stays until it is answered, a new one waits behind it', () => {
    const a = parseConfirm({ id: 'a', command: 'rm -rf /tmp/a' })!
    const b = parseConfirm({ id: 'b', command: 'rm -rf /tmp/b', userTab: true, line: 'x', normalized: 'y' })!
    let q = enqueueConfirm([], a)
    q = enqueueConfirm(q, b)
    q = enqueueConfirm(q, a) // a repeated event adds nothing
    expect(q.map((r) => r.id)).toEqual(['a', 'b'])
    expect(q[1]).toMatchObject({ userTab: true, line: 'x', normalized: 'y', tool: 'exec' })
    expect(dropConfirm(q, { id: 'zz' })).toBe(q)
    expect(dropConfirm(q, {})).toBe(q)
    // B resolved elsewhere (timed out): A stays on screen.
    expect(dropConfirm(q, { id: 'b' }).map((r) => r.id)).toEqual(['a'])
    expect(dropConfirm(q, { id: 'a' }).map((r) => r.id)).toEqual(['b'])
    expect(confirmTitle('high', true)).toMatch(/你自己的终端标签/)
    expect(confirmTitle('critical')).toMatch(/极高危/)
  })

  it.each([
    ['high', '', true],
    ['critical', '', false],
    ['critical', 'ecmi', false],
    ['critical', '  ecmie ', true],
    ['critical', 'ECMIE', false],
  ])('risk %s with %j typed: approvable %s', (risk, typed, want) => {
    expect(canApprove(risk, typed)).toBe(want)
  })
})

describe('activity rows', () => {
  it.each([
    ['critical', { label: '极高危', tone: 'red' }],
    ['high', { label: '高危', tone: 'orange' }],
    ['low', { label: '低危', tone: 'yellow' }],
    ['odd', { label: 'odd', tone: 'grey' }],
    ['safe', null],
    ['', null],
  ])('risk badge of %j', (level, want) => {
    expect(riskBadge(level)).toEqual(want)
  })

  it.each([
    ['running', 'running'], ['ok', 'ok'], ['denied', 'denied'], ['error', 'failed'],
  ])('status %s shows %s', (s, want) => expect(statusIcon(s)).toBe(want))

  it.each([
    [{ status: 'ok', durationMs: 1540 }, '1.5s'],
    [{ status: 'running', durationMs: 0 }, ''],
    [{ status: 'ok', durationMs: 0 }, ''],
  ])('duration of %j', (r, want) => expect(durationText(r)).toBe(want))
})

describe('settings page', () => {
  it.each([
    ['abcdef0123456789abcdef0123456789abcdef0123456789', 'abcdef' + '•'.repeat(12) + '6789'],
    ['', ''],
  ])('maskToken(%j)', (t, want) => expect(maskToken(t)).toBe(want))

  it.each([
    [8080, 7333, 8080],
    ['9000.4', 7333, 9000],
    [7333, 7333, null],
    [0, 7333, null],
    [70000, 7333, null],
    ['abc', 7333, null],
  ])('port %j with current %d -> %j', (v, cur, want) => expect(portToSet(v, cur)).toBe(want))

  it.each([
    [{ enabled: true, running: true }, '运行中'],
    [{ enabled: true, running: false }, '已启用（未运行，可能端口被占用）'],
    [{ enabled: false, running: false }, '已关闭'],
    [null, '已关闭'],
  ])('run state %j', (s, want) => expect(runStateText(s)).toBe(want))

  it('client configurations carry the endpoint and token, or placeholders', () => {
    const withStatus = clientConfigs({ endpoint: 'http://127.0.0.1:9000', token: 'tok' })
    expect(JSON.parse(withStatus.claudeDesktop)).toEqual({
      mcpServers: {
        velmora: {
          command: 'npx',
          args: ['-y', 'mcp-remote', 'http://127.0.0.1:9000', '--header', 'Authorization:${VELMORA_AUTH}'],
          env: { VELMORA_AUTH: 'Bearer tok' },
        },
      },
    })
    expect(JSON.parse(withStatus.nativeHttp)).toEqual({
      mcpServers: { velmora: { url: 'http://127.0.0.1:9000', headers: { Authorization: 'Bearer tok' } } },
    })
    expect(withStatus.nativeHttp).toContain('\n  "mcpServers"')
    const none = JSON.parse(clientConfigs(null).nativeHttp)
    expect(none.mcpServers.velmora).toEqual({ url: 'http://127.0.0.1:7333', headers: { Authorization: 'Bearer <token>' } })
  })
})
