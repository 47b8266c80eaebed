import { describe, expect, it } from 'vitest'
import {
  confirmStepUnlocked, diagnosisCommandRisk, needsRiskDialog, riskDialogTitle, riskDialogUnlocked, riskLevel, riskTone,
  shownNormalized,
} from '../risk'
import { fillText } from '../fill'
import { inputPlaceholder, moveHighlight, outgoing, slashMenu } from '../slash'
import { aiErrorText, conversationTitle, isBusyDatabase, withBusyRetry } from '../aiText'
import { assistantHostId, clampPanelWidth } from '../panel'

describe('risk levels', () => {
  it.each<[unknown, string, string, boolean]>([
    ['safe', 'safe', 'green', false],
    ['low', 'low', 'green', false],
    ['high', 'high', 'yellow', true],
    ['critical', 'critical', 'red', true],
    ['unknown', 'high', 'yellow', true],
    ['', 'high', 'yellow', true],
    ['CRITICAL', 'high', 'yellow', true],
    [undefined, 'high', 'yellow', true],
  ])('%j → %s, %s badge, dialog %s', (v, level, tone, dialog) => {
    expect(riskLevel(v)).toBe(level)
    expect(riskTone(v)).toBe(tone)
    expect(needsRiskDialog(v)).toBe(dialog)
  })

  it.each<[string[] | null, number, string]>([
    [['low', 'critical'], 1, 'critical'],
    [['low'], 1, 'safe'],
    [null, 0, 'safe'],
    [['bogus'], 0, 'high'],
  ])('diagnosis risks %j at %i → %s', (risks, i, want) => {
    expect(diagnosisCommandRisk({ risks }, i)).toBe(want)
  })

  it.each<[string, string | undefined, boolean, boolean]>([
    // risk, typed, card unlocked, dialog unlocked
    ['critical', undefined, false, false],
    ['critical', '', false, false],
    ['critical', 'ecmi', false, false],
    ['critical', 'ecmie', true, true],
    ['critical', ' ecmie ', false, true],
    ['critical', 'ECMIE', false, false],
    ['high', '', true, true],
    ['whatever', '', true, true],
  ])('%s with %j: card %s, dialog %s', (risk, typed, card, dialog) => {
    expect(confirmStepUnlocked(risk, typed)).toBe(card)
    expect(riskDialogUnlocked(risk, typed ?? '')).toBe(dialog)
  })

  it('titles the dialog by level', () => {
    expect(riskDialogTitle('critical')).toBe('极高危命令确认')
    expect(riskDialogTitle('high')).toBe('高危命令确认')
    expect(riskDialogTitle('nope')).toBe('高危命令确认')
  })
})

describe('the reading the rating saw', () => {
  it.each<[string, unknown, string]>([
    ['r\'\'m -rf /tmp/x', 'rm -rf /tmp/x', 'rm -rf /tmp/x'],
    ['ls -la', 'ls -la', ''],
    ['ls -la', '  ls -la ', ''],
    ['ls', '', ''],
    ['ls', undefined, ''],
    ['ls', 42, ''],
  ])('%s with %s shows %s', (command, normalized, want) => {
    expect(shownNormalized(command, normalized)).toBe(want)
  })
})

describe('filling a command into the terminal', () => {
  it.each<[string, string, string, boolean]>([
    ['plain', 'ls -la', 'ls -la', false],
    ['surrounding blanks and a final line end', '  df -h\n', 'df -h', false],
    ['a carriage return inside never runs the line', 'echo safe\rrm -rf /tmp/x', 'echo safe; rm -rf /tmp/x', true],
    ['CR LF line ends', 'cd /srv\r\nls', 'cd /srv; ls', true],
    ['a continuation joins as the shell joins it', 'tar czf a.tgz \\\n  dir', 'tar czf a.tgz   dir', true],
    ['a block opener takes a blank', 'for f in *.log; do\n  wc -l "$f"\ndone', 'for f in *.log; do wc -l "$f"; done', true],
    ['a pipe at the end of a line takes a blank', 'ps aux |\ngrep nginx', 'ps aux | grep nginx', true],
    ['a background job takes a blank', 'sleep 9 &\nwait', 'sleep 9 & wait', true],
    ['DEL, Ctrl+A, ESC and C1 are dropped', 'echo ok\x7f\x7f\x01\x1b[A\x9bx', 'echo ok[Ax', true],
    ['a tab is a blank', 'ls\t-l', 'ls -l', true],
    ['only controls', '\r\n\x03', '', true],
  ])('%s', (_n, command, text, changed) => {
    const filled = fillText(command)
    expect(filled).toEqual({ text, changed })
    expect(filled.text).not.toMatch(/[\u0000-\u001f\u007f-\u009f]/)
  })
})

