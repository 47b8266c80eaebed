// Focus trapping for modal layers (dialogs, the settings window, the lock
// screen over a kept-alive workspace).
//
// Open layers form a stack; only the top one is live. While any layer is
// open:
// - Tab and Shift+Tab cycle through the top layer's focusable elements;
// - a key whose target lies outside the top layer (a terminal behind it that
//   still had focus) is swallowed before it reaches its target, and focus
//   moves into the layer;
// - focus that wanders outside (a click, a widget focusing itself) is pulled
//   back into the layer.
// Closing a layer gives focus back to what had it when the layer opened.

import { onBeforeUnmount, watch, type Ref } from 'vue'

export interface TrapOptions {
  /** Element to focus when the layer opens; default the first focusable one. */
  initialFocus?: () => HTMLElement | null | undefined
  /** Give focus back to what had it when the layer opened (default true). */
  returnFocus?: boolean
}

interface Layer {
  el: HTMLElement
  restore: HTMLElement | null
  options: TrapOptions
}

const stack: Layer[] = []

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
  '[contenteditable="true"]',
].join(',')

/** Whether a modal layer is open (window shortcuts stay off meanwhile). */
export function hasOpenModal(): boolean {
  return stack.length > 0
}

/** The focusable elements of `el` in tab order, visible ones only. */
export function focusableIn(el: HTMLElement): HTMLElement[] {
  return [...el.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (x) => x.tabIndex >= 0 && !x.hidden && x.getClientRects().length > 0,
  )
}

function top(): Layer | undefined {
  return stack[stack.length - 1]
}

function focusInto(layer: Layer) {
  const wanted = layer.options.initialFocus?.()
  const target = wanted && layer.el.contains(wanted) ? wanted : focusableIn(layer.el)[0]
  if (target) target.focus()
  else {
    if (!layer.el.hasAttribute('tabindex')) layer.el.setAttribute('tabindex', '-1')
    layer.el.focus()
  }
}

function onKeyDown(e: KeyboardEvent) {
  const layer = top()
  if (!layer) return
  const target = e.target instanceof Node ? e.target : null
  if (!target || !layer.el.contains(target)) {
    e.preventDefault()
    e.stopImmediatePropagation()
    focusInto(layer)
    return
  }
  if (e.key !== 'Tab' || e.ctrlKey || e.metaKey || e.altKey) return
  const items = focusableIn(layer.el)
  if (items.length === 0) {
    e.preventDefault()
    return
  }
  const first = items[0]
  const last = items[items.length - 1]
  const active = document.activeElement
  const inList = items.includes(active as HTMLElement)
  if (e.shiftKey && (active === first || !inList)) {
    e.preventDefault()
    last.focus()
  } else if (!e.shiftKey && (active === last || !inList)) {
    e.preventDefault()
    first.focus()
  }
}

function onFocusIn(e: FocusEvent) {
  const layer = top()
  if (!layer) return
  const target = e.target instanceof Node ? e.target : null
  if (target && !layer.el.contains(target)) focusInto(layer)
}

function listen(on: boolean) {
  if (on) {
    document.addEventListener('keydown', onKeyDown, true)
    document.addEventListener('focusin', onFocusIn, true)
  } else {
    document.removeEventListener('keydown', onKeyDown, true)
    document.removeEventListener('focusin', onFocusIn, true)
  }
}

/**
 * Opens a layer over `el` and moves focus into it; the returned function
 * closes it and gives focus back.
 */
export function trapFocus(el: HTMLElement, options: TrapOptions = {}): () => void {
  const active = document.activeElement
  const layer: Layer = {
    el,
    restore: active instanceof HTMLElement && active !== document.body ? active : null,
    options,
  }
  if (stack.length === 0) listen(true)
  stack.push(layer)
  if (!el.contains(document.activeElement)) focusInto(layer)
  let released = false
  return () => {
    if (released) return
    released = true
    const i = stack.indexOf(layer)
    if (i < 0) return
    const wasTop = i === stack.length - 1
    stack.splice(i, 1)
    if (stack.length === 0) listen(false)
    if (!wasTop) return
    // The element behind may only become visible with the DOM update that
    // closes this layer (the workspace under the lock screen), so focus it
    // once that update is done.
    const restore = layer.options.returnFocus === false ? null : layer.restore
    const under = top()
    setTimeout(() => {
      if (top() !== under) return
      if (under) {
        if (restore && restore.isConnected && under.el.contains(restore)) restore.focus()
        else if (!under.el.contains(document.activeElement)) focusInto(under)
      } else if (restore && restore.isConnected) restore.focus()
    }, 0)
  }
}

/**
 * Traps focus in the element of `el` while `open` is true (default: while
 * the element exists), for components whose template holds the layer.
 */
export function useFocusTrap(
  el: Ref<HTMLElement | null | undefined>,
  open: Ref<boolean> | (() => boolean) = () => true,
  options: TrapOptions = {},
) {
  let release: (() => void) | null = null
  const isOpen = typeof open === 'function' ? open : () => open.value
  watch(
    () => (isOpen() ? el.value : null),
    (node) => {
      release?.()
      release = node ? trapFocus(node, options) : null
    },
    { immediate: true, flush: 'post' },
  )
  onBeforeUnmount(() => {
    release?.()
    release = null
  })
}
