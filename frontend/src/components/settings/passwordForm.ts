// When the change-master-password form can be sent, and what to say while it cannot.

export interface PasswordFormInput {
  current: string
  next: string
  again: string
  busy: boolean
}

/** Lengths count characters, not UTF-16 units. */
export const charCount = (s: string) => Array.from(s).length

export const MIN_MASTER_PASSWORD = 8

/**
 * The reason the submit button is disabled ("" when it is enabled). Checked in the order
 * the user fills the form, so the hint names the next thing to do.
 */
export function passwordFormBlocker(f: PasswordFormInput): string {
  if (f.busy) return '正在修改主密码…'
  if (!f.current) return '请输入当前主密码'
  if (charCount(f.next) < MIN_MASTER_PASSWORD) return '新主密码至少 8 位'
  if (!f.again) return '请再次输入新主密码'
  if (f.again !== f.next) return '两次输入的新密码不一致'
  return ''
}