describe('slash menu and sending', () => {
  it.each<[string, string[]]>([
    ['/', ['/cmd', '/diag']],
    ['/c', ['/cmd']],
    ['/di', ['/diag']],
    ['/x', []],
    ['/cmd ', []],
    ['a/', []],
    ['', []],
  ])('%j shows %j', (text, want) => {
    expect(slashMenu(text).map((i) => i.command)).toEqual(want)
  })

  it.each([[0, 1, 2, 1], [1, 1, 2, 0], [0, -1, 2, 1], [0, 1, 0, 0]])('highlight %i %+i of %i → %i', (cur, step, n, want) => {
    expect(moveHighlight(cur, step, n)).toBe(want)
  })

  it.each<[string, 'cmd' | 'diag' | null, unknown]>([
    ['hello', null, { mode: 'chat', text: 'hello' }],
    ['  ', null, null],
    ['/cmd list files ', null, { mode: 'cmd', text: 'list files' }],
    ['/diag  Permission denied', null, { mode: 'diag', text: 'Permission denied' }],
    ['/cmd   ', null, null],
    ['/cmdx', null, { mode: 'chat', text: '/cmdx' }],
    ['/diag', null, { mode: 'chat', text: '/diag' }],
    [' show disk ', 'cmd', { mode: 'cmd', text: 'show disk' }],
    ['/cmd x', 'diag', { mode: 'diag', text: '/cmd x' }],
    ['', 'diag', null],
  ])('%j with chip %s sends %j', (text, chip, want) => {
    expect(outgoing(text, chip)).toEqual(want)
  })

  it('placeholders follow the chip', () => {
    expect([inputPlaceholder('cmd'), inputPlaceholder('diag'), inputPlaceholder(null)]).toEqual([
      '描述你想做什么...', '粘贴错误信息...', '输入消息 · / 转命令',
    ])
  })
})

describe('texts', () => {
  it.each<[unknown, string]>([
    [new Error('boom'), 'AI 调用失败: boom'],
    [new Error('AI 调用失败: 请求失败'), 'AI 调用失败: 请求失败'],
    ['', 'AI 调用失败: 未知错误'],
    [new Error('HTTP 500\n  detail line\nmore  \n'), 'AI 调用失败: HTTP 500\n\n<details><summary>查看详细信息</summary>\n\n```\ndetail line\nmore\n```\n\n</details>'],
    [new Error('x\nhas ``` fence'), 'AI 调用失败: x\n\n<details><summary>查看详细信息</summary>\n\n````\nhas ``` fence\n````\n\n</details>'],
  ])('error text of %j', (err, want) => {
    expect(aiErrorText(err)).toBe(want)
  })

  it.each([
    ['short', 'short'],
    ['a'.repeat(30), 'a'.repeat(30)],
    ['a'.repeat(31), 'a'.repeat(30) + '…'],
    ['磁'.repeat(31), '磁'.repeat(30) + '…'],
    ['😀'.repeat(31), '😀'.repeat(30) + '…'],
  ])('title of %j', (text, want) => {
    expect(conversationTitle(text)).toBe(want)
  })

  it('retries busy-database failures five times with growing waits, others not at all', async () => {
    const waits: number[] = []
    const wait = async (ms: number) => void waits.push(ms)
    let calls = 0
    const busy = () => { calls++; return Promise.reject(new Error('保存消息失败: database is locked')) }
    await expect(withBusyRetry(busy, wait)).rejects.toThrow('database is locked')
    expect([calls, waits]).toEqual([6, [200, 400, 600, 800, 1000]])

    calls = 0; waits.length = 0
    let n = 0
    const third = () => (++n < 3 ? Promise.reject(new Error('SQLITE_BUSY')) : Promise.resolve('ok'))
    expect(await withBusyRetry(third, wait)).toBe('ok')
    expect(waits).toEqual([200, 400])

    waits.length = 0
    await expect(withBusyRetry(() => Promise.reject(new Error('no such table')), wait)).rejects.toThrow('no such table')
    expect(waits).toEqual([])
    expect(isBusyDatabase(new Error('sqlite_locked (6)'))).toBe(true)
  })
})

describe('panel width', () => {
  it.each([[560, 560], [100, 320], [320, 320], [1000, 1000], [1500, 1000], [700.6, 701], [NaN, 560]])('%d → %d', (w, want) => {
    expect(clampPanelWidth(w)).toBe(want)
  })
})

describe('host ids', () => {
  it.each([['local', 'local'], ['local:bash', 'local'], ['local:', 'local'], ['h-123', 'h-123'], ['', ''], ['localhost', 'localhost']])('%j → %j', (id, want) => {
    expect(assistantHostId(id)).toBe(want)
  })
})
