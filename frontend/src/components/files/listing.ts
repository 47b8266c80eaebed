// What the file panel makes of a remote listing: checked entries, their order
// in the list and in the tree, and the texts of a row.

import type { FileInfo } from '@/api/files'
import { formatBytes } from '@/services/format'

// The entry type is the one the file calls answer.
export type { FileInfo }

/** Most entries one listing shows; a larger folder is cut (see `LISTING_CUT_NOTE`). */
export const MAX_LISTED_ENTRIES = 10_000
/** Longest name or path kept from the backend, in UTF-16 units. */
export const MAX_PATH_CHARS = 8192
export const LISTING_CUT_NOTE = `目录项过多，仅显示前 ${MAX_LISTED_ENTRIES} 项`

const collator = new Intl.Collator()

function text(v: unknown, max = MAX_PATH_CHARS): string {
  return typeof v === 'string' ? v.slice(0, max) : ''
}

/**
 * The entries of a listing answer, checked one by one: a value that is not an
 * object or has no name and path is left out, missing keys read as empty
 * values, and at most `max` entries are kept. `cut` tells whether some were
 * dropped for the bound.
 */
export function readEntries(raw: unknown, max = MAX_LISTED_ENTRIES): { entries: FileInfo[]; cut: boolean } {
  const entries: FileInfo[] = []
  if (!Array.isArray(raw)) return { entries, cut: false }
  for (const item of raw) {
    if (entries.length >= max) return { entries, cut: true }
    if (!item || typeof item !== 'object') continue
    const r = item as Record<string, unknown>
    const name = text(r.name)
    const path = text(r.path)
    if (!name || !path) continue
    entries.push({
      name,
      path,
      size: typeof r.size === 'number' && Number.isFinite(r.size) ? r.size : 0,
      mode: text(r.mode, 16),
      modTime: text(r.modTime, 64),
      isDir: r.isDir === true,
    })
  }
  return { entries, cut: false }
}

/** Folders first, then by name (locale-aware); a new array. */
export function sortEntries(entries: FileInfo[]): FileInfo[] {
  return [...entries].sort((a, b) => {
    if (a.isDir !== b.isDir) return a.isDir ? -1 : 1
    return collator.compare(a.name, b.name)
  })
}

/** The folders of a listing by name: the children of a tree node. */
export function treeFolders(entries: FileInfo[]): FileInfo[] {
  return entries.filter((e) => e.isDir).sort((a, b) => collator.compare(a.name, b.name))
}

/** The size column: "---" for folders, else the formatted size. */
export function sizeText(e: FileInfo): string {
  return e.isDir ? '---' : formatBytes(e.size)
}

/** The time column: month, day, hours and minutes (zh-CN); "" when unreadable. */
export function modTimeText(modTime: string): string {
  if (!modTime) return ''
  const d = new Date(modTime)
  if (Number.isNaN(d.getTime())) return ''
  return d.toLocaleString('zh-CN', { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' })
}
