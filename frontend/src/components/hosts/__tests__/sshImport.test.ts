import { describe, expect, it } from 'vitest'
import { importChanged, importSummary, MAX_LISTED } from '../sshImport'
import type { SshImportResult } from '@/api/hosts'

const base: SshImportResult = { added: 0, updated: 0, unchanged: 0, skipped: [], notes: [] }

describe('importSummary', () => {
  const cases: { label: string; r: SshImportResult; want: string }[] = [
    { label: 'nothing in the file', r: { ...base, skipped: null, notes: null }, want: '新增 0 台，更新 0 台，未变 0 台，跳过 0 个。' },
    {
      label: 'counts, skipped aliases, then notes (file notes without an alias)',
      r: {
        added: 3,
        updated: 1,
        unchanged: 2,
        skipped: [
          { alias: 'old', reason: '已在 Velmora 中删除' },
          { alias: 'ghost', reason: 'ProxyJump 指向的别名不存在: nowhere' },
        ],
        notes: [
          { alias: 'legacy', reason: '未导入的选项: ProxyCommand' },
          { alias: '', reason: '/home/u/.ssh/config:4: Match 块不支持，已跳过' },
        ],
      },
      want: [
        '新增 3 台，更新 1 台，未变 2 台，跳过 2 个。',
        '',
        '跳过（2）：',
        '  old：已在 Velmora 中删除',
        '  ghost：ProxyJump 指向的别名不存在: nowhere',
        '提示（2）：',
        '  legacy：未导入的选项: ProxyCommand',
        '  /home/u/.ssh/config:4: Match 块不支持，已跳过',
      ].join('\n'),
    },
  ]
  for (const c of cases) it(c.label, () => expect(importSummary(c.r)).toBe(c.want))

  it('lists a long skipped list only in part and counts the rest', () => {
    const skipped = Array.from({ length: MAX_LISTED + 5 }, (_, i) => ({ alias: `h${i}`, reason: 'x' }))
    const lines = importSummary({ ...base, skipped }).split('\n')
    expect(lines).toContain(`  h${MAX_LISTED - 1}：x`)
    expect(lines).not.toContain(`  h${MAX_LISTED}：x`)
    expect(lines.at(-1)).toBe('  …… 另有 5 条')
  })
})

describe('importChanged', () => {
  it.each([
    [{ ...base }, false],
    [{ ...base, unchanged: 4, skipped: [{ alias: 'a', reason: 'r' }] }, false],
    [{ ...base, added: 1 }, true],
    [{ ...base, updated: 2 }, true],
  ])('%o -> %s', (r, want) => expect(importChanged(r)).toBe(want))
})
