import { describe, expect, it } from 'vitest'
import {
  MAX_PROMPTS,
  MAX_QUEUE,
  answersFor,
  enqueuePrompt,
  inputType,
  promptLabel,
  promptTitle,
  readAuthPrompt,
  removePrompt,
  type AuthPromptRequest,
} from '../authPrompt'

const event = (extra: Record<string, unknown> = {}) => ({
  promptId: 'p1',
  hostId: 'h1',
  host: '10.0.0.1:22',
  name: '',
  instruction: '',
  prompts: [{ text: 'Verification code: ', echo: false }],
  ...extra,
})

describe('reading "ssh:auth-prompt"', () => {
  it.each<[string, unknown, Partial<AuthPromptRequest> | null]>([
    ['a one-time code', event(), { promptId: 'p1', host: '10.0.0.1:22', prompts: [{ text: 'Verification code: ', echo: false }] }],
    ['echo only when true', event({ prompts: [{ text: 'User:', echo: 1 }] }), { prompts: [{ text: 'User:', echo: false }] }],
    ['escape sequences lose their control bytes', event({ name: '\u001b]0;x\u0007PAM', prompts: [{ text: 'a\u009bb', echo: true }] }),
      { name: ']0;xPAM', prompts: [{ text: 'ab', echo: true }] }],
    ['a one-time code is never remembered', event(), { remember: false }],
    ['a passphrase may be remembered', event({ name: '私钥口令', remember: true }), { remember: true }],
    ['remember only when true', event({ remember: 'yes' }), { remember: false }],
    ['instruction keeps its lines', event({ instruction: 'line 1\nline 2\r\u0000' }), { instruction: 'line 1\nline 2' }],
    ['no id', event({ promptId: '' }), null],
    ['not an object', 'x', null],
    ['no prompts', event({ prompts: [] }), null],
    ['too many prompts', event({ prompts: Array.from({ length: MAX_PROMPTS + 1 }, () => ({ text: 'x', echo: false })) }), null],
    ['a prompt not an object', event({ prompts: ['x'] }), null],
  ])('%s', (_, data, want) => {
    const got = readAuthPrompt(data)
    if (want === null) expect(got).toBeNull()
    else expect(got).toMatchObject(want)
  })
})

describe('the dialog', () => {
  const req = readAuthPrompt(event())!

  it('hides what is typed unless the server asked for echo', () => {
    expect(inputType({ text: 'Password:', echo: false })).toBe('password')
    expect(inputType({ text: 'User:', echo: true })).toBe('text')
  })

  it.each<[string, Partial<AuthPromptRequest>, string]>([
    ['the server names the exchange', { name: 'Duo two-factor' }, 'Duo two-factor'],
    ['otherwise the host asks', { name: '  ' }, '10.0.0.1:22 需要验证'],
  ])('title: %s', (_, extra, title) => {
    expect(promptTitle({ ...req, ...extra })).toBe(title)
  })

  it('labels an empty prompt and answers every prompt', () => {
    expect(promptLabel({ text: ' ', echo: false }, 1)).toBe('回答 2')
    const two = { ...req, prompts: [req.prompts[0], { text: 'PIN', echo: false }] }
    expect(answersFor(two, ['123456'])).toEqual(['123456', ''])
  })

  it('queues each question once, drops the oldest past the bound, removes answered ones', () => {
    let q: AuthPromptRequest[] = []
    for (let i = 0; i < MAX_QUEUE + 2; i++) q = enqueuePrompt(q, { ...req, promptId: `p${i}` })
    q = enqueuePrompt(q, { ...req, promptId: 'p5' })
    expect(q.map((r) => r.promptId)).toEqual(Array.from({ length: MAX_QUEUE }, (_, i) => `p${i + 2}`))
    expect(removePrompt(q, 'p2')[0].promptId).toBe('p3')
  })
})
