// What "填入终端" types at the prompt. Filling puts text on the command line
// and leaves the Enter to the user, so it never types a line end or any other
// control character: at a prompt the line editor acts on them (a carriage
// return runs the line, Ctrl+A jumps to its start, DEL erases), and the line
// that would run is not the one the card showed and the rating read.

/** C0 controls, DEL and C1 controls. */
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/g

/** Words after which the next line continues the same command list. */
const OPENS = /(?:^|[\s;])(?:do|then|else|elif|in|\{|\()$|(?:\|\||&&|\|)$/

export interface Filled {
  /** The text typed into the terminal. */
  text: string
  /** Line ends or control characters were taken out (the panel says so). */
  changed: boolean
}

/**
 * The command as one line of plain text: continuation lines joined as the
 * shell joins them, other lines joined with "; " (a blank after words that
 * open a block or a pipe), tabs as blanks, every other control character
 * dropped, surrounding blanks trimmed.
 */
export function fillText(command: string): Filled {
  const lines = command
    .replace(/\\\r?\n/g, '')
    .split(/\r\n|\r|\n/)
    .map((l) => l.replace(/\t/g, ' ').replace(CONTROL, '').trim())
    .filter((l) => l !== '')
  let text = ''
  for (const line of lines) {
    if (text === '') text = line
    else text += (OPENS.test(text) || text.endsWith(';') || text.endsWith('&') ? ' ' : '; ') + line
  }
  return { text, changed: text !== command.trim() }
}
