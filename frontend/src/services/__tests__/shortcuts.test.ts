import { describe, expect, it, vi } from 'vitest'
import { createShortcutRegistry, keyFocus, routeKey, terminalKeyAction, type KeyFocus } from '../shortcuts'

function key(k: string, mods: { ctrl?: boolean; meta?: boolean; shift?: boolean; alt?: boolean } = {}) {
  return new KeyboardEvent('keydown', {
    key: k,
    ctrlKey: !!mods.ctrl,
    metaKey: !!mods.meta,
    shiftKey: !!mods.shift,
    altKey: !!mods.alt,
    cancelable: true,
  })
}

describe('shortcut registry', () => {
  it.each([
    // event, which action runs
    [key('l', { ctrl: true }), 'ctrlL'],
    [key('L', { ctrl: true }), 'ctrlL'],
    [key('l', { meta: true }), 'ctrlL'],
    [key('A', { ctrl: true, shift: true }), 'ctrlShiftA'],
    [key('a', { ctrl: true, shift: true }), 'ctrlShiftA'],
    [key('a', { ctrl: true }), null],
    [key('a', { ctrl: true, shift: true, alt: true }), null],
    [key('l', { ctrl: true, shift: true }), null],
    [key('l'), null],
    [key('n', { ctrl: true, alt: true }), null],
  ])('%#: runs %s', (ev, want) => {
    const reg = createShortcutRegistry()
    const ran: string[] = []
    reg.register({ key: 'l', ctrl: true, action: () => ran.push('ctrlL') })
    reg.register({ key: 'a', ctrl: true, shift: true, action: () => ran.push('ctrlShiftA') })
    reg.register({ key: 'n', ctrl: true, action: () => ran.push('ctrlN') })
    const matched = reg.handle(ev)
    expect(ran).toEqual(want ? [want] : [])
    expect(matched).toBe(!!want)
    expect(ev.defaultPrevented).toBe(!!want)
  })

  it('an action that declines leaves the key to the focused element', () => {
    const reg = createShortcutRegistry()
    let edge = true
    reg.register({ key: 'ArrowLeft', alt: true, action: () => !edge })
    const first = key('ArrowLeft', { alt: true })
    expect(reg.handle(first, 'terminal')).toBe(false)
    expect(first.defaultPrevented).toBe(false) // the shell gets its Alt+Left
    edge = false
    const second = key('ArrowLeft', { alt: true })
    expect(reg.handle(second, 'terminal')).toBe(true)
    expect(second.defaultPrevented).toBe(true)
  })

  it('listens on the window in the capture phase until detached or unregistered', () => {
    const reg = createShortcutRegistry()
    const action = vi.fn()
    const unregister = reg.register({ key: 'a', ctrl: true, shift: true, action })
    const detach = reg.attach(window)
    const target = document.createElement('textarea')
    document.body.appendChild(target)
    // a focused widget that stops the key in the bubble phase does not hide it
    target.addEventListener('keydown', (e) => e.stopPropagation())
    target.dispatchEvent(new KeyboardEvent('keydown', { key: 'A', ctrlKey: true, shiftKey: true, bubbles: true }))
    expect(action).toHaveBeenCalledTimes(1)
    unregister()
    window.dispatchEvent(key('a', { ctrl: true, shift: true }))
    expect(action).toHaveBeenCalledTimes(1)
    reg.register({ key: 'a', ctrl: true, shift: true, action })
    detach()
    window.dispatchEvent(key('a', { ctrl: true, shift: true }))
    expect(action).toHaveBeenCalledTimes(1)
    target.remove()
  })
})

