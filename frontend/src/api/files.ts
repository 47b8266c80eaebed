// FileBind: the remote files of an SSH session over SFTP (listing, creating,
// renaming, deleting, the editor's read and write), local folders, native
// pickers, and transfers with progress and cancel.
//
// Transfer calls resolve only when the whole copy or batch has ended; progress
// arrives meanwhile as "file:progress:<sessionId>" (TransferProgress) and
// "file:upload:<sessionId>" (UploadBatchEvent) events.

import { call, callWith, type CallOptions } from '@/services/bridge'

/** One directory entry, remote or local. */
export interface FileInfo {
  name: string
  /** Full path: remote ones joined with "/", local ones with the platform separator. */
  path: string
  size: number
  /** Ten characters: type letter ("d", "l", "p", "s", "c", "b") or "-", then rwx triples. */
  mode: string
  /** RFC 3339. */
  modTime: string
  isDir: boolean
}

/** Payload of "file:progress:<sessionId>": one per 256 KiB copied and a last one with `done`. */
export interface TransferProgress {
  transferId: string
  sessionId: string
  fileName: string
  /** Source size when the copy began; 0 when unknown. */
  total: number
  transferred: number
  /** transferred × 100 ÷ total; 0 when total is 0. */
  percent: number
  done: boolean
  /** Present only when the copy failed. */
  error?: string
  direction: TransferDirection
  localPath: string
  remotePath: string
  /** The enclosing batch or folder download, "" for a lone copy. */
  jobId: string
  cancelled: boolean
}

export type TransferDirection = 'upload' | 'download'

/** Payload of "file:upload:<sessionId>": start and end of an upload batch or folder download. */
export interface UploadBatchEvent {
  sessionId: string
  batchId: string
  phase: 'start' | 'done'
  /** Top-level items of an upload batch; always 0 for a folder download. */
  total: number
  success: number
  failed: number
  /** One line per failed item; absent when none failed. */
  errors?: string[]
  direction: TransferDirection
  cancelled: boolean
}

/** Lists a remote directory ("" is the login directory); unsorted. */
export const listRemote = (sessionId: string, dir: string, opts: CallOptions = {}) =>
  callWith<FileInfo[] | null>(opts, 'FileBind.ListRemote', sessionId, dir)

/** The login directory as an absolute path. */
export const homeDir = (sessionId: string) => call<string>('FileBind.HomeDir', sessionId)

/** Creates the directory with its missing parents; an existing one is no error. */
export const makeDirRemote = (sessionId: string, path: string) =>
  call<void>('FileBind.MakeDirRemote', sessionId, path)

/** Creates an empty file (an existing one is truncated). */
export const createFileRemote = (sessionId: string, path: string) =>
  call<void>('FileBind.CreateFileRemote', sessionId, path)

/**
 * Renames or moves an entry; refuses moving a folder into itself. An existing
 * target is refused unless `overwrite` (the user confirmed replacing it).
 */
export const renameRemote = (sessionId: string, oldPath: string, newPath: string, overwrite = false) =>
  call<void>('FileBind.RenameRemote', sessionId, oldPath, newPath, overwrite)

/** Removes a file, or a folder with everything below it. */
export const removeAll = (sessionId: string, path: string) => call<void>('FileBind.RemoveAll', sessionId, path)

/** The file panel's delete: always recursive. */
export const deleteRemote = (sessionId: string, path: string) =>
  call<void>('FileBind.DeleteRemote', sessionId, path)

/** A text file for the editor (at most 5 MiB, refused when binary). */
export const readFileRemote = (sessionId: string, path: string, opts: CallOptions = {}) =>
  callWith<string>(opts, 'FileBind.ReadFileRemote', sessionId, path)

/** Writes the content unchanged, replacing the file. */
export const writeFileRemote = (sessionId: string, path: string, content: string) =>
  call<void>('FileBind.WriteFileRemote', sessionId, path, content)

/** Lists a local directory ("" or "~" is the home directory), sorted by name. */
export const listLocal = (path: string) => call<FileInfo[] | null>('FileBind.ListLocal', path)

/** Removes one local file or empty directory. */
export const deleteLocal = (path: string) => call<void>('FileBind.DeleteLocal', path)

/** Creates a local directory with its missing parents. */
export const makeDirLocal = (path: string) => call<void>('FileBind.MakeDirLocal', path)

/**
 * Native multi-file picker, then a batch upload into `remoteDir`; resolves with
 * the chosen names ([] when cancelled). Rejects with "application not ready"
 * where there is no native picker (the browser face).
 */
export const uploadDialog = (sessionId: string, remoteDir: string) =>
  call<string[] | null>('FileBind.UploadDialog', sessionId, remoteDir)

/** Native folder picker for the download folder ("" when cancelled; "application not ready" without one). */
export const pickDownloadDir = () => call<string>('FileBind.PickDownloadDir')

/** Downloads a file or folder into the download folder; resolves with the local path. */
export const downloadDefault = (sessionId: string, remotePath: string) =>
  call<string>('FileBind.DownloadDefault', sessionId, remotePath)

/** Shows a local path in the system file manager. */
export const openLocalFolder = (path: string) => call<void>('FileBind.OpenLocalFolder', path)

/** One local file to an exact remote path. */
export const upload = (sessionId: string, localFile: string, remoteFile: string) =>
  call<void>('FileBind.Upload', sessionId, localFile, remoteFile)

/** One remote file to an exact local path. */
export const download = (sessionId: string, remoteFile: string, localFile: string) =>
  call<void>('FileBind.Download', sessionId, remoteFile, localFile)

/** One local file or folder into a remote directory. */
export const uploadPath = (sessionId: string, localPath: string, remoteDir: string) =>
  call<void>('FileBind.UploadPath', sessionId, localPath, remoteDir)

/** A batch of local files and folders into a remote directory (dropped files), with batch events. */
export const uploadPaths = (sessionId: string, localPaths: string[], remoteDir: string) =>
  call<void>('FileBind.UploadPaths', sessionId, localPaths, remoteDir)

/** Cancels a copy (transfer id) or a batch / folder download (job id); false when none runs under it. */
export const cancelTransfer = (id: string) => call<boolean>('FileBind.CancelTransfer', id)
