// Version comparison for update notices.

/**
 * Whether `latest` is newer than the running version `current`.
 * No latest version is never newer; an unknown running version makes any
 * latest version newer; a part that is not a number makes `latest` count as
 * newer; up to three dotted parts are compared, missing parts count as 0.
 */
export function isNewerVersion(latest: string | null | undefined, current: string | null | undefined): boolean {
  const l = (latest ?? '').trim()
  const c = (current ?? '').trim()
  if (!l) return false
  if (!c) return true
  const parse = (v: string) => v.replace(/^v/, '').split('.')
  const lp = parse(l)
  const cp = parse(c)
  for (let i = 0; i < 3; i++) {
    const a = lp[i] ?? '0'
    const b = cp[i] ?? '0'
    if (!/^\d+$/.test(a) || !/^\d+$/.test(b)) return true
    const diff = Number(a) - Number(b)
    if (diff !== 0) return diff > 0
  }
  return false
}
