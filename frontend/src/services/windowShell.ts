// Operations of the desktop window (absent when the page runs in a browser).

import { call } from './bridge'

let envPromise: Promise<boolean> | null = null

/** Whether the page is shown in the desktop window; false in a plain browser. */
export function inDesktopWindow(): Promise<boolean> {
  if (!envPromise) {
    envPromise = call<{ window?: boolean }>('Runtime.Environment')
      .then((env) => env?.window === true)
      .catch(() => {
        envPromise = null
        return false
      })
  }
  return envPromise
}

export const windowMinimise = () => call('Runtime.WindowMinimise')
export const windowToggleMaximise = () => call('Runtime.WindowToggleMaximise')
export const windowIsMaximised = () => call<boolean>('Runtime.WindowIsMaximised').then((v) => v === true)
export const windowClose = () => call('Runtime.WindowClose')
export const windowStartDrag = () => call('Runtime.WindowStartDrag')
export const quitApp = () => call('Runtime.Quit')
