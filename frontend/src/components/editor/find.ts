// Finding text in the editor: the matches of a query, which one to go to, and
// the count shown in the find bar.

/** Most matches counted and highlighted. */
export const MAX_MATCHES = 5000
/** Content longer than this is not highlighted (finding still works). */
export const HIGHLIGHT_MAX_CHARS = 1_500_000

export interface Match {
  from: number
  to: number
}

export interface MatchList {
  matches: Match[]
  /** More matches exist than were collected. */
  capped: boolean
}

/**
 * The matches of `query` in `text`, left to right without overlap, at most
 * `max`. Without case sensitivity both sides are compared in lower case (the
 * lower-cased text keeps its positions only where lower-casing keeps the
 * length, which holds for the text a find bar is used on; other positions
 * fall back to a case-sensitive search).
 */
export function findMatches(text: string, query: string, caseSensitive: boolean, max = MAX_MATCHES): MatchList {
  const matches: Match[] = []
  if (!query) return { matches, capped: false }
  let hay = text
  let needle = query
  if (!caseSensitive) {
    const lowered = text.toLowerCase()
    const q = query.toLowerCase()
    if (lowered.length === text.length && q.length === query.length) {
      hay = lowered
      needle = q
    }
  }
  let i = hay.indexOf(needle)
  while (i >= 0) {
    if (matches.length >= max) return { matches, capped: true }
    matches.push({ from: i, to: i + needle.length })
    i = hay.indexOf(needle, i + needle.length)
  }
  return { matches, capped: false }
}

/** The first match at or after `pos`, wrapping to the first; -1 without matches. */
export function matchAtOrAfter(matches: Match[], pos: number): number {
  if (matches.length === 0) return -1
  let lo = 0
  let hi = matches.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (matches[mid].from < pos) lo = mid + 1
    else hi = mid
  }
  return lo < matches.length ? lo : 0
}

/** The next (step 1) or previous (step -1) match index, wrapping. */
export function stepMatch(count: number, current: number, step: 1 | -1): number {
  if (count === 0) return -1
  if (current < 0) return step === 1 ? 0 : count - 1
  return (current + step + count) % count
}

/** The find bar's position text: "3/12", "1/5000+", or "无结果". */
export function matchCountText(list: MatchList, current: number): string {
  if (list.matches.length === 0) return '无结果'
  return current + 1 + '/' + list.matches.length + (list.capped ? '+' : '')
}

/** The text a find bar opens with: the selection when it is one line of at most 200 characters. */
export function initialQuery(selection: string, previous: string): string {
  if (selection && !selection.includes('\n') && selection.length <= 200) return selection
  return previous
}
