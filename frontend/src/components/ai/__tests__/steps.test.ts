import { describe, expect, it } from 'vitest'
import {
  answerText, applyEvent, closeOpenQuestions, failReply, finishReply, messageFromStored, metaOf, parseMeta,
  sectionHeading, sectionSteps, streamingReply, type ChatMessage, type StreamEventKind,
} from '../steps'

type Ev = [StreamEventKind, unknown]

/** Compact picture of the steps: T(text) E(cmd:output|done) C(id:resolved) P(id:resolved). */
function shape(m: ChatMessage): string {
  return m.steps
    .map((s) => {
      switch (s.type) {
        case 'text': return `T(${s.text})`
        case 'exec': return `E(${s.command}:${s.output}${s.execDone ? '|done' : ''})`
        case 'confirm': return `C(${s.confirmId}:${s.resolved ?? ''})`
        case 'pty-switch': return `P(${s.confirmId}:${s.resolved ?? ''})`
      }
    })
    .join(' ')
}

function run(events: Ev[]): ChatMessage {
  const m = streamingReply()
  for (const [k, p] of events) applyEvent(m, k, p)
  return m
}

const think = (round: number): Ev => ['round', { round, maxRounds: 10, phase: 'thinking' }]
const delta = (text: string): Ev => ['delta', { text }]
const exec = (command: string, done = false, output = ''): Ev => ['exec', { command, done, output, error: '' }]

describe('stream events of a turn', () => {
  it.each<[string, Ev[], string]>([
    ['deltas join in the round\'s text step', [think(1), delta('a'), delta('b')], 'T(ab)'],
    ['a delta without a text step starts one', [delta('x')], 'T(x)'],
    ['an empty delta changes nothing', [think(1), delta('')], 'T()'],
    ['each thinking round starts a text step after other steps', [think(1), delta('a'), exec('ls'), exec('ls', true, 'f'), think(2), delta('b')], 'T(a) E(ls:f|done) T(b)'],
    ['an untouched empty text step is reused', [think(1), think(1)], 'T()'],
    ['a delta after an exec step starts a new text step', [exec('ls'), delta('z')], 'E(ls:) T(z)'],
    ['done completes the newest unfinished step of the same command',
      [exec('a'), exec('b'), exec('a'), exec('a', true, '1'), exec('a', true, '2')], 'E(a:2|done) E(b:) E(a:1|done)'],
    ['done for another command leaves the open one', [exec('a'), exec('b', true, 'x')], 'E(a:) E(b:x|done)'],
    ['confirm and pty-switch need an id', [['confirm', { command: 'rm -rf /x', risk: 'high' }], ['pty-switch', { command: 'sudo x' }], ['confirm', { confirmId: 'c1', command: 'rm' }], ['pty-switch', { confirmId: 'p1', command: 'sudo' }]], 'C(c1:) P(p1:)'],
    ['payloads that are not objects are harmless', [['delta', null], ['exec', 'x'], ['round', [1, 2]]], 'E(:)'],
  ])('%s', (_name, events, want) => {
    expect(shape(run(events))).toBe(want)
  })

  it('copies round, limit and phase; ignores unknown phases', () => {
    const m = run([['round', { round: 3, maxRounds: 5, phase: 'executing' }], ['round', { round: 4, maxRounds: 5, phase: 'weird' }]])
    expect([m.round, m.maxRounds, m.phase]).toEqual([4, 5, 'executing'])
    expect(sectionHeading(m)).toBe('执行命令中…')
    applyEvent(m, 'round', { round: 4, maxRounds: 5, phase: 'confirm' })
    expect(sectionHeading(m)).toBe('等待用户确认…')
  })
})

