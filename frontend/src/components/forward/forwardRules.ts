// Decisions of the port-forward views, free of Vue: the rule form's defaults and checks
// (the backend checks again), the loopback question behind "对局域网开放", the texts a rule
// and a running forward are shown with, and which buttons apply in which state.
import type { ForwardKind, ForwardRule, ForwardState, ForwardStatus } from '@/api/forward'

export const KIND_LABELS: Record<ForwardKind, string> = {
  local: '本地 (-L)',
  remote: '远程 (-R)',
  dynamic: '动态 SOCKS (-D)',
}

export const STATE_LABELS: Record<ForwardState, string> = {
  starting: '启动中',
  active: '运行中',
  reconnecting: '重连中',
  stopped: '已停止',
  failed: '失败',
}

/** A rule form: ports as typed (text or number) until checked. */
export interface ForwardForm {
  id: string
  hostId: string
  kind: ForwardKind
  bindAddress: string
  bindPort: string | number
  targetHost: string
  targetPort: string | number
  autoStart: boolean
  allowNonLoopback: boolean
  name: string
}

export type ForwardFormErrors = Partial<Record<'bindAddress' | 'bindPort' | 'targetHost' | 'targetPort' | 'allowNonLoopback' | 'name', string>>

export function defaultBindAddress(kind: ForwardKind): string {
  return kind === 'remote' ? 'localhost' : '127.0.0.1'
}

export function newForwardForm(hostId: string, kind: ForwardKind = 'local'): ForwardForm {
  return {
    id: '',
    hostId,
    kind,
    bindAddress: defaultBindAddress(kind),
    bindPort: '',
    targetHost: kind === 'dynamic' ? '' : '127.0.0.1',
    targetPort: '',
    autoStart: false,
    allowNonLoopback: false,
    name: '',
  }
}

