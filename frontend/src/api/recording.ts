// RecordingBind: the session recordings on disk.

import { call } from '@/services/bridge'

export interface RecordingInfo {
  path: string
  /** The folder: the host's name, "local" for local shells. */
  host: string
  name: string
  size: number
  /** Unix seconds. */
  modified: number
  /** Being written now. */
  active: boolean
  /** Seconds from the start to the last event; null when the file does not say (not a recording). */
  duration: number | null
}

/** Newest first. */
export const listRecordings = () => call<RecordingInfo[] | null>('RecordingBind.ListRecordings')

/** "录制会话" for local shells: every local shell opened records from its start (off by default). */
export const getRecordSessions = () => call<boolean>('RecordingBind.GetRecordSessions')

export const setRecordSessions = (on: boolean) => call<void>('RecordingBind.SetRecordSessions', on)

/** Writes an asciicast v2 copy beside a recording (for older players); answers its path. */
export const exportV2 = (path: string) => call<string>('RecordingBind.ExportV2', path)

/** A piece of a recording: whole lines from a byte offset. */
export interface CastPiece {
  text: string
  /** The byte offset after the last line given. */
  next: number
  /** The file's size now. */
  size: number
  /** Nothing after `next` (a recording being written still grows). */
  eof: boolean
}

/** Reads whole lines of a recording from a byte offset, at most `limit` bytes (up to 4 MiB). */
export const readRecording = (path: string, offset: number, limit: number) =>
  call<CastPiece>('RecordingBind.ReadRecording', path, offset, limit)

/** "录制会话" per saved host: the ids of hosts whose sessions record from their start. */
export const listRecordHosts = () => call<string[] | null>('RecordingBind.ListRecordHosts')

export const setRecordHost = (hostId: string, on: boolean) => call<void>('RecordingBind.SetRecordHost', hostId, on)
