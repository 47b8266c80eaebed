import { describe, expect, it } from 'vitest'
import { createConversation, type ConversationDeps } from '../conversation'
import type { ConfirmStep } from '../steps'

type Handler = (ev: { data: unknown }) => void

/** A scripted backend: calls are recorded; Chat & co. wait until the test settles them. */
function fixture(over: Partial<Record<string, (...a: any[]) => any>> = {}) {
  const calls: Array<[string, ...unknown[]]> = []
  const handlers = new Map<string, Set<Handler>>()
  // Every call that waits, in order; settle and fail act on the newest.
  const pendings: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = []
  let ids = 0
  const turn = (name: string) => (...args: unknown[]) => {
    calls.push([name, ...args])
    return new Promise((resolve, reject) => pendings.push({ resolve, reject }))
  }
  const rec = (name: string, value: unknown = undefined) => (...args: unknown[]) => {
    calls.push([name, ...args])
    const f = over[name]
    return f ? Promise.resolve().then(() => f(...args)) : Promise.resolve(value)
  }
  const api = {
    listAiConfigs: rec('listAiConfigs', [{ id: 'c1', provider: 'ollama', baseUrl: 'http://x', model: 'm', isDefault: true }]),
    listAiConversations: rec('listAiConversations', []),
    listAiMessages: rec('listAiMessages', []),
    createAiConversation: rec('createAiConversation', 'conv-1'),
    appendAiMessage: rec('appendAiMessage'),
    deleteAiConversation: rec('deleteAiConversation'),
    chat: turn('chat'),
    naturalLanguageToCommand: turn('naturalLanguageToCommand'),
    diagnoseError: turn('diagnoseError'),
    cancelChat: rec('cancelChat', true),
    respondCommandConfirm: rec('respondCommandConfirm'),
    respondPtySwitch: rec('respondPtySwitch'),
    setExecMode: rec('setExecMode'),
    getExecMode: rec('getExecMode', 'background'),
  }
  const deps: ConversationDeps = {
    api: api as any,
    on: (n, h) => { if (!handlers.has(n)) handlers.set(n, new Set()); handlers.get(n)!.add(h) },
    off: (n, h) => handlers.get(n)?.delete(h),
    newId: () => `req-${++ids}`,
    wait: async () => {},
    later: (fn) => fn(),
    log: () => {},
  }
  const conv = createConversation(deps)
  const emit = (name: string, data: unknown) => { for (const h of [...(handlers.get(name) ?? [])]) h({ data }) }
  const flush = () => new Promise((r) => setTimeout(r, 0))
  return {
    conv, calls, emit, flush, handlers,
    settle: (v: unknown, i = pendings.length - 1) => pendings[i].resolve(v),
    fail: (e: unknown, i = pendings.length - 1) => pendings[i].reject(e),
    stored: () => calls.filter((c) => c[0] === 'appendAiMessage').map((c) => ({ role: c[2], content: c[3], meta: JSON.parse(c[4] as string) })),
  }
}

async function ready(f: ReturnType<typeof fixture>) {
  await f.conv.loadConfigs()
  await f.conv.setTarget({ sessionId: 's1', hostId: 'h1', hostDescription: 'web-1' })
}