describe('closing a turn', () => {
  it('a reply with two commands: the intermediate texts and commands in the section, the last text as answer', () => {
    const m = run([think(1), delta('先看看'), exec('ls'), exec('ls', true, 'a'), think(2), delta('再看'), exec('df'), exec('df', true, 'b'), think(3), delta('结论')])
    expect(sectionHeading(m)).toBe('AI 正在思考…')
    expect(sectionSteps(m)).toHaveLength(5) // everything while streaming
    finishReply(m, '结论')
    expect(shape(m)).toBe('T(先看看) E(ls:a|done) T(再看) E(df:b|done) T(结论)')
    expect(answerText(m)).toBe('结论')
    expect(sectionSteps(m).map((s) => s.type)).toEqual(['text', 'exec', 'text', 'exec'])
    expect(sectionHeading(m)).toBe('思考过程')
  })

  it('a plain reply has no section', () => {
    const m = run([think(1), delta('你好')])
    finishReply(m, '你好')
    expect(shape(m)).toBe('T(你好)')
    expect(sectionSteps(m)).toEqual([])
    expect(answerText(m)).toBe('你好')
  })

  // The call's answer can overtake the last fragments of its stream.
  it.each<[string, Ev[], string]>([
    ['a cut-off final text is replaced, never kept as a step', [think(1), delta('par')], 'T(whole)'],
    ['an untouched final text step takes the answer', [think(1), delta('看'), exec('ls'), exec('ls', true, 'a'), think(2)], 'T(看) E(ls:a|done) T(whole)'],
    ['the final round\'s events all late: added after the commands', [think(1), delta('看'), exec('ls'), exec('ls', true, 'a')], 'T(看) E(ls:a|done) T(whole)'],
    ['late after an unanswered question', [think(1), delta('看'), ['confirm', { confirmId: 'c', command: 'rm -r x' }]], 'T(看) C(c:) T(whole)'],
  ])('%s', (_n, events, want) => {
    const m = run(events)
    finishReply(m, 'whole')
    expect(shape(m)).toBe(want)
    expect(answerText(m)).toBe('whole')
    expect(JSON.stringify(sectionSteps(m))).not.toContain('par')
  })

  it('a failure ends in an error text step; unanswered questions close', () => {
    const m = run([think(1), ['confirm', { confirmId: 'c', command: 'rm -r x' }], ['pty-switch', { confirmId: 'p', command: 'sudo' }]])
    ;(m.steps[1] as any).resolved = undefined
    failReply(m, 'AI 调用失败: boom')
    closeOpenQuestions(m)
    expect(m.phase).toBe('error')
    expect(shape(m)).toBe('T() C(c:skipped) P(p:cancelled) T(AI 调用失败: boom)')
    expect(answerText(m)).toBe('AI 调用失败: boom')
  })

  it('answered questions keep their answer', () => {
    const m = run([['confirm', { confirmId: 'c', command: 'x' }]])
    ;(m.steps[0] as any).resolved = 'executed'
    closeOpenQuestions(m)
    expect(shape(m)).toBe('C(c:executed)')
  })
})

describe('stored meta', () => {
  it('round-trips steps and the suggestion, without the typed unlock text', () => {
    const m = run([think(1), delta('x'), ['confirm', { confirmId: 'c', command: 'rm -rf /', risk: 'critical', reason: 'r', normalized: 'rm -rf /' }]])
    ;(m.steps[1] as any).unlockText = 'ecm'
    m.suggestion = { command: 'ls', explanation: '', model: 'm', risk: 'safe', riskReason: '', logId: 'l' }
    const text = metaOf(m)
    expect(text).not.toContain('ecm"')
    const back = parseMeta(text)
    expect(back.steps).toEqual([{ type: 'text', text: 'x' }, { type: 'confirm', confirmId: 'c', command: 'rm -rf /', risk: 'critical', reason: 'r', normalized: 'rm -rf /' }])
    expect(back.suggestion?.command).toBe('ls')
  })

  it.each([
    ['empty text', ''],
    ['not JSON', 'steps: ['],
    ['a JSON array', '[1,2]'],
    ['a JSON text', '"x"'],
    ['null', 'null'],
    ['steps of the wrong type', '{"steps":"no"}'],
    ['deep nesting', '['.repeat(200000) + ']'.repeat(200000)],
  ])('%s loads the text with no steps', (_n, meta) => {
    const m = messageFromStored({ role: 'assistant', content: '答案', meta })
    expect(m.steps).toEqual([])
    expect(answerText(m)).toBe('答案')
    expect(m.streaming).toBe(false)
  })

  it('keeps only known step kinds and string fields', () => {
    const back = parseMeta(JSON.stringify({ steps: [{ type: 'exec', command: 1, output: 'o', execDone: 'yes' }, { type: 'evil' }, 5] }))
    expect(back.steps).toEqual([{ type: 'exec', command: '', output: 'o', error: '', execDone: false }])
  })

  it('user messages store "{}"', () => {
    expect(metaOf(messageFromStored({ role: 'user', content: 'hi', meta: 'whatever' }))).toBe('{}')
  })
})
