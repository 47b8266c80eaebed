// The input box's modes: the "/" menu, the chip, what Enter sends and the
// placeholder.

export type InputMode = 'cmd' | 'diag'
export type SendMode = 'chat' | InputMode

export interface SlashItem {
  mode: InputMode
  command: string
  label: string
}

export const SLASH_ITEMS: readonly SlashItem[] = [
  { mode: 'cmd', command: '/cmd', label: '自然语言转命令' },
  { mode: 'diag', command: '/diag', label: '错误诊断' },
]

/**
 * The menu for the text typed so far: shown while the text begins with "/"
 * and holds no blank, listing the entries the text is a beginning of.
 */
export function slashMenu(text: string): SlashItem[] {
  if (!text.startsWith('/') || /\s/.test(text)) return []
  return SLASH_ITEMS.filter((i) => i.command.startsWith(text))
}

/** Moves the highlighted entry by `step`, wrapping around. */
export function moveHighlight(current: number, step: number, count: number): number {
  if (count <= 0) return 0
  return (((current + step) % count) + count) % count
}

export interface Outgoing {
  mode: SendMode
  text: string
}

/**
 * What Enter sends: the chip's mode with the text; else a text beginning
 * "/cmd " or "/diag " as that mode with the rest, trimmed; else a chat
 * message. Null when there is nothing to send.
 */
export function outgoing(text: string, chip: InputMode | null): Outgoing | null {
  if (chip) {
    const t = text.trim()
    return t ? { mode: chip, text: t } : null
  }
  for (const item of SLASH_ITEMS) {
    if (text.startsWith(item.command + ' ')) {
      const rest = text.slice(item.command.length + 1).trim()
      return rest ? { mode: item.mode, text: rest } : null
    }
  }
  return text.trim() ? { mode: 'chat', text } : null
}

export function inputPlaceholder(chip: InputMode | null): string {
  if (chip === 'cmd') return '描述你想做什么...'
  if (chip === 'diag') return '粘贴错误信息...'
  return '输入消息 · / 转命令'
}
