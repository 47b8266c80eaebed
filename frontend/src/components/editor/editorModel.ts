// The file editor's model: open tabs, the active one, the minimised flag and
// the session the editor is pinned to. App provides one instance to every
// view under the key "fileEditor"; the file panel opens files in it, the
// header shows its button, EditorModal draws it.

import { inject, reactive, type InjectionKey } from 'vue'
import type { DialogOptions } from '@/services/dialog'
import { errorText } from '@/services/dialog'
import {
  checkReadText,
  CLOSE_EDITOR_QUESTION,
  closeTabQuestion,
  EDITOR_MAX_BYTES,
  pinnedRefusal,
  refusalAlert,
  refusalReason,
  SESSION_MISMATCH,
  tabId,
  tooLargeText,
} from './editorRules'

export interface EditorTab {
  id: string
  sessionId: string
  path: string
  name: string
  original: string
  content: string
  loading: boolean
  saving: boolean
  error: string
  dirty: boolean
}

export interface EditorDeps {
  read(sessionId: string, path: string): Promise<string>
  write(sessionId: string, path: string, content: string): Promise<void>
  confirm(options: DialogOptions): Promise<boolean>
  alert(options: DialogOptions): Promise<void>
}

export interface EditorState {
  tabs: EditorTab[]
  activeId: string | null
  minimized: boolean
  pinnedSessionId: string | null
}

export type FileEditor = ReturnType<typeof createFileEditor>

export const FILE_EDITOR_KEY: InjectionKey<FileEditor> = Symbol('fileEditor')

/** The editor model App provides (null outside App, e.g. in a lone component test). */
export function useFileEditor(): FileEditor | null {
  return inject(FILE_EDITOR_KEY, null)
}

export function createFileEditor(deps: EditorDeps) {
  const state = reactive<EditorState>({ tabs: [], activeId: null, minimized: false, pinnedSessionId: null })

  const find = (id: string | null) => (id ? state.tabs.find((t) => t.id === id) : undefined)

  function activeTab(): EditorTab | undefined {
    return find(state.activeId)
  }

  function anyDirty(): boolean {
    return state.tabs.some((t) => t.dirty)
  }

  function activate(id: string) {
    if (find(id)) state.activeId = id
  }

  /**
   * Opens a remote file (`size`, when known from the listing, spares reading
   * a file the editor cannot take). Resolves when the tab is loaded or has
   * failed; returns the tab id, or null when the file was refused.
   */
  async function open(sessionId: string, path: string, name?: string, size?: number): Promise<string | null> {
    const title = name || path.slice(path.lastIndexOf('/') + 1) || path
    const refused = refusalReason(path)
    if (refused) {
      await deps.alert({ message: refusalAlert(title, refused) })
      return null
    }
    if (state.pinnedSessionId && state.pinnedSessionId !== sessionId) {
      await deps.alert({ message: pinnedRefusal(state.pinnedSessionId), danger: true })
      return null
    }
    const id = tabId(sessionId, path)
    if (find(id)) {
      state.activeId = id
      state.minimized = false
      return id
    }
    state.pinnedSessionId ??= sessionId
    state.tabs.push({
      id, sessionId, path, name: title, original: '', content: '',
      loading: true, saving: false, error: '', dirty: false,
    })
    state.activeId = id
    state.minimized = false
    let failure = ''
    let text = ''
    if (typeof size === 'number' && size > EDITOR_MAX_BYTES) {
      failure = tooLargeText(size)
    } else {
      try {
        const answer = await deps.read(sessionId, path)
        failure = checkReadText(answer) ?? ''
        if (!failure) text = answer
      } catch (err) {
        failure = errorText(err)
      }
    }
    const tab = find(id)
    if (!tab) return null // closed while loading
    tab.loading = false
    if (failure) {
      tab.error = failure
      await deps.alert({ message: '读取文件失败：' + failure })
    } else {
      tab.original = text
      tab.content = text
      tab.dirty = false
    }
    return id
  }

  function edit(id: string, content: string) {
    const tab = find(id)
    if (!tab || tab.loading || tab.saving) return
    tab.content = content
    tab.dirty = content !== tab.original
    tab.error = ''
  }

  /** Saves a tab (the active one by default). Resolves true when written. */
  async function save(id: string | null = state.activeId): Promise<boolean> {
    const tab = find(id)
    if (!tab || tab.saving || tab.loading || !tab.dirty) return false
    if (tab.sessionId !== state.pinnedSessionId) {
      await deps.alert({ message: SESSION_MISMATCH, danger: true })
      return false
    }
    const content = tab.content
    tab.saving = true
    try {
      await deps.write(tab.sessionId, tab.path, content)
      tab.original = content
      tab.error = ''
      tab.dirty = tab.content !== content
      return true
    } catch (err) {
      tab.error = errorText(err)
      await deps.alert({ message: '保存失败：' + tab.error })
      return false
    } finally {
      tab.saving = false
    }
  }

  function forget(id: string) {
    const i = state.tabs.findIndex((t) => t.id === id)
    if (i < 0) return
    state.tabs.splice(i, 1)
    if (state.activeId === id) {
      const next = state.tabs[i] ?? state.tabs[i - 1]
      state.activeId = next ? next.id : null
    }
    if (state.tabs.length === 0) {
      state.pinnedSessionId = null
      state.activeId = null
      state.minimized = false
    }
  }

  /** Closes a tab, asking first when it has unsaved changes. Resolves true when closed. */
  async function closeTab(id: string): Promise<boolean> {
    const tab = find(id)
    if (!tab) return false
    if (tab.dirty) {
      const yes = await deps.confirm({ message: closeTabQuestion(tab.name), confirmText: '关闭', danger: true })
      if (!yes) return false
    }
    forget(id)
    return true
  }

  function closeAll() {
    state.tabs.splice(0)
    state.activeId = null
    state.pinnedSessionId = null
    state.minimized = false
  }

  /** The window's close button and Escape: asks when anything is unsaved, then closes all tabs. */
  async function requestClose(): Promise<boolean> {
    if (anyDirty()) {
      const yes = await deps.confirm({ message: CLOSE_EDITOR_QUESTION, confirmText: '关闭', danger: true })
      if (!yes) return false
    }
    closeAll()
    return true
  }

  function setMinimized(v: boolean) {
    state.minimized = v && state.tabs.length > 0
  }

  return { state, activeTab, anyDirty, activate, open, edit, save, closeTab, closeAll, requestClose, setMinimized }
}
