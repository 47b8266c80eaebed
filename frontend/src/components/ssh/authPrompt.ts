// Login questions from a server ("ssh:auth-prompt"): reading the event, the
// queue of open questions, and what the dialog shows. The backend already
// bounds and cleans the server's texts; this module checks the shape again and
// drops control characters once more, since the texts come from the server.

export interface AuthPromptItem {
  text: string
  /** false: the answer is typed hidden. */
  echo: boolean
}

export interface AuthPromptRequest {
  promptId: string
  hostId: string
  /** "address:port" */
  host: string
  name: string
  instruction: string
  prompts: AuthPromptItem[]
  /** The answer may be kept in the vault (a key file's passphrase): the dialog offers "remember". */
  remember: boolean
}

export const MAX_PROMPTS = 12
export const MAX_TEXT = 4096
/** Questions kept open at once; older ones beyond this are dropped from view (they time out). */
export const MAX_QUEUE = 8

// C0 controls (but \n and \t where kept), DEL and C1 controls.
const CONTROL_LINE = /[\u0000-\u001f\u007f-\u009f]/g
const CONTROL_BLOCK = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g

export function cleanText(value: unknown, multiline: boolean): string {
  if (typeof value !== 'string') return ''
  return value.slice(0, MAX_TEXT).replace(multiline ? CONTROL_BLOCK : CONTROL_LINE, '')
}

/** The question, or null when the event is not one (then nothing is shown). */
export function readAuthPrompt(data: unknown): AuthPromptRequest | null {
  if (!data || typeof data !== 'object') return null
  const d = data as Record<string, unknown>
  if (typeof d.promptId !== 'string' || !d.promptId) return null
  if (!Array.isArray(d.prompts) || d.prompts.length === 0 || d.prompts.length > MAX_PROMPTS) return null
  const prompts: AuthPromptItem[] = []
  for (const p of d.prompts) {
    if (!p || typeof p !== 'object') return null
    const item = p as Record<string, unknown>
    prompts.push({ text: cleanText(item.text, false), echo: item.echo === true })
  }
  return {
    promptId: d.promptId,
    hostId: typeof d.hostId === 'string' ? d.hostId : '',
    host: cleanText(d.host, false),
    name: cleanText(d.name, false),
    instruction: cleanText(d.instruction, true),
    prompts,
    remember: d.remember === true,
  }
}

/** Adds a question at the end (once per id), keeping at most MAX_QUEUE. */
export function enqueuePrompt(queue: AuthPromptRequest[], req: AuthPromptRequest): AuthPromptRequest[] {
  if (queue.some((q) => q.promptId === req.promptId)) return queue
  return [...queue, req].slice(-MAX_QUEUE)
}

export function removePrompt(queue: AuthPromptRequest[], promptId: string): AuthPromptRequest[] {
  return queue.filter((q) => q.promptId !== promptId)
}

/** The input's type: hidden unless the server asked for echo. */
export function inputType(item: AuthPromptItem): 'text' | 'password' {
  return item.echo ? 'text' : 'password'
}

/** The dialog's title: the server's name for the exchange, else who asks. */
export function promptTitle(req: AuthPromptRequest): string {
  return req.name.trim() || `${req.host} 需要验证`
}

/** A prompt's label; an empty one still says what is asked. */
export function promptLabel(item: AuthPromptItem, index: number): string {
  return item.text.trim() || `回答 ${index + 1}`
}

/** The answers to send: one per prompt (missing ones empty). */
export function answersFor(req: AuthPromptRequest, values: string[]): string[] {
  return req.prompts.map((_, i) => values[i] ?? '')
}
