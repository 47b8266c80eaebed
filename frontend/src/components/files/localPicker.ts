// The page's own picker of local files, used where the window has no native
// one (a browser page of `velmora --serve`, which always runs on this same
// machine): it lists local folders through the backend and hands the chosen
// paths to the batch upload.

import { ErrorCodes, errorCode } from '@/api/errors'

/** Whether a failed picker call means "no native picker here" (its code, not its text). */
export function isNotReady(err: unknown): boolean {
  return errorCode(err) === ErrorCodes.NotReady
}

/** The folder holding a local path ("/" at the top; "~" stays "~"). */
export function localParent(path: string): string {
  if (path === '~' || path === '' || path === '/') return path || '~'
  const trimmed = path.length > 1 && path.endsWith('/') ? path.slice(0, -1) : path
  const i = trimmed.lastIndexOf('/')
  if (i < 0) return '~'
  return i === 0 ? '/' : trimmed.slice(0, i)
}

/**
 * The absolute folder a listing shows: the parent of its first entry's path,
 * else what was asked for ("~" lists the home folder).
 */
export function listedFolder(asked: string, entryPaths: string[]): string {
  return entryPaths.length > 0 ? localParent(entryPaths[0]) : asked
}

/** Adds or removes a path, keeping the order of choosing. */
export function toggleChoice(chosen: string[], path: string): string[] {
  return chosen.includes(path) ? chosen.filter((p) => p !== path) : [...chosen, path]
}
