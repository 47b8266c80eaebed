// Build and runtime information of the backend.

import { settings } from '@/api'
import type { AppInfoRecord } from '@/api/settings'

/** Build and runtime information, every key present. */
export type AppInfo = AppInfoRecord

/** Fills keys the backend left out with empty values. */
export function normalizeAppInfo(raw: any): AppInfo {
  const s = (v: unknown) => (typeof v === 'string' ? v : '')
  const r = raw && typeof raw === 'object' ? raw : {}
  return {
    productName: s(r.productName),
    version: s(r.version),
    gitCommit: s(r.gitCommit),
    buildTime: s(r.buildTime),
    runtimeVersion: s(r.runtimeVersion),
    shellVersion: s(r.shellVersion),
    os: s(r.os),
    arch: s(r.arch),
    isDev: r.isDev === true,
    userDataDir: s(r.userDataDir),
  }
}

export async function getAppInfo(): Promise<AppInfo> {
  return normalizeAppInfo(await settings.getAppInfo())
}
