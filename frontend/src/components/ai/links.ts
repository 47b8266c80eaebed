// Links in the assistant's answers open outside the app: in the desktop
// window through the system's opener, in a browser in a new tab without a
// reference back to this page.

import { runtime } from '@/api'
import { inDesktopWindow } from '@/services/windowShell'

const SAFE = /^(?:https?:|mailto:)/i

/** Whether a link target may be opened at all. */
export function isOpenableLink(href: string): boolean {
  return SAFE.test(href.trim()) && href.length <= 8192
}

export async function openExternal(href: string): Promise<void> {
  if (!isOpenableLink(href)) return
  if (await inDesktopWindow()) {
    await runtime.openUrl(href).catch((err) => console.warn('opening a link failed', err))
    return
  }
  window.open(href, '_blank', 'noopener,noreferrer')
}
