// WorkspaceBind: the workspace file (tabs, pane layouts, what each pane runs) and whether the
// next start offers it back.

import { call } from '@/services/bridge'

/** What the backend found: no file, a workspace, or a file it ignored (notice says why). */
export interface WorkspaceLoad {
  found: boolean
  data: unknown
  notice: string
}

export type RestoreMode = 'always' | 'ask' | 'never'

/** Replaces the saved workspace with `text` (JSON, at most 1 MiB). */
export const saveWorkspace = (text: string) => call<void>('WorkspaceBind.SaveWorkspace', text)

export const loadWorkspace = () => call<WorkspaceLoad>('WorkspaceBind.LoadWorkspace')

export const getRestoreMode = () => call<RestoreMode>('WorkspaceBind.GetRestoreMode')

export const setRestoreMode = (mode: RestoreMode) => call<void>('WorkspaceBind.SetRestoreMode', mode)
