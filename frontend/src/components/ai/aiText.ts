// Texts the panel builds itself: the error text of a failed call, the title
// of a new conversation, and the storage failures worth retrying.

import { errorText } from '@/services/dialog'

const PREFIX = 'AI 调用失败: '

/** The longest run of backticks in `s`. */
function longestTickRun(s: string): number {
  let best = 0
  for (const m of s.matchAll(/`+/g)) best = Math.max(best, m[0].length)
  return best
}

/**
 * "AI 调用失败: " and the first line of the failure; further lines go into a
 * collapsed "查看详细信息" block as a fenced code block (fenced with more
 * backticks than the text holds, so it cannot end the block early). A message
 * that already begins with the prefix does not get it twice.
 */
export function aiErrorText(err: unknown): string {
  const msg = errorText(err)
  const lines = msg.split(/\r?\n/)
  const first = lines[0]
  const rest = lines.slice(1).join('\n').trim()
  let out = first.startsWith(PREFIX) ? first : PREFIX + first
  if (rest) {
    const fence = '`'.repeat(Math.max(3, longestTickRun(rest) + 1))
    out += `\n\n<details><summary>查看详细信息</summary>\n\n${fence}\n${rest}\n${fence}\n\n</details>`
  }
  return out
}

/** A new conversation's title: the first 30 characters of the text, "…" when it had more. */
export function conversationTitle(text: string): string {
  const chars = Array.from(text)
  return chars.length > 30 ? chars.slice(0, 30).join('') + '…' : text
}

/** A storage failure that passes when tried again shortly. */
export function isBusyDatabase(err: unknown): boolean {
  return /database is locked|SQLITE_BUSY|SQLITE_LOCKED/i.test(errorText(err))
}

export const STORE_RETRIES = 5
export const STORE_RETRY_STEP_MS = 200

/**
 * Runs `op`; a busy-database failure is tried again up to five times, waiting
 * 200 ms × the retry's number before each. Other failures end it at once.
 */
export async function withBusyRetry<T>(op: () => Promise<T>, wait: (ms: number) => Promise<void>): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await op()
    } catch (err) {
      if (attempt >= STORE_RETRIES || !isBusyDatabase(err)) throw err
      await wait(STORE_RETRY_STEP_MS * (attempt + 1))
    }
  }
}
