// Remote path rules of the file panel. Remote paths always use "/"; these
// helpers never touch the network and never normalise "." or "..": what the
// user sees is what is sent.

/** The path of `name` inside the folder `dir`: "/x" for ("/", "x"), "/a/x" for ("/a", "x"). */
export function joinPath(dir: string, name: string): string {
  if (dir === '/') return '/' + name
  return dir + '/' + name
}

/** The folder holding `path`; "/" for "/", "", a top-level path or a path without "/". */
export function parentPath(path: string): string {
  if (path === '' || path === '/') return '/'
  const i = path.lastIndexOf('/')
  if (i <= 0) return '/'
  return path.slice(0, i)
}

/** The last element of `path`; "/" for "/". */
export function baseName(path: string): string {
  if (path === '/') return '/'
  return path.slice(path.lastIndexOf('/') + 1)
}

/** True when `path` is `folder` itself or lies anywhere below it. */
export function isSameOrInside(path: string, folder: string): boolean {
  if (path === folder) return true
  if (folder === '/') return path.startsWith('/')
  return path.startsWith(folder + '/')
}

export interface Crumb {
  name: string
  path: string
}

/**
 * The folders from the root down to `path`, for the breadcrumb and for
 * expanding the tree along a path: "/home/u" gives "/", "/home", "/home/u".
 * Empty elements (doubled or trailing slashes) are skipped.
 */
export function breadcrumb(path: string): Crumb[] {
  const out: Crumb[] = [{ name: '/', path: '/' }]
  let cur = '/'
  for (const part of path.split('/')) {
    if (!part) continue
    cur = joinPath(cur, part)
    out.push({ name: part, path: cur })
  }
  return out
}

/**
 * `path` in single quotes for a POSIX shell: each quote inside becomes
 * quote, backslash, quote, quote (close, escaped quote, reopen).
 */
export function shellQuote(path: string): string {
  return "'" + path.split("'").join("'\\''") + "'"
}

/** Terminal input that moves the shell to `path` ("在终端中打开"). */
export function cdCommand(path: string): string {
  return 'cd ' + shellQuote(path) + '\r'
}

/** Terminal input that prints the file at `path` ("在终端预览"). */
export function catCommand(path: string): string {
  return 'cat ' + shellQuote(path) + '; echo\r'
}
