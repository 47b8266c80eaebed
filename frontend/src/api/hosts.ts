// HostBind: saved hosts and groups.

import { call } from '@/services/bridge'

export type HostType = 'ssh' | 'local'
export type AuthType = 'password' | 'private_key' | 'agent'
export type AiPolicy = 'allow_cloud' | 'local_only' | 'disabled'
/** Where a moved host or group lands relative to the target. */
export type DropMode = 'root' | 'inside' | 'before' | 'after'

/** A saved host as listed (secrets never leave the backend). */
export interface Host {
  id: string
  name: string
  type: string
  address: string
  port: number
  username: string
  authType: string
  groupId: string
  jumpHost: string
  /** Auth type "agent": a private key file tried after the agent's identities; "" for none. */
  identityFile?: string
  /** The shell session forwards the local SSH agent (off unless set). */
  forwardAgent?: boolean
  remark: string
  /** The tag list as JSON array text. */
  tags: string
  aiPolicy: string
  sortOrder: number
  /** RFC 3339, null when never connected. */
  lastConnectedAt: string | null
  createdAt?: string
  updatedAt?: string
}

export interface Group {
  id: string
  name: string
  parentId: string
  sortOrder: number
  createdAt?: string
}

/** What the host form sends; the secrets travel only this way, never back. Empty secrets keep the stored ones. */
export interface HostInput {
  id?: string
  name: string
  type: string
  address: string
  port: number
  username: string
  authType: string
  password: string
  privateKey: string
  passphrase: string
  groupId: string
  jumpHost: string
  identityFile?: string
  forwardAgent?: boolean
  remark: string
  tags: string[]
  aiPolicy: string
}

/** A group as sent to AddGroup / UpdateGroup ("" id for a new one). */
export interface GroupRecord {
  id: string
  name: string
  parentId: string
  sortOrder: number
}

export const listHosts = () => call<Host[] | null>('HostBind.ListHosts')

/** Saves a new host; answers its id. */
export const addHost = (input: HostInput) => call<string>('HostBind.AddHost', input)

/** Saves an existing host; answers its id. */
export const updateHost = (input: HostInput) => call<string>('HostBind.UpdateHost', input)

export const deleteHost = (id: string) => call<void>('HostBind.DeleteHost', id)

/** Saved hosts that use this host as their jump host (deleting it breaks them). */
export const jumpDependents = (id: string) => call<Host[] | null>('HostBind.JumpDependents', id)

export const listGroups = () => call<Group[] | null>('HostBind.ListGroups')

/** Saves a new group; answers its id. */
export const addGroup = (group: GroupRecord) => call<string>('HostBind.AddGroup', group)

export const updateGroup = (group: GroupRecord) => call<void>('HostBind.UpdateGroup', group)

export const deleteGroup = (id: string) => call<void>('HostBind.DeleteGroup', id)

/** Moves a host into `groupId` ("" = root), before/after `siblingId` or inside. */
export const moveHost = (id: string, groupId: string, siblingId: string, mode: DropMode) =>
  call<void>('HostBind.MoveHost', id, groupId, siblingId, mode)

/** Moves a group under `parentId` ("" = root), before/after `siblingId` or inside. */
export const moveGroup = (id: string, parentId: string, siblingId: string, mode: DropMode) =>
  call<void>('HostBind.MoveGroup', id, parentId, siblingId, mode)

/** An alias of ~/.ssh/config with why it was not imported or what was left out of it ("" alias: the file). */
export interface SshImportNote {
  alias: string
  reason: string
}

/** What an import of ~/.ssh/config did. */
export interface SshImportResult {
  added: number
  updated: number
  unchanged: number
  /** Aliases not imported. */
  skipped: SshImportNote[] | null
  /** Imported hosts with options left out, and lines of the file that were not understood. */
  notes?: SshImportNote[] | null
}

/**
 * Imports the hosts of an OpenSSH client configuration ("" = ~/.ssh/config) into the group
 * "ssh_config"; a second import updates only what the file sets.
 */
export const importSshConfig = (path = '') => call<SshImportResult>('HostBind.ImportSshConfig', path)
