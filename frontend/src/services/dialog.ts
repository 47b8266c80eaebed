// Confirm and alert dialogs shown one at a time by ConfirmDialog.

import { shallowRef } from 'vue'
import { UNKNOWN_ERROR } from '@/services/bridge'

export interface DialogOptions {
  title?: string
  message: string
  confirmText?: string
  cancelText?: string
  danger?: boolean
}

export interface DialogRequest {
  kind: 'confirm' | 'alert'
  options: DialogOptions
  resolve: (yes: boolean) => void
}

/** The dialog on screen, or null. */
export const currentDialog = shallowRef<DialogRequest | null>(null)
const waiting: DialogRequest[] = []

function show(kind: DialogRequest['kind'], options: DialogOptions): Promise<boolean> {
  return new Promise((resolve) => {
    const req: DialogRequest = { kind, options, resolve }
    if (currentDialog.value) waiting.push(req)
    else currentDialog.value = req
  })
}

/** Answers true when confirmed, false when cancelled or dismissed. */
export function confirm(options: DialogOptions): Promise<boolean> {
  return show('confirm', options)
}

/** Resolves when the alert is closed. */
export async function alert(options: DialogOptions | string): Promise<void> {
  await show('alert', typeof options === 'string' ? { message: options } : options)
}

/** Closes the dialog on screen with an answer and shows the next waiting one. */
export function answerDialog(yes: boolean) {
  const req = currentDialog.value
  if (!req) return
  currentDialog.value = waiting.shift() ?? null
  req.resolve(req.kind === 'confirm' ? yes : true)
}

export function dialogTitle(req: DialogRequest): string {
  if (req.options.title) return req.options.title
  return req.options.danger ? '确认操作' : '提示'
}

/** Text of a failure for the user: the error's message, a text as itself, else "未知错误". */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err || UNKNOWN_ERROR
  if (err instanceof Error) return err.message || UNKNOWN_ERROR
  if (err && typeof err === 'object' && typeof (err as any).message === 'string' && (err as any).message)
    return (err as any).message
  return UNKNOWN_ERROR
}

/** Alerts a failure as prefix + "：" + error text, e.g. failureAlert("保存失败", e). */
export function failureAlert(prefix: string, err: unknown): Promise<void> {
  return alert({ message: `${prefix}：${errorText(err)}` })
}
