// Broadcast input: a group of panes chosen by the user, where what is typed
// into any member goes to every member. Plain data and pure functions; the
// broadcast store keeps the group and sends.
//
// The group only changes by the user's hand (a pane's toggle, "all panes of
// this tab", "all SSH panes", stop) or when a member's session ends. Switching
// tabs or windows leaves it as it is.
//
// Each terminal encodes keys in its own modes, so the bytes typed into one
// member are rewritten for each of the others:
// - cursor keys: "application cursor" mode (a full-screen program asked for it)
//   sends ESC O A where the normal mode sends ESC [ A; a key sequence made of
//   cursor keys only is rewritten to the target's mode;
// - paste: built for each target from the pasted text, wrapped in the
//   bracketed-paste markers only for a terminal that asked for them.
// Targets that need the same bytes share one call.

/** The modes of one terminal that change what a key or a paste sends. */
export interface InputModes {
  applicationCursor: boolean
  bracketedPaste: boolean
}

export const NORMAL_MODES: InputModes = { applicationCursor: false, bracketedPaste: false }

/** At most this many panes in a group (the backend takes no more in one call). */
export const MAX_MEMBERS = 64

/** Adds `id` when absent, removes it when present. A full group takes no more. */
export function toggleMember(members: readonly string[], id: string): string[] {
  if (members.includes(id)) return members.filter((m) => m !== id)
  if (members.length >= MAX_MEMBERS) return [...members]
  return [...members, id]
}

/** Adds every id not yet in the group, in order, up to the limit. */
export function addMembers(members: readonly string[], ids: readonly string[]): string[] {
  const out = [...members]
  for (const id of ids) {
    if (out.length >= MAX_MEMBERS) break
    if (!out.includes(id)) out.push(id)
  }
  return out
}

/** Keeps the members `alive` accepts (a session that ended leaves the group). */
export function pruneMembers(members: readonly string[], alive: (id: string) => boolean): string[] {
  return members.filter(alive)
}

/**
 * Where input typed into `from` goes: every member (`from` first) when it is
 * one of a group of two or more, else `from` alone.
 */
export function targetsOf(members: readonly string[], from: string): string[] {
  if (members.length < 2 || !members.includes(from)) return [from]
  return [from, ...members.filter((m) => m !== from)]
}

// Cursor keys and Home/End without modifiers: ESC [ X in normal mode, ESC O X in application mode.
const CURSOR_RUN = /^(?:\x1b[[O][ABCDHF])+$/

/** Rewrites a run of cursor keys typed in one mode into the other; any other data is left as it is. */
export function cursorKeysFor(data: string, applicationCursor: boolean): string {
  if (!CURSOR_RUN.test(data)) return data
  return data.replace(/\x1b[[O]([ABCDHF])/g, (_m, k: string) => (applicationCursor ? `\x1bO${k}` : `\x1b[${k}`))
}

/** The bytes a paste of `text` sends to a terminal in `modes` (line ends as Enter). */
export function pasteBytes(text: string, modes: InputModes): string {
  const body = text.replace(/\r?\n/g, '\r')
  // A marker inside the text would end the bracket early: the rest would run as typed.
  const safe = modes.bracketedPaste ? body.replace(/\x1b\[20[01]~/g, '') : body
  return modes.bracketedPaste ? `\x1b[200~${safe}\x1b[201~` : safe
}

/** One backend call: these bytes to these sessions. */
export interface SendBatch {
  data: string
  ids: string[]
}

/** Groups targets by the bytes each needs; the first batch holds the first target. */
function batch(targets: readonly string[], bytesFor: (id: string) => string): SendBatch[] {
  const out: SendBatch[] = []
  for (const id of targets) {
    const data = bytesFor(id)
    if (data === '') continue
    const b = out.find((x) => x.data === data)
    if (b) b.ids.push(id)
    else out.push({ data, ids: [id] })
  }
  return out
}

/** Typed input (already encoded by the source terminal) for each target. */
export function keystrokeBatches(
  targets: readonly string[],
  data: string,
  modesOf: (id: string) => InputModes,
): SendBatch[] {
  return batch(targets, (id) => cursorKeysFor(data, modesOf(id).applicationCursor))
}

/** A paste of `text` for each target. */
export function pasteBatches(
  targets: readonly string[],
  text: string,
  modesOf: (id: string) => InputModes,
): SendBatch[] {
  return batch(targets, (id) => pasteBytes(text, modesOf(id)))
}

/** A paste to several panes that holds a line end runs commands in each: it is confirmed first, once. */
export function pasteNeedsConfirm(text: string, targetCount: number): boolean {
  return targetCount > 1 && /[\r\n]/.test(text)
}
