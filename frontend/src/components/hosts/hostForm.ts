// Working records of the host and group forms and their checks.

import type { AiPolicy, AuthType, Host, HostInput } from '@/stores/hosts'

export interface HostFormRecord {
  id?: string
  name: string
  type: string
  address: string
  /** A number field: empty while the user has cleared it. */
  port: number | '' | null
  username: string
  authType: AuthType | string
  password: string
  privateKey: string
  passphrase: string
  groupId: string
  jumpHost: string
  /** Auth type "agent" only: an optional private key file path. */
  identityFile: string
  /** The shell session forwards the local SSH agent to this host. */
  forwardAgent: boolean
  remark: string
  tags: string[]
  aiPolicy: AiPolicy | string
}

/** The authentication choices of the form, in the order shown. */
export const AUTH_CHOICES: Array<{ value: AuthType | string; label: string; testid: string }> = [
  { value: 'password', label: '密码', testid: 'hf-auth-password' },
  { value: 'private_key', label: '私钥', testid: 'hf-auth-key' },
  { value: 'agent', label: 'SSH Agent / 系统密钥', testid: 'hf-auth-agent' },
]

export type HostFormField = 'name' | 'address' | 'port' | 'username' | 'password' | 'privateKey'
export type HostFormErrors = Partial<Record<HostFormField, string>>

export const PRIVATE_KEY_PLACEHOLDER = '-----BEGIN OPENSSH PRIVATE KEY-----'

export const AI_POLICIES: Array<{ value: AiPolicy; label: string; hint: string }> = [
  { value: 'allow_cloud', label: '允许云端 AI', hint: '默认，可用任意已配置的 AI 模型' },
  { value: 'local_only', label: '仅本地模型', hint: '该主机相关信息只能发给本地 Ollama 等模型' },
  { value: 'disabled', label: '禁用 AI', hint: '该主机会话完全不出现 AI 入口' },
]

export function emptyHostForm(): HostFormRecord {
  return {
    name: '',
    type: 'ssh',
    address: '',
    port: 22,
    username: '',
    authType: 'password',
    password: '',
    privateKey: '',
    passphrase: '',
    groupId: '',
    jumpHost: '',
    identityFile: '',
    forwardAgent: false,
    remark: '',
    tags: [],
    aiPolicy: 'allow_cloud',
  }
}

/** The tag list from its stored JSON text; anything unreadable is no tags. */
export function parseTags(value: unknown): string[] {
  if (Array.isArray(value)) return value.filter((t): t is string => typeof t === 'string')
  if (typeof value !== 'string' || !value.trim()) return []
  try {
    return parseTags(JSON.parse(value))
  } catch {
    return []
  }
}

const FORM_KEYS: Array<keyof HostFormRecord> = [
  'id', 'name', 'address', 'port', 'username', 'authType', 'groupId', 'jumpHost', 'identityFile', 'remark',
  'aiPolicy', 'forwardAgent',
]

/**
 * The record a form opens with: the given fields over the defaults, always
 * an SSH host, and never any secret (the backend does not hand them out).
 */
export function openHostForm(given: Partial<Host> | Partial<HostFormRecord> = {}): HostFormRecord {
  const f = emptyHostForm()
  const src = given as Record<string, unknown>
  for (const k of FORM_KEYS) {
    if (src[k] !== undefined && src[k] !== null) (f as any)[k] = src[k]
  }
  if (!f.id) delete f.id
  f.forwardAgent = src.forwardAgent === true
  f.tags = parseTags(src.tags)
  f.type = 'ssh'
  f.password = ''
  f.privateKey = ''
  f.passphrase = ''
  return f
}

export function validPort(port: unknown): boolean {
  return typeof port === 'number' && Number.isInteger(port) && port >= 1 && port <= 65535
}

export function validateHostForm(f: HostFormRecord, isNew: boolean): HostFormErrors {
  const e: HostFormErrors = {}
  if (!f.name.trim()) e.name = '请输入主机名称'
  if (!f.address.trim()) e.address = '请输入主机地址'
  if (!validPort(f.port)) e.port = '端口范围 1-65535'
  if (!f.username.trim()) e.username = '请输入用户名'
  if (isNew) {
    if (f.authType === 'password' && !f.password) e.password = '请输入密码'
    if (f.authType === 'private_key' && !f.privateKey.trim()) e.privateKey = '请粘贴私钥内容'
  }
  return e
}

/** What the backend receives from the form. */
export function toHostInput(f: HostFormRecord): HostInput {
  const input: HostInput = {
    name: f.name.trim(),
    type: 'ssh',
    address: f.address.trim(),
    port: typeof f.port === 'number' ? f.port : 0,
    username: f.username.trim(),
    authType: f.authType,
    // The agent type keeps no secret of ours: whatever was typed before switching stays here.
    password: f.authType === 'agent' ? '' : f.password,
    privateKey: f.authType === 'agent' ? '' : f.privateKey,
    passphrase: f.authType === 'agent' ? '' : f.passphrase,
    groupId: f.groupId,
    jumpHost: f.jumpHost,
    identityFile: f.authType === 'agent' ? f.identityFile.trim() : '',
    forwardAgent: f.forwardAgent === true,
    remark: f.remark,
    tags: [...f.tags],
    aiPolicy: f.aiPolicy,
  }
  if (f.id) input.id = f.id
  return input
}

export function validateGroupName(name: string): string {
  return name.trim() ? '' : '请输入分组名称'
}
