import { describe, expect, it, vi } from 'vitest'
import { createShortcutRegistry } from '../shortcuts'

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
