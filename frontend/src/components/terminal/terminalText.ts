// Texts the terminal view writes into the emulator itself (not pty output).

export interface AiExecEvent {
  command?: string
  output?: string
  error?: string
  done?: boolean
}

function chopFinalBreak(s: string): string {
  return s.replace(/\r?\n$/, '')
}

/**
 * Echo of a command the assistant runs in the background: the command in
 * bold cyan when it starts; its output dim magenta and its error dim red
 * when it is done, followed by an empty line.
 */
export function formatAiExec(ev: AiExecEvent): string {
  if (!ev.done) return `\x1b[1;36m${ev.command ?? ''}\x1b[0m\r\n`
  let out = chopFinalBreak(ev.output ?? '')
    .split(/\r?\n/)
    .map((line) => `\x1b[2;35m${line}\x1b[0m`)
    .join('\r\n')
  out += '\r\n'
  if (ev.error) out += `\x1b[2;31m${chopFinalBreak(ev.error)}\x1b[0m\r\n`
  return out + '\r\n'
}
