import { afterEach, describe, expect, it, vi } from 'vitest'
import { focusableIn, hasOpenModal, trapFocus } from '../focusTrap'

// A terminal stand-in (a focused text area listening for keys) and a dialog with buttons.
function fixture(buttons = ['a', 'b', 'c']) {
  const terminal = document.createElement('textarea')
  const typed: string[] = []
  terminal.addEventListener('keydown', (e) => typed.push(e.key))
  const dialog = document.createElement('div')
  for (const name of buttons) {
    const b = document.createElement('button')
    b.textContent = name
    b.id = name
    dialog.appendChild(b)
  }
  document.body.append(terminal, dialog)
  terminal.focus()
  return { terminal, dialog, typed }
}

function press(target: EventTarget, key: string, shift = false) {
  const e = new KeyboardEvent('keydown', { key, shiftKey: shift, bubbles: true, cancelable: true })
  target.dispatchEvent(e)
  // a Tab the trap did not take moves focus the browser's way: here, not at all
  return e
}

const tick = () => new Promise((r) => setTimeout(r, 0))
const active = () => (document.activeElement as HTMLElement | null)?.id || document.activeElement?.tagName

afterEach(() => {
  document.body.innerHTML = ''
})

describe('focus trap', () => {
  it('moves focus in, cycles Tab inside, keeps keys from the terminal and gives focus back', async () => {
    const { terminal, dialog, typed } = fixture()
    // happy-dom lays nothing out: treat every button as visible
    vi.spyOn(HTMLElement.prototype, 'getClientRects').mockReturnValue([{}] as unknown as DOMRectList)
    expect(focusableIn(dialog).map((b) => b.id)).toEqual(['a', 'b', 'c'])

    const release = trapFocus(dialog)
    expect(hasOpenModal()).toBe(true)
    expect(active()).toBe('a')

    // Shift+Tab on the first wraps to the last, Tab on the last wraps to the first
    const steps: Array<[string, boolean, string]> = [
      ['a', true, 'c'],
      ['c', false, 'a'],
    ]
    for (const [from, shift, to] of steps) {
      ;(document.getElementById(from) as HTMLElement).focus()
      const e = press(document.activeElement!, 'Tab', shift)
      expect(e.defaultPrevented).toBe(true)
      expect(active()).toBe(to)
    }
    // Tab in the middle is left to the browser
    ;(document.getElementById('b') as HTMLElement).focus()
    expect(press(document.activeElement!, 'Tab').defaultPrevented).toBe(false)

    // a key aimed at the terminal never reaches it, and focus goes back into the dialog
    const e = press(terminal, 'x')
    expect(e.defaultPrevented).toBe(true)
    expect(typed).toEqual([])
    expect(dialog.contains(document.activeElement)).toBe(true)
    // focus moved out (a click behind the scrim) is pulled back
    terminal.focus()
    expect(dialog.contains(document.activeElement)).toBe(true)

    release()
    expect(hasOpenModal()).toBe(false)
    await tick()
    expect(document.activeElement).toBe(terminal)
    press(terminal, 'y')
    expect(typed).toEqual(['y'])
    vi.restoreAllMocks()
  })

  it('only the top layer is live, and closing it returns focus to the layer below', async () => {
    vi.spyOn(HTMLElement.prototype, 'getClientRects').mockReturnValue([{}] as unknown as DOMRectList)
    const { dialog } = fixture(['a', 'b'])
    const confirm = document.createElement('div')
    confirm.innerHTML = '<button id="no">no</button><button id="yes">yes</button>'
    document.body.appendChild(confirm)

    const releaseDialog = trapFocus(dialog)
    ;(document.getElementById('b') as HTMLElement).focus()
    const releaseConfirm = trapFocus(confirm, { initialFocus: () => document.getElementById('yes') })
    expect(active()).toBe('yes')
    press(document.getElementById('a')!, 'Enter')
    expect(active()).toBe('yes')

    releaseConfirm()
    await tick()
    expect(active()).toBe('b')
    expect(hasOpenModal()).toBe(true)
    releaseDialog()
    expect(hasOpenModal()).toBe(false)
    vi.restoreAllMocks()
  })
})
