import { describe, expect, it } from 'vitest'
import { passwordFormBlocker } from '../passwordForm'

describe('change-master-password form: why the button is disabled', () => {
  const ok = { current: 'old-secret', next: '新的主密码足够长了', again: '新的主密码足够长了', busy: false }
  it.each([
    { name: 'filled in correctly', form: ok, want: '' },
    { name: 'while the change runs', form: { ...ok, busy: true }, want: '正在修改主密码…' },
    { name: 'no current password', form: { ...ok, current: '' }, want: '请输入当前主密码' },
    { name: 'new one too short', form: { ...ok, next: 'short', again: 'short' }, want: '新主密码至少 8 位' },
    // Eight characters in four-byte code points: length counts characters.
    { name: 'eight emoji are enough', form: { ...ok, next: '😀'.repeat(8), again: '😀'.repeat(8) }, want: '' },
    { name: 'seven emoji are not', form: { ...ok, next: '😀'.repeat(7), again: '😀'.repeat(7) }, want: '新主密码至少 8 位' },
    { name: 'not repeated yet', form: { ...ok, again: '' }, want: '请再次输入新主密码' },
    { name: 'repeated differently', form: { ...ok, again: '新的主密码足够长了!' }, want: '两次输入的新密码不一致' },
  ])('$name', ({ form, want }) => {
    expect(passwordFormBlocker(form)).toBe(want)
  })
})