describe('a chat turn', () => {
  it('streams steps, answers, and stores both messages in a new conversation', async () => {
    const f = fixture()
    await ready(f)
    const question = '请帮我检查'.repeat(7)
    const done = f.conv.chat(question)
    await f.flush()
    expect(f.conv.isLoading.value).toBe(true)
    const chatCall = f.calls.find((c) => c[0] === 'chat')!
    expect(chatCall.slice(2)).toEqual(['web-1', 'h1', 's1', 'c1', 'req-1'])
    expect(chatCall[1]).toEqual([{ role: 'user', content: question }])
    f.emit('ai:chat:round:req-1', { round: 1, maxRounds: 10, phase: 'thinking' })
    f.emit('ai:chat:delta:req-1', { text: '先看' })
    f.emit('ai:command:exec:req-1', { command: 'df -h', done: false })
    f.emit('ai:command:exec:req-1', { command: 'df -h', done: true, output: '/dev/sda1 50%' })
    f.emit('ai:chat:round:req-1', { round: 2, maxRounds: 10, phase: 'thinking' })
    f.emit('ai:chat:delta:req-1', { text: '一切正常' })
    f.emit('ai:chat:delta:other', { text: 'not mine' })
    f.settle({ response: '一切正常', model: 'm' })
    await done
    expect(f.conv.isLoading.value).toBe(false)
    const reply = f.conv.messages.value[1]
    expect(reply.steps.map((s) => s.type)).toEqual(['text', 'exec', 'text'])
    expect(f.calls.find((c) => c[0] === 'createAiConversation')).toEqual(['createAiConversation', 'h1', '请帮我检查'.repeat(6) + '…'])
    const stored = f.stored()
    expect(stored.map((s) => [s.role, s.content])).toEqual([['user', question], ['assistant', '一切正常']])
    expect(stored[0].meta).toEqual({})
    expect(stored[1].meta.steps[1]).toEqual({ type: 'exec', command: 'df -h', output: '/dev/sda1 50%', error: '', execDone: true })
    expect(f.conv.activeConversationId.value).toBe('conv-1')
    expect([...f.handlers.values()].every((s) => s.size === 0)).toBe(true)
  })

  it.each<[string, unknown, string]>([
    ['a failure with detail', new Error('AI 调用失败: HTTP 401\n{"error":"bad key"}'), 'AI 调用失败: HTTP 401\n\n<details>'],
    ['an empty answer', { response: '', model: '' }, 'AI 调用失败: AI 服务返回为空'],
    ['no answer at all', null, 'AI 调用失败: AI 服务返回为空'],
  ])('%s ends in the error text, stored with its steps', async (_n, outcome, prefix) => {
    const f = fixture()
    await ready(f)
    const done = f.conv.chat('hi')
    await f.flush()
    f.emit('ai:chat:round:req-1', { round: 1, maxRounds: 1, phase: 'thinking' })
    if (outcome instanceof Error) f.fail(outcome)
    else f.settle(outcome)
    await done
    const reply = f.conv.messages.value[1]
    expect(reply.phase).toBe('error')
    expect(reply.content.startsWith(prefix)).toBe(true)
    expect(f.stored()[1].content).toBe(reply.content)
  })

  it('a first message that cannot be stored drops the new conversation again', async () => {
    const f = fixture({ appendAiMessage: () => { throw new Error('FOREIGN KEY constraint failed') } })
    await ready(f)
    const done = f.conv.chat('hi')
    await f.flush()
    f.settle({ response: 'ok' })
    await done
    await f.flush()
    expect(f.calls.filter((c) => c[0] === 'deleteAiConversation')).toEqual([['deleteAiConversation', 'conv-1']])
    expect(f.conv.activeConversationId.value).toBe('')
    expect(f.calls.filter((c) => c[0] === 'appendAiMessage').map((c) => c[2])).toEqual(['user'])
  })

  it('a busy database is retried and the message lands', async () => {
    let n = 0
    const f = fixture({ appendAiMessage: () => { if (++n < 3) throw new Error('database is locked') } })
    await ready(f)
    const done = f.conv.chat('hi')
    await f.flush()
    f.settle({ response: 'ok' })
    await done
    expect(f.calls.filter((c) => c[0] === 'appendAiMessage').length).toBe(4)
    expect(f.calls.some((c) => c[0] === 'deleteAiConversation')).toBe(false)
  })

  it('cancelling stops the reply, skips its open confirmation and keeps what arrived', async () => {
    const f = fixture()
    await ready(f)
    const done = f.conv.chat('hi')
    await f.flush()
    f.emit('ai:chat:delta:req-1', { text: 'partial' })
    f.emit('ai:command:confirm:req-1', { confirmId: 'k1', command: 'rm -rf /tmp/x', risk: 'high', reason: '递归删除文件' })
    f.conv.cancel()
    expect(f.conv.isLoading.value).toBe(false)
    expect(f.calls.filter((c) => c[0] === 'cancelChat')).toEqual([['cancelChat', 'req-1']])
    f.emit('ai:chat:delta:req-1', { text: ' late' })
    f.fail(new Error('AI 调用失败: context canceled'))
    await done
    const reply = f.conv.messages.value[1]
    expect(reply.streaming).toBe(false)
    expect(reply.phase).toBe('done')
    expect(reply.steps).toEqual([{ type: 'text', text: 'partial' }, expect.objectContaining({ confirmId: 'k1', resolved: 'skipped' })])
  })

  it('stop cancels the turn by its own key after the panel moved to another tab', async () => {
    const f = fixture()
    await ready(f)
    void f.conv.chat('在 A 里')
    await f.flush()
    await f.conv.setTarget({ sessionId: 's2', hostId: 'h1', hostDescription: 'web-1' })
    f.conv.cancel()
    expect(f.calls.filter((c) => c[0] === 'cancelChat')).toEqual([['cancelChat', 'req-1']])
  })

  it('a stopped turn that settles late leaves the next turn alone', async () => {
    const f = fixture()
    await ready(f)
    const first = f.conv.chat('one')
    await f.flush()
    f.emit('ai:chat:delta:req-1', { text: 'partial' })
    f.conv.cancel()
    const second = f.conv.chat('two')
    await f.flush()
    expect(f.calls.filter((c) => c[0] === 'chat').map((c) => c[6])).toEqual(['req-1', 'req-2'])
    // The first call ends only now, with the backend's cancellation error.
    f.fail(new Error('AI 调用失败: context canceled'), 0)
    await first
    expect(f.conv.isLoading.value).toBe(true)
    const [, reply1, , reply2] = f.conv.messages.value
    expect([reply1.content, reply1.phase, reply1.steps]).toEqual(['', 'done', [{ type: 'text', text: 'partial' }]])
    expect(reply2.streaming).toBe(true)
    f.emit('ai:chat:delta:req-2', { text: '第二' })
    f.settle({ response: '第二轮' }, 1)
    await second
    expect(f.conv.isLoading.value).toBe(false)
    expect(reply2.content).toBe('第二轮')
    expect(f.stored().filter((m) => m.role === 'assistant').map((m) => m.content)).toEqual(['', '第二轮'])
  })

  it('stopped before the request went out, it never goes', async () => {
    let release!: () => void
    const f = fixture({ createAiConversation: () => new Promise<string>((r) => (release = () => r('conv-9'))) })
    await ready(f)
    const done = f.conv.chat('hi')
    await f.flush()
    f.conv.cancel()
    release()
    await done
    expect(f.calls.some((c) => c[0] === 'chat')).toBe(false)
    expect(f.conv.isLoading.value).toBe(false)
  })

  it('one reply at a time', async () => {
    const f = fixture()
    await ready(f)
    void f.conv.chat('a')
    await f.flush()
    await f.conv.chat('b')
    expect(f.calls.filter((c) => c[0] === 'chat').length).toBe(1)
  })
})

