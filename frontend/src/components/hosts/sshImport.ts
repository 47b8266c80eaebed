// The page action that imports ~/.ssh/config: its label and the summary shown afterwards.
import type { SshImportNote, SshImportResult } from '@/api/hosts'

export const IMPORT_LABEL = '从 ~/.ssh/config 导入'

/** Lists at most this many skipped aliases and notes each; the rest are counted. */
export const MAX_LISTED = 20

function listed(title: string, items: SshImportNote[]): string[] {
  if (items.length === 0) return []
  const lines = [`${title}（${items.length}）：`]
  for (const n of items.slice(0, MAX_LISTED)) {
    lines.push(n.alias ? `  ${n.alias}：${n.reason}` : `  ${n.reason}`)
  }
  if (items.length > MAX_LISTED) lines.push(`  …… 另有 ${items.length - MAX_LISTED} 条`)
  return lines
}

/** The text of the result dialog: counts, then the skipped aliases, then the notes. */
export function importSummary(r: SshImportResult): string {
  const skipped = r.skipped ?? []
  const notes = r.notes ?? []
  const lines = [`新增 ${r.added} 台，更新 ${r.updated} 台，未变 ${r.unchanged} 台，跳过 ${skipped.length} 个。`]
  const more = [...listed('跳过', skipped), ...listed('提示', notes)]
  if (more.length > 0) lines.push('', ...more)
  return lines.join('\n')
}

/** True when the import changed the host list (the tree reloads). */
export function importChanged(r: SshImportResult): boolean {
  return r.added > 0 || r.updated > 0
}
