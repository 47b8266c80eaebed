// VaultBind: the master password and the vault's lock.

import { call } from '@/services/bridge'

/** True until a master password has been set. */
export const isFirstRun = () => call<boolean>('VaultBind.IsFirstRun')

/** Sets the first master password and unlocks ("主密码至少 8 位", "已设置主密码，请使用修改主密码"). */
export const setupMasterPassword = (password: string) => call<void>('VaultBind.SetupMasterPassword', password)

/** Unlocks; false for a wrong password. */
export const unlock = (password: string) => call<boolean>('VaultBind.Unlock', password)

export const lock = () => call<void>('VaultBind.Lock')

export const isLocked = () => call<boolean>('VaultBind.IsLocked')

/** Re-encrypts every stored secret under the new password ("旧主密码错误", "新主密码至少 8 位"). */
export const changeMasterPassword = (oldPassword: string, newPassword: string) =>
  call<void>('VaultBind.ChangeMasterPassword', oldPassword, newPassword)
