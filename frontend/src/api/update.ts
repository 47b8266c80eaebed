// UpdateBind: the update state, checks against the release service, the
// package download ("update:progress", "update:ready", "update:failed") and
// installing it.

import { call } from '@/services/bridge'

export type UpdateStatus = 'idle' | 'checked' | 'ready' | 'failed'

export interface UpdateState {
  /** Unix seconds of the last check attempt, 0 before the first. */
  lastCheck: number
  /** A newer version known, empty when none. */
  latestVersion: string
  latestTag: string
  releaseNotes: string
  assetUrl: string
  assetSize: number
  assetSha256: string
  status: UpdateStatus | string
  progress: number
  errorMessage: string
}

export const getState = () => call<Partial<UpdateState> | null>('UpdateBind.GetState')

/** One check now; a failed check resolves with `errorMessage` set. */
export const checkNow = () => call<Partial<UpdateState> | null>('UpdateBind.CheckNow')

/** Starts the download in the background ("无可下载资源，请先检查更新"). */
export const download = () => call<void>('UpdateBind.Download')

/** Who installs new versions: "dpkg" when the Debian package owns the program, else empty. */
export const getInstallInfo = () => call<{ managedBy?: string } | null>('UpdateBind.GetInstallInfo')

export const cancelDownload = () => call<void>('UpdateBind.CancelDownload')

/** Installs the downloaded package (empty path: the last one) and restarts the program. */
export const apply = (packagePath: string) => call<void>('UpdateBind.Apply', packagePath)
