// A context menu opened at the pointer: kept inside the window (re-placed
// whenever its position or items change) and closed by any press outside it
// or by the window losing focus.

import { nextTick, onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue'

const MARGIN = 4

export interface PointerMenuOptions {
  /** Where the pointer was and what the menu shows. */
  source: () => { x: number; y: number; items: unknown }
  /** Called when a press lands outside the menu or the window is left. */
  onClose: () => void
  /** Also close on a right-click outside the menu. */
  closeOnContextMenu?: boolean
}

export function usePointerMenu(el: Ref<HTMLElement | null>, opts: PointerMenuOptions) {
  const start = opts.source()
  const pos = ref({ left: start.x, top: start.y })

  function place() {
    const { x, y } = opts.source()
    const w = el.value?.offsetWidth ?? 0
    const h = el.value?.offsetHeight ?? 0
    pos.value = {
      left: Math.max(MARGIN, Math.min(x, window.innerWidth - w - MARGIN)),
      top: Math.max(MARGIN, Math.min(y, window.innerHeight - h - MARGIN)),
    }
  }

  function onOutside(ev: Event) {
    const t = ev.target
    if (el.value && t instanceof Node && el.value.contains(t)) return
    opts.onClose()
  }

  watch(
    () => {
      const s = opts.source()
      return [s.x, s.y, s.items]
    },
    () => {
      const { x, y } = opts.source()
      pos.value = { left: x, top: y }
      nextTick(place)
    },
  )

  onMounted(() => {
    nextTick(place)
    document.addEventListener('mousedown', onOutside, true)
    if (opts.closeOnContextMenu) document.addEventListener('contextmenu', onOutside, true)
    window.addEventListener('blur', onOutside)
  })
  onBeforeUnmount(() => {
    document.removeEventListener('mousedown', onOutside, true)
    if (opts.closeOnContextMenu) document.removeEventListener('contextmenu', onOutside, true)
    window.removeEventListener('blur', onOutside)
  })

  return { pos }
}