export function formOf(rule: ForwardRule): ForwardForm {
  return { ...rule }
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/

function isIpv6(a: string): boolean {
  if (!/^[0-9a-fA-F:.]+$/.test(a) || !a.includes(':') || a.length > 45) return false
  const tail = a.lastIndexOf(':')
  const last = a.slice(tail + 1)
  if (last.includes('.') && !IPV4.test(last)) return false
  const parts = a.split('::')
  if (parts.length > 2) return false
  const groups = parts.flatMap((p) => (p === '' ? [] : p.split(':')))
  const words = groups.filter((g) => !g.includes('.')).length + (last.includes('.') ? 2 : 0)
  if (groups.some((g) => !g.includes('.') && !/^[0-9a-fA-F]{1,4}$/.test(g))) return false
  return parts.length === 2 ? words < 8 : words === 8
}

/** A numeric IPv4 or IPv6 address. */
export function isIpAddress(a: string): boolean {
  return IPV4.test(a) || isIpv6(a)
}

/** Whether a bind address reaches only this machine (the server, for remote). */
export function isLoopbackBind(kind: ForwardKind, address: string): boolean {
  const a = address.trim().toLowerCase()
  if (kind === 'remote' && (a === '' || a === 'localhost')) return true
  if (a === '') return true // the default, 127.0.0.1
  if (IPV4.test(a)) return a.startsWith('127.')
  if (a === '::1' || a === '0:0:0:0:0:0:0:1') return true
  const mapped = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/.exec(a)
  return !!mapped && IPV4.test(mapped[1]) && mapped[1].startsWith('127.')
}

function portOf(v: string | number): number | null {
  const s = String(v).trim()
  if (!/^\d{1,5}$/.test(s)) return null
  const n = Number(s)
  return n >= 1 && n <= 65535 ? n : null
}

const CONTROL = /[\u0000-\u0020\u007f]/

export function validateForwardForm(f: ForwardForm): ForwardFormErrors {
  const e: ForwardFormErrors = {}
  const bind = f.bindAddress.trim()
  if (bind !== '' && !isIpAddress(bind) && !(f.kind === 'remote' && bind === 'localhost')) {
    e.bindAddress = f.kind === 'remote' ? '请填写 IP 地址或 localhost' : '请填写 IP 地址'
  }
  if (portOf(f.bindPort) === null) e.bindPort = '端口须为 1 到 65535 的整数'
  if (f.kind !== 'dynamic') {
    const t = f.targetHost.trim()
    if (!t) e.targetHost = '请填写目标主机'
    else if (t.length > 255) e.targetHost = '目标主机过长'
    else if (CONTROL.test(t)) e.targetHost = '目标主机不能含空白或控制字符'
    if (portOf(f.targetPort) === null) e.targetPort = '端口须为 1 到 65535 的整数'
  }
  if (!e.bindAddress && !isLoopbackBind(f.kind, bind) && !f.allowNonLoopback) {
    e.allowNonLoopback = `监听地址 ${bind} 会对局域网开放，请确认`
  }
  if (f.name.length > 128) e.name = '名称过长'
  return e
}

/** The rule as the backend takes it (call after validateForwardForm found nothing). */
export function toRule(f: ForwardForm): ForwardRule {
  const dynamic = f.kind === 'dynamic'
  const bind = f.bindAddress.trim() || defaultBindAddress(f.kind)
  return {
    id: f.id,
    hostId: f.hostId,
    kind: f.kind,
    bindAddress: bind,
    bindPort: portOf(f.bindPort) ?? 0,
    targetHost: dynamic ? '' : f.targetHost.trim(),
    targetPort: dynamic ? 0 : (portOf(f.targetPort) ?? 0),
    autoStart: f.autoStart,
    allowNonLoopback: !isLoopbackBind(f.kind, bind) && f.allowNonLoopback,
    name: f.name.trim(),
  }
}

function hostPort(host: string, port: number): string {
  return host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`
}

/** "127.0.0.1:8080 → db:5432", "127.0.0.1:1080 (SOCKS)", "服务器 localhost:9000 → 127.0.0.1:3000". */
export function describeRule(r: ForwardRule): string {
  const bind = hostPort(r.bindAddress, r.bindPort)
  if (r.kind === 'dynamic') return `${bind} (SOCKS)`
  const target = hostPort(r.targetHost, r.targetPort)
  return r.kind === 'remote' ? `服务器 ${bind} → ${target}` : `${bind} → ${target}`
}

/** What a user copies to reach the forward (for a SOCKS proxy: the proxy's address). */
export function copyAddress(r: ForwardRule): string {
  const bind = r.bindAddress === 'localhost' ? '127.0.0.1' : r.bindAddress
  const addr = hostPort(bind, r.bindPort)
  return r.kind === 'dynamic' ? `socks5h://${addr}` : addr
}

/** Which buttons a forward in this state offers. */
export function actionsFor(state: ForwardState | undefined): { start: boolean; stop: boolean } {
  switch (state) {
    case 'starting':
    case 'active':
    case 'reconnecting':
      return { start: false, stop: true }
    case 'failed':
      return { start: true, stop: true }
    default:
      return { start: true, stop: false }
  }
}

/** Hosts that have a forward running now (the tab header's indicator). */
export function hostsWithActiveForwards(statuses: Iterable<ForwardStatus>): Set<string> {
  const out = new Set<string>()
  for (const s of statuses) if (s.state === 'active' || s.state === 'reconnecting') out.add(s.hostId)
  return out
}

/** Applies one "forward:status" event to the statuses by id: a stopped forward leaves. */
export function applyStatus(
  current: ReadonlyMap<string, ForwardStatus>,
  ev: ForwardStatus,
): Map<string, ForwardStatus> {
  const next = new Map(current)
  if (!ev || typeof ev.id !== 'string') return next
  if (ev.state === 'stopped') next.delete(ev.id)
  else next.set(ev.id, ev)
  return next
}
