import { describe, expect, it } from 'vitest'
import { alert, answerDialog, confirm, currentDialog, dialogTitle, errorText, failureAlert } from '../dialog'

describe('dialog service', () => {
  it('shows one dialog at a time and answers each in turn', async () => {
    const a = confirm({ message: '删除？', danger: true })
    const b = alert('完成')
    const c = confirm({ title: '自定义', message: 'x' })
    expect(currentDialog.value?.options.message).toBe('删除？')
    expect(dialogTitle(currentDialog.value!)).toBe('确认操作')
    answerDialog(true)
    await expect(a).resolves.toBe(true)
    expect(currentDialog.value?.kind).toBe('alert')
    expect(dialogTitle(currentDialog.value!)).toBe('提示')
    answerDialog(false)
    await expect(b).resolves.toBeUndefined()
    expect(dialogTitle(currentDialog.value!)).toBe('自定义')
    answerDialog(false)
    await expect(c).resolves.toBe(false)
    expect(currentDialog.value).toBeNull()
  })

  it.each([
    [new Error('目录为空'), '目录为空'],
    [new Error(''), '未知错误'],
    ['纯文本', '纯文本'],
    ['', '未知错误'],
    [null, '未知错误'],
    [{ message: '对象' }, '对象'],
    [42, '未知错误'],
  ])('errorText(%o) = %s', (err, want) => {
    expect(errorText(err)).toBe(want)
  })

  it('failure alerts read prefix, full-width colon and the error', async () => {
    const p = failureAlert('保存失败', new Error('字体大小需在 8-32 之间'))
    expect(currentDialog.value?.options.message).toBe('保存失败：字体大小需在 8-32 之间')
    answerDialog(true)
    await p
  })
})
