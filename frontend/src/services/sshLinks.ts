// ssh:// links handed to the program (its command line, or a second start): which saved host
// a link opens, or what a new host form starts with when none matches.
import type { Host } from '@/api/hosts'
import type { OpenLink } from '@/api/runtime'

function sameAddress(a: string, b: string): boolean {
  const strip = (s: string) => s.trim().replace(/^\[(.*)\]$/, '$1').replace(/\.$/, '').toLowerCase()
  return strip(a) === strip(b)
}

/**
 * The saved SSH host a link names: same address (case and a trailing dot aside), same port,
 * and the same user when the link names one. Several matches: the first in the list's order.
 */
export function hostForLink(hosts: readonly Host[], link: OpenLink): Host | undefined {
  return hosts.find(
    (h) =>
      h.type !== 'local' &&
      sameAddress(h.address, link.host) &&
      h.port === link.port &&
      (link.user === '' || h.username === link.user),
  )
}

/** A new host form for a link no saved host matches: the address filled in, nothing saved yet. */
export function hostPresetForLink(link: OpenLink): Partial<Host> {
  return {
    name: link.host,
    type: 'ssh',
    address: link.host,
    port: link.port,
    username: link.user,
  }
}
