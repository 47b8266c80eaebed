// Runtime: the desktop window shell (each call does nothing in a browser) and
// quitting the application.

import { call } from '@/services/bridge'

export interface RuntimeEnvironment {
  /** True when the page is shown in the desktop window. */
  window?: boolean
}

export const environment = () => call<RuntimeEnvironment | null>('Runtime.Environment')

export const windowMinimise = () => call<void>('Runtime.WindowMinimise')

export const windowToggleMaximise = () => call<void>('Runtime.WindowToggleMaximise')

export const windowIsMaximised = () => call<boolean>('Runtime.WindowIsMaximised')

export const windowStartDrag = () => call<void>('Runtime.WindowStartDrag')

/** Closes the window (in a browser: ends the served application). */
export const windowClose = () => call<void>('Runtime.WindowClose')

export const quit = () => call<void>('Runtime.Quit')

/** The application's own quit (the same ending as Runtime.Quit). */
export const appQuit = () => call<void>('App.Quit')

/** An ssh:// link from the command line or from a second start of the program. */
export interface OpenLink {
  user: string
  host: string
  port: number
}

/** The ssh:// links waiting to be opened (each is answered once). */
export const takeOpenLinks = () => call<OpenLink[] | null>('Runtime.TakeOpenLinks')

/** Opens an http(s) or mailto address with the system's opener (in a browser: nothing). */
export const openUrl = (url: string) => call<void>('Runtime.OpenUrl', url)