describe('answers and modes', () => {
  it('a confirmation answers once; a pty switch sets the mode', async () => {
    const f = fixture()
    await ready(f)
    void f.conv.chat('x')
    await f.flush()
    f.emit('ai:command:confirm:req-1', { confirmId: 'k', command: 'rm -r a', risk: 'high' })
    f.emit('ai:command:pty-switch:req-1', { confirmId: 'p', command: 'sudo ls' })
    const [confirm, pty] = f.conv.messages.value[1].steps as [ConfirmStep, any]
    f.conv.answerConfirm(confirm, true)
    f.conv.answerConfirm(confirm, false)
    f.conv.answerPtySwitch(pty, true)
    expect(f.calls.filter((c) => c[0].startsWith('respond'))).toEqual([
      ['respondCommandConfirm', 'k', true], ['respondPtySwitch', 'p', true],
    ])
    expect([confirm.resolved, pty.resolved, f.conv.execMode.value]).toEqual(['executed', 'switched', 'pty'])
  })

  it.each<[string, unknown, boolean, string]>([
    ['the backend in pty mode after a reload', 'pty', false, 'pty'],
    ['the backend in the background', 'background', false, 'background'],
    ['an unknown answer', 'weird', false, 'background'],
    ['a toggle while the read was on its way wins', 'background', true, 'pty'],
  ])('the mode is read at start: %s', async (_n, backend, toggle, want) => {
    let answer!: (v: unknown) => void
    const f = fixture({ getExecMode: () => new Promise((r) => (answer = r)) })
    const loading = f.conv.loadExecMode()
    await f.flush()
    if (toggle) f.conv.toggleExecMode()
    answer(backend)
    await loading
    expect(f.conv.execMode.value).toBe(want)
  })
})

describe('one-shot tasks', () => {
  it('"/cmd" streams into the content and stores the suggestion', async () => {
    const f = fixture()
    await ready(f)
    const done = f.conv.send({ mode: 'cmd', text: '列出文件' })
    await f.flush()
    expect(f.calls.find((c) => c[0] === 'naturalLanguageToCommand')!.slice(1)).toEqual(['列出文件', 'web-1', 'h1', 's1', 'req-1'])
    f.emit('ai:chat:delta:req-1', { text: 'ls ' })
    expect(f.conv.messages.value[1].content).toBe('ls ')
    f.settle({ command: 'ls -la', explanation: '', model: 'm', risk: 'safe', riskReason: '', logId: 'L' })
    await done
    const [user, reply] = f.stored()
    expect(user.content).toBe('/cmd 列出文件')
    expect(reply.content).toBe('ls -la')
    expect(reply.meta.suggestion.command).toBe('ls -la')
  })

  it('a diagnosis request starts a new conversation unless a reply is running', async () => {
    const f = fixture()
    await ready(f)
    const done = f.conv.diagnoseRequest('Permission denied')
    await f.flush()
    void f.conv.diagnoseRequest('second')
    f.settle({ analysis: '权限不足', suggestedCommands: null, risks: null, severity: 'warning', model: 'm', logId: '' })
    await done
    expect(f.calls.filter((c) => c[0] === 'diagnoseError').length).toBe(1)
    const reply = f.conv.messages.value[1]
    expect(reply.diagnosis?.suggestedCommands).toEqual([])
    expect(f.stored()[0].content).toBe('/diag Permission denied')
  })

  it('opening a stored conversation with broken meta shows its text without steps', async () => {
    const f = fixture({
      listAiMessages: () => [
        { role: 'user', content: 'q', meta: '{}' },
        { role: 'assistant', content: 'a1', meta: '' },
        { role: 'assistant', content: 'a2', meta: '{not json' },
      ],
    })
    await ready(f)
    await f.conv.openConversation('old')
    expect(f.conv.messages.value.map((m) => [m.content, m.steps.length])).toEqual([['q', 0], ['a1', 0], ['a2', 0]])
    expect(f.conv.activeConversationId.value).toBe('old')
  })
})