describe('key routing by focus', () => {
  type Mods = { ctrl?: boolean; meta?: boolean; shift?: boolean; alt?: boolean }
  const ev = (k: string, mods: Mods = {}, code?: string) =>
    ({ key: k, code, ctrlKey: !!mods.ctrl, metaKey: !!mods.meta, shiftKey: !!mods.shift, altKey: !!mods.alt })

  // key, modifiers, physical key, then where it goes with a terminal focused / elsewhere /
  // a dialog open: a window action, or "-" for the focused element (the shell, a field, the dialog).
  const table: Array<[string, Mods, string | undefined, string, string, string]> = [
    ['l', { ctrl: true }, 'KeyL', '-', 'openLocal', '-'],
    ['n', { ctrl: true }, 'KeyN', '-', 'newHost', '-'],
    ['L', { ctrl: true, shift: true }, 'KeyL', 'openLocal', 'openLocal', '-'],
    ['N', { ctrl: true, shift: true }, 'KeyN', 'newHost', 'newHost', '-'],
    ['l', { meta: true }, 'KeyL', '-', 'openLocal', '-'],
    ['A', { ctrl: true, shift: true }, 'KeyA', 'toggleAi', 'toggleAi', '-'],
    ['a', { ctrl: true }, 'KeyA', '-', '-', '-'],
    ['F', { ctrl: true, shift: true }, 'KeyF', 'search', 'search', '-'],
    ['Tab', { ctrl: true }, 'Tab', 'nextTab', 'nextTab', '-'],
    ['Tab', { ctrl: true, shift: true }, 'Tab', 'prevTab', 'prevTab', '-'],
    ['Tab', {}, 'Tab', '-', '-', '-'],
    ['PageDown', { ctrl: true }, 'PageDown', 'nextTab', 'nextTab', '-'],
    ['PageUp', { ctrl: true }, 'PageUp', 'prevTab', 'prevTab', '-'],
    ['PageUp', {}, 'PageUp', '-', '-', '-'],
    ['1', { alt: true }, 'Digit1', 'jumpTab:0', 'jumpTab:0', '-'],
    ['9', { alt: true }, 'Digit9', 'jumpTab:8', 'jumpTab:8', '-'],
    // a layout that gives Alt+digit another character still jumps
    ['¡', { alt: true }, 'Digit1', 'jumpTab:0', 'jumpTab:0', '-'],
    ['0', { alt: true }, 'Digit0', '-', '-', '-'],
    ['1', {}, 'Digit1', '-', '-', '-'],
    ['c', { ctrl: true }, 'KeyC', '-', '-', '-'],
    ['C', { ctrl: true, shift: true }, 'KeyC', '-', '-', '-'],
    ['Insert', { shift: true }, 'Insert', '-', '-', '-'],
    ['Enter', {}, 'Enter', '-', '-', '-'],
    // panes: Ctrl+Shift letters (the shell cannot tell them from Ctrl letters) and Alt+arrows
    ['D', { ctrl: true, shift: true }, 'KeyD', 'splitRight', 'splitRight', '-'],
    ['E', { ctrl: true, shift: true }, 'KeyE', 'splitDown', 'splitDown', '-'],
    ['W', { ctrl: true, shift: true }, 'KeyW', 'closePane', 'closePane', '-'],
    ['Enter', { ctrl: true, shift: true }, 'Enter', 'maximizePane', 'maximizePane', '-'],
    ['ArrowLeft', { alt: true }, 'ArrowLeft', 'focusLeft', 'focusLeft', '-'],
    ['ArrowDown', { alt: true }, 'ArrowDown', 'focusDown', 'focusDown', '-'],
    ['d', { ctrl: true }, 'KeyD', '-', '-', '-'], // end of input
    ['w', { ctrl: true }, 'KeyW', '-', '-', '-'], // delete a word
    ['Enter', { ctrl: true }, 'Enter', '-', '-', '-'],
    ['ArrowLeft', {}, 'ArrowLeft', '-', '-', '-'],
    ['ArrowLeft', { ctrl: true }, 'ArrowLeft', '-', '-', '-'],
  ]

  it.each(table)('%s %o (%s): terminal %s, elsewhere %s, dialog %s', (k, mods, code, term, other, modal) => {
    const route = (focus: KeyFocus) => {
      const s = routeKey(ev(k, mods, code), focus)
      if (!s) return '-'
      return s.action === 'jumpTab' ? `jumpTab:${s.index}` : s.action
    }
    expect([route('terminal'), route('elsewhere'), route('modal')]).toEqual([term, other, modal])
  })

  it.each([
    // key, modifiers, what a focused terminal does before its shell sees it
    ['C', { ctrl: true, shift: true }, 'copy'],
    ['Insert', { ctrl: true }, 'copy'],
    ['Insert', { shift: true }, 'paste'],
    ['V', { ctrl: true, shift: true }, 'paste'],
    [' ', { ctrl: true }, 'suggest'],
    ['A', { ctrl: true, shift: true }, null], // the window's assistant toggle, no select-all
    ['Insert', {}, null],
    ['Insert', { ctrl: true, shift: true }, null],
    ['c', { ctrl: true }, null], // interrupt
    ['v', { ctrl: true }, null], // quoted insert
    ['l', { ctrl: true }, null], // clear screen
    ['C', { ctrl: true, shift: true, alt: true }, null],
  ] as Array<[string, Mods, string | null]>)('terminal key %s %o: %s', (k, mods, want) => {
    expect(terminalKeyAction(ev(k, mods, k === ' ' ? 'Space' : undefined))).toBe(want)
  })

  it('the registry leaves yielding keys to a focused terminal and every key to an open dialog', () => {
    const reg = createShortcutRegistry()
    const ran: string[] = []
    reg.register({ key: 'l', ctrl: true, yieldsToTerminal: true, action: () => ran.push('local') })
    reg.register({ key: 'l', ctrl: true, shift: true, action: () => ran.push('local!') })
    const ctrlL = () => key('l', { ctrl: true })
    const ctrlShiftL = () => key('L', { ctrl: true, shift: true })
    const cases: Array<[KeyboardEvent, KeyFocus, boolean]> = [
      [ctrlL(), 'terminal', false],
      [ctrlL(), 'elsewhere', true],
      [ctrlL(), 'modal', false],
      [ctrlShiftL(), 'terminal', true],
      [ctrlShiftL(), 'modal', false],
    ]
    for (const [e, focus, handled] of cases) {
      expect(reg.handle(e, focus)).toBe(handled)
      // an unhandled key keeps its default, so a focused terminal sends it to the shell
      expect(e.defaultPrevented).toBe(handled)
    }
    expect(ran).toEqual(['local', 'local!'])
  })

  it('tells a focused terminal from other focus', () => {
    const view = document.createElement('div')
    view.dataset.testid = 'terminal-view'
    const ta = document.createElement('textarea')
    view.appendChild(ta)
    const field = document.createElement('input')
    document.body.append(view, field)
    ta.focus()
    expect(keyFocus(document, false)).toBe('terminal')
    expect(keyFocus(document, true)).toBe('modal')
    field.focus()
    expect(keyFocus(document, false)).toBe('elsewhere')
    view.remove()
    field.remove()
  })
})
