// SettingsBind: build information, the data and download directories and the
// terminal font size.

import { call } from '@/services/bridge'

/** What GetAppInfo answers (normalised by `@/services/appInfo`). */
export interface AppInfoRecord {
  productName: string
  version: string
  gitCommit: string
  buildTime: string
  runtimeVersion: string
  shellVersion: string
  os: string
  arch: string
  isDev: boolean
  userDataDir: string
}

export const setBuildInfo = (version: string, gitCommit: string, buildTime: string) =>
  call<void>('SettingsBind.SetBuildInfo', version, gitCommit, buildTime)

export const getAppInfo = () => call<Partial<AppInfoRecord> | null>('SettingsBind.GetAppInfo')

export const getDownloadDir = () => call<string>('SettingsBind.GetDownloadDir')

export const setDownloadDir = (path: string) => call<void>('SettingsBind.SetDownloadDir', path)

/** 8..32, 14 when unset. */
export const getTerminalFontSize = () => call<number>('SettingsBind.GetTerminalFontSize')

/** Refuses sizes outside 8..32 ("字体大小需在 8-32 之间"). */
export const setTerminalFontSize = (size: number) => call<void>('SettingsBind.SetTerminalFontSize', size)

/** Opens a folder in the file manager, creating it first when missing. */
export const openDir = (path: string) => call<void>('SettingsBind.OpenDir', path)
