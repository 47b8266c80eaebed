// Decisions of the file panel's operations: the name dialog, deleting,
// moving by dragging, dropping files from the desktop and the context menus.
// The panel runs the backend calls these describe.

import { baseName, isSameOrInside, joinPath, parentPath } from './paths'
import type { FileInfo } from './listing'

// ---- name dialog --------------------------------------------------------------------------

export type NameAction = 'mkdir' | 'touch' | 'rename'

export const NAME_DIALOG_TITLES: Record<NameAction, string> = {
  mkdir: '新建文件夹',
  touch: '新建文件',
  rename: '重命名',
}

/** Longest name accepted, in UTF-8 bytes (what common file systems allow). */
export const MAX_NAME_BYTES = 255

/**
 * Why a typed name cannot be used, or null. A name is one path element: it
 * may not be blank, hold "/" or a NUL character, be "." or "..", or be longer
 * than 255 bytes, so a create or rename never lands outside the chosen folder.
 */
export function nameError(raw: string): string | null {
  const name = raw.trim()
  if (!name) return '名称不能为空'
  if (name.includes('/')) return '名称不能包含「/」'
  if (name.includes('\0')) return '名称不能包含空字符'
  if (name === '.' || name === '..') return '名称不能是「.」或「..」'
  if (new TextEncoder().encode(name).length > MAX_NAME_BYTES) return `名称过长（最多 ${MAX_NAME_BYTES} 字节）`
  return null
}

/** What confirming the name dialog does. */
export type NamePlan =
  | { call: 'makeDir'; path: string; refresh: string }
  | { call: 'createFile'; path: string; refresh: string }
  | { call: 'rename'; from: string; to: string; refresh: string }

/**
 * The call for a confirmed name: for "mkdir" and "touch" `target` is the
 * folder to create in; for "rename" it is the entry being renamed. `refresh`
 * is the folder whose tree node and listing change.
 */
export function namePlan(action: NameAction, target: string, raw: string): NamePlan {
  const name = raw.trim()
  if (action === 'rename') {
    const parent = parentPath(target)
    return { call: 'rename', from: target, to: joinPath(parent, name), refresh: parent }
  }
  const path = joinPath(target, name)
  return action === 'mkdir'
    ? { call: 'makeDir', path, refresh: target }
    : { call: 'createFile', path, refresh: target }
}

/** The text the name field starts with. */
export function initialName(action: NameAction, target: string): string {
  return action === 'rename' ? baseName(target) : ''
}

// ---- deleting -----------------------------------------------------------------------------

export function deleteQuestion(path: string): string {
  return '确定删除「' + baseName(path) + '」？此操作不可撤销。'
}

/** The folder to show after `deleted` is gone: its parent when the view was at or below it. */
export function folderAfterDelete(current: string, deleted: string): string {
  return isSameOrInside(current, deleted) ? parentPath(deleted) : current
}

// ---- moving by dragging -------------------------------------------------------------------

/** The drag data type of entries moved inside the panel. */
export const PATH_DRAG_TYPE = 'text/velmora-path'

/**
 * Where dropping `source` onto the folder `target` moves it, or null when
 * nothing happens: the target is the entry itself, lies inside it, or is
 * already its parent.
 */
export function movePlan(source: string, target: string): { to: string } | null {
  if (!source || !target || source === '/') return null
  if (isSameOrInside(target, source)) return null
  if (parentPath(source) === target) return null
  return { to: joinPath(target, baseName(source)) }
}

export function overwriteQuestion(target: string, name: string): string {
  return '「' + target + '」下已有同名「' + name + '」，是否覆盖？'
}

export function hasEntryNamed(entries: FileInfo[], name: string): boolean {
  return entries.some((e) => e.name === name)
}

/** What a move needs from the panel: the target's entries, the question, the call. */
export interface MoveSteps {
  list: (folder: string) => Promise<FileInfo[]>
  confirmOverwrite: (question: string) => Promise<boolean>
  rename: (from: string, to: string, overwrite: boolean) => Promise<void>
}

/**
 * Moves `source` into the folder `target`: an entry of the same name there is
 * replaced only after the user confirmed "覆盖" (the plain rename would be
 * refused by the server). Resolves to the new path, or null when nothing moved
 * (no move, or the user said no). Failures of the listing or the rename reject
 * with `stage` telling which.
 */
