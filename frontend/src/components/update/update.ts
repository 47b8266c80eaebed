// Decisions of the update notices: the header badge's state and its texts,
// the about page's status line and buttons, the sizes they show and the
// release notes split into entries. Both views follow the four update events
// through `applyUpdateEvent`.

import type { UpdateState } from '@/api/update'
import type { UpdateAvailableEvent } from '@/services/events'
import { isNewerVersion } from '@/services/version'

export type BadgeState = 'hidden' | 'available' | 'ready' | 'failed'

/** What a view knows about the update, kept current by the events. */
export interface UpdateModel {
  latestVersion: string
  assetSize: number
  notes: string
  /** Unix seconds of the last check, 0 before the first. */
  lastCheck: number
  badge: BadgeState
  downloading: boolean
  percent: number
  /** The verified package's path from "update:ready". */
  readyPath: string
  error: string
}

export function emptyModel(): UpdateModel {
  return { latestVersion: '', assetSize: 0, notes: '', lastCheck: 0, badge: 'hidden', downloading: false, percent: 0, readyPath: '', error: '' }
}

const text = (v: unknown) => (typeof v === 'string' ? v : '')
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)

/** The badge's state for a stored update state and the running version. */
export function badgeFromState(s: Partial<UpdateState> | null | undefined, current: string): BadgeState {
  const latest = text(s?.latestVersion)
  if (!isNewerVersion(latest, current)) return 'hidden'
  if (s?.status === 'ready') return 'ready'
  if (s?.status === 'failed' && text(s?.errorMessage)) return 'failed'
  if (latest) return 'available'
  return 'hidden'
}

/** A model from the stored state (on mount, and after a check). */
export function modelFromState(s: Partial<UpdateState> | null | undefined, current: string): UpdateModel {
  const m = emptyModel()
  m.latestVersion = text(s?.latestVersion)
  m.assetSize = num(s?.assetSize)
  m.notes = text(s?.releaseNotes)
  m.lastCheck = num(s?.lastCheck)
  m.badge = badgeFromState(s, current)
  if (m.badge === 'ready') m.percent = 100
  if (m.badge === 'failed') m.error = text(s?.errorMessage)
  return m
}

export type UpdateEvent =
  | { kind: 'available'; data: Partial<UpdateAvailableEvent> | null }
  | { kind: 'progress'; data: unknown }
  | { kind: 'ready'; data: unknown }
  | { kind: 'failed'; data: unknown }

/** The model after one of the four update events. */
export function applyUpdateEvent(m: UpdateModel, ev: UpdateEvent): UpdateModel {
  const next = { ...m }
  switch (ev.kind) {
    case 'available': {
      const d = ev.data ?? {}
      if (text(d.latestVersion)) next.latestVersion = text(d.latestVersion)
      if (typeof d.assetSize === 'number') next.assetSize = num(d.assetSize)
      if (text(d.releaseNotes)) next.notes = text(d.releaseNotes)
      if (typeof d.checkedAt === 'number') next.lastCheck = num(d.checkedAt)
      if (next.badge === 'hidden') next.badge = 'available'
      break
    }
    case 'progress':
      next.percent = Math.min(100, Math.max(0, Math.floor(num(ev.data))))
      next.downloading = true
      break
    case 'ready':
      next.badge = 'ready'
      next.percent = 100
      next.downloading = false
      next.readyPath = text(ev.data)
      next.error = ''
      break
    case 'failed':
      next.badge = 'failed'
      next.downloading = false
      next.error = text(ev.data) || '下载失败'
      break
  }
  return next
}

/** The badge button's title. */
export function badgeTitle(m: UpdateModel): string {
  if (m.badge === 'ready') return `v${m.latestVersion} 已下载，点击安装`
  if (m.badge === 'failed') return '更新下载失败，点击查看'
  return `发现新版本 v${m.latestVersion}，点击查看`
}

/** The badge dialog's size: "（12.3 MB）" from 1 MiB, else "（512 KB）". */
export function badgeSize(bytes: number): string {
  const b = num(bytes)
  if (b >= 1024 * 1024) return `（${(b / 1024 / 1024).toFixed(1)} MB）`
  return `（${Math.round(b / 1024)} KB）`
}

/** The about page's size: "512 B", "1.5 KB", "12.34 MB"; "—" for 0. */
export function aboutSize(bytes: number): string {
  const b = num(bytes)
  if (b <= 0) return '—'
  if (b < 1024) return `${b} B`
  if (b < 1024 * 1024) return `${(b / 1024).toFixed(1)} KB`
  return `${(b / 1024 / 1024).toFixed(2)} MB`
}

/** The about page's status line, in its order of precedence. */
export function aboutStatus(m: UpdateModel, current: string): string {
  if (m.downloading) return `下载中… ${m.percent}%`
  if (m.error) return m.error
  if (m.badge === 'ready') return '下载完成，准备安装'
  if (isNewerVersion(m.latestVersion, current)) return `发现新版本 v${m.latestVersion} (${aboutSize(m.assetSize)})`
  if (m.lastCheck > 0) return '已是最新版本'
  return '点击下方按钮检查更新'
}

export interface AboutButtons {
  check: boolean
  download: boolean
  cancel: boolean
  install: boolean
}

/** Which buttons the about page offers. `installFailed`: the last install attempt failed. */
export function aboutButtons(m: UpdateModel, current: string, installFailed: boolean, managed = false): AboutButtons {
  const newer = isNewerVersion(m.latestVersion, current)
  const ready = m.badge === 'ready'
  return {
    check: !newer || managed,
    download: !managed && newer && !m.downloading && (!ready || installFailed),
    cancel: !managed && newer && m.downloading,
    install: !managed && newer && ready && !m.downloading && !installFailed,
  }
}

/**
 * The command that installs a newer version when the package manager owns the program
 * (`managedBy` "dpkg"): the package named as the release publishes it. Empty otherwise.
 */
export function packageManagerCommand(managedBy: string, latest: string, arch: string): string {
  if (managedBy !== 'dpkg' || !latest) return ''
  const version = latest.replace(/^v/, '')
  if (!/^[0-9]+\.[0-9]+\.[0-9]+$/.test(version) || !/^[a-z0-9]+$/.test(arch)) return ''
  return `sudo apt install ./velmora_${version}_${arch}.deb`
}

export interface NoteEntry {
  title: string
  body: string
}

/** Release notes split at blank lines; each entry's first line is its title. */
export function splitNotes(notes: string): NoteEntry[] {
  return notes
    .replace(/\r\n/g, '\n')
    .split(/\n\s*\n/)
    .map((block) => block.trim())
    .filter(Boolean)
    .map((block) => {
      const nl = block.indexOf('\n')
      return nl < 0 ? { title: block, body: '' } : { title: block.slice(0, nl).trim(), body: block.slice(nl + 1).trim() }
    })
}
