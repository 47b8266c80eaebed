import { describe, expect, it } from 'vitest'
import { chooseTmuxSession, tmuxAttachCommand, tmuxHint, type TmuxSession } from '../tmux'

describe('going back into tmux', () => {
  it.each([
    ['the default status line names the session', true, '[work] 0:bash* 1:htop-  "web01" 12:30 17-Dec-26', { name: 'work' }],
    ['a name with spaces', true, '[db shell] 2:psql*', { name: 'db shell' }],
    ['a long name cut by the status line: no name', true, '[velmora-e0:bash*', { name: '' }],
    ['a custom status line: tmux unknown by name', true, ' 0:bash  web01 ', { name: '' }],
    ['a full-screen program without tmux looks the same', true, '~ (END)', { name: '' }],
    ['a shell at its prompt: nothing to go back to', false, '[work] 0:bash*', null],
  ])('%s', (_name, alt, line, want) => {
    expect(tmuxHint(alt, line)).toEqual(want)
  })

  const s = (name: string, attached: boolean, activity: number): TmuxSession => ({ name, attached, activity })
  const host = [s('work', false, 100), s('logs', false, 300), s('shared', true, 400)]
  it.each([
    ['the named session', 'work', host, 'work'],
    ['the named one shown elsewhere: none', 'shared', host, null],
    ['the named one gone: none, never another', 'old', host, null],
    ['no name: the detached one active last', '', host, 'logs'],
    ['no name and every session shown: none', '', [s('shared', true, 1)], null],
    ['no sessions', '', [], null],
  ])('%s', (_name, hint, sessions, want) => {
    expect(chooseTmuxSession({ name: hint }, sessions)?.name ?? null).toBe(want)
  })

  it.each([
    ['work', "tmux attach-session -t '=work'"],
    ["it's; rm -rf ~", "tmux attach-session -t '=it'\\''s; rm -rf ~'"],
    ['$(reboot)', "tmux attach-session -t '=$(reboot)'"],
  ])('attaches %j by its exact name, quoted', (name, want) => {
    expect(tmuxAttachCommand(name)).toBe(want)
  })
})