export async function moveEntry(steps: MoveSteps, source: string, target: string): Promise<string | null> {
  const plan = movePlan(source, target)
  if (!plan) return null
  let there: FileInfo[]
  try {
    there = await steps.list(target)
  } catch (err) {
    throw new MoveError('list', err)
  }
  const name = baseName(source)
  let overwrite = false
  if (hasEntryNamed(there, name)) {
    if (!(await steps.confirmOverwrite(overwriteQuestion(target, name)))) return null
    overwrite = true
  }
  try {
    await steps.rename(source, plan.to, overwrite)
  } catch (err) {
    throw new MoveError('rename', err)
  }
  return plan.to
}

export class MoveError extends Error {
  constructor(
    readonly stage: 'list' | 'rename',
    readonly cause: unknown,
  ) {
    super(stage)
  }
}

/**
 * Runs an upload and refreshes the folder whenever files may have arrived: on
 * success with names, and on a failure of the copy (some files of a batch
 * arrive although another fails). `skipRefresh` tells failures where nothing
 * was sent (no native picker). The failure is passed on.
 */
export async function uploadAndRefresh(
  upload: () => Promise<string[] | null>,
  refresh: () => Promise<void>,
  skipRefresh: (err: unknown) => boolean,
): Promise<string[] | null> {
  let names: string[] | null
  try {
    names = await upload()
  } catch (err) {
    if (!skipRefresh(err)) await refresh()
    throw err
  }
  if (names && names.length > 0) await refresh()
  return names
}

// ---- files dropped from the desktop -------------------------------------------------------

/** Most paths one desktop drop may carry, and the longest path, in UTF-16 units. */
export const MAX_DROP_PATHS = 10_000
export const MAX_DROP_PATH_CHARS = 8192

/**
 * The non-empty paths of a "file:drop" payload (`paths`, or `Paths`), in
 * order; null when the payload is malformed or carries more paths, or a
 * longer path, than the bounds allow.
 */
export function dropPaths(payload: unknown): string[] | null {
  if (!payload || typeof payload !== 'object') return null
  const p = payload as Record<string, unknown>
  const list = Array.isArray(p.paths) ? p.paths : Array.isArray(p.Paths) ? p.Paths : null
  if (!list || list.length > MAX_DROP_PATHS) return null
  const out: string[] = []
  for (const v of list) {
    if (typeof v !== 'string' || v === '') continue
    if (v.length > MAX_DROP_PATH_CHARS) return null
    out.push(v)
  }
  return out
}

/** Whether this panel uploads a drop: its session is the active one, an SSH one, and paths came. */
export function acceptsDrop(panelSession: string, activeSession: string | null, isLocal: boolean, paths: string[] | null): boolean {
  return !!paths && paths.length > 0 && !isLocal && !!panelSession && panelSession === activeSession
}

/** The upload folder of a drop: the hovered folder, else the current one, else "/". */
export function dropFolder(hovered: string | null, current: string | null): string {
  return hovered || current || '/'
}

export function dropFailureText(error: string): string {
  return '本次上传存在失败项，详情见右上角"传输记录"面板。\n\n' + error
}

// ---- context menus ------------------------------------------------------------------------

export interface MenuEntry {
  key: string
  label: string
  hint?: string
  danger?: boolean
}

export function blankMenu(): MenuEntry[] {
  return [
    { key: 'mkdir', label: '新建文件夹' },
    { key: 'touch', label: '新建文件' },
    { key: 'upload', label: '上传文件' },
    { key: 'refresh', label: '刷新' },
  ]
}

export function entryMenu(entry: Pick<FileInfo, 'isDir'>, editorAvailable: boolean): MenuEntry[] {
  const items: MenuEntry[] = []
  if (entry.isDir) items.push({ key: 'open', label: '打开' })
  items.push({ key: 'terminal', label: '在终端中打开', hint: 'cd' })
  if (!entry.isDir) items.push({ key: 'preview', label: '在终端预览', hint: 'cat' })
  if (!entry.isDir && editorAvailable) items.push({ key: 'edit', label: '编辑' })
  items.push(
    { key: 'download', label: '下载' },
    { key: 'rename', label: '重命名' },
    { key: 'refresh', label: '刷新' },
    { key: 'delete', label: '删除', danger: true },
    { key: 'quickDelete', label: '快速删除', danger: true },
  )
  return items
}

export function treeMenu(path: string): MenuEntry[] {
  const items: MenuEntry[] = [
    { key: 'mkdir', label: '新建文件夹' },
    { key: 'terminal', label: '在终端中打开' },
    { key: 'refresh', label: '刷新' },
  ]
  if (path !== '/') {
    items.push(
      { key: 'rename', label: '重命名' },
      { key: 'delete', label: '删除', danger: true },
      { key: 'quickDelete', label: '快速删除', danger: true },
    )
  }
  return items
}
