import { describe, expect, it } from 'vitest'
import { recordsOnOpen, type OpenedSession } from '../autoRecord'

describe('recording from the start', () => {
  const hosts = new Set(['web', 'saved-local'])
  it.each<[string, OpenedSession, boolean, boolean]>([
    // session, local setting, records
    ['an SSH host with the setting on', { id: 's', hostId: 'web', type: 'ssh' }, false, true],
    ['an SSH host without it', { id: 's', hostId: 'db', type: 'ssh' }, true, false],
    ['a local shell, local setting on', { id: 's', hostId: 'local', type: 'local' }, true, true],
    ['a local shell of a chosen shell', { id: 's', hostId: 'local:zsh', type: 'local' }, true, true],
    ['a local shell, local setting off', { id: 's', hostId: 'local', type: 'local' }, false, false],
    ['a saved local host with its own setting', { id: 's', hostId: 'saved-local', type: 'local' }, false, true],
    ['an SSH session never by the local setting', { id: 's', hostId: '', type: 'ssh' }, true, false],
  ])('%s', (_name, s, local, want) => {
    expect(recordsOnOpen(s, { local, hosts })).toBe(want)
  })
})
