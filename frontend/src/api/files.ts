// FileBind: remote files over SFTP, transfers and the local pickers.

import { call } from '@/services/bridge'

export interface FileInfo {
  name: string
  path: string
  size: number
  mode: string
  modTime: string
  isDir: boolean
}

export const homeDir = (sessionId: string) => call<string>('FileBind.HomeDir', sessionId)
export const listRemote = (sessionId: string, dir: string) => call<FileInfo[] | null>('FileBind.ListRemote', sessionId, dir)
export const makeDirRemote = (sessionId: string, path: string) => call<void>('FileBind.MakeDirRemote', sessionId, path)
export const createFileRemote = (sessionId: string, path: string) => call<void>('FileBind.CreateFileRemote', sessionId, path)
export const renameRemote = (sessionId: string, from: string, to: string) =>
  call<void>('FileBind.RenameRemote', sessionId, from, to)
export const removeAll = (sessionId: string, path: string) => call<void>('FileBind.RemoveAll', sessionId, path)
export const readFileRemote = (sessionId: string, path: string) => call<string>('FileBind.ReadFileRemote', sessionId, path)
export const writeFileRemote = (sessionId: string, path: string, content: string) =>
  call<void>('FileBind.WriteFileRemote', sessionId, path, content)
export const uploadDialog = (sessionId: string, dir: string) => call<string[] | null>('FileBind.UploadDialog', sessionId, dir)
export const uploadPaths = (sessionId: string, paths: string[], dir: string) =>
  call<void>('FileBind.UploadPaths', sessionId, paths, dir)
export const downloadDefault = (sessionId: string, path: string) => call<string>('FileBind.DownloadDefault', sessionId, path)
export const cancelTransfer = (id: string) => call<boolean>('FileBind.CancelTransfer', id)
export const openLocalFolder = (path: string) => call<void>('FileBind.OpenLocalFolder', path)
export const pickDownloadDir = () => call<string>('FileBind.PickDownloadDir')
