// Operations of the desktop window (absent when the page runs in a browser).

import { runtime } from '@/api'

let envPromise: Promise<boolean> | null = null

/** Whether the page is shown in the desktop window; false in a plain browser. */
export function inDesktopWindow(): Promise<boolean> {
  if (!envPromise) {
    envPromise = runtime
      .environment()
      .then((env) => env?.window === true)
      .catch(() => {
        envPromise = null
        return false
      })
  }
  return envPromise
}

export const windowMinimise = () => runtime.windowMinimise()
export const windowToggleMaximise = () => runtime.windowToggleMaximise()
export const windowIsMaximised = () => runtime.windowIsMaximised().then((v) => v === true)
export const windowClose = () => runtime.windowClose()
export const windowStartDrag = () => runtime.windowStartDrag()
export const quitApp = () => runtime.quit()
