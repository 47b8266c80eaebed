import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { Host } from '@/api/hosts'
import { applyTheme, isThemeId, loadStoredTheme, storeTheme, type ThemeId } from '@/themes'

export type SettingsSection = 'general' | 'ai' | 'mcp' | 'password' | 'about'

// Shared state of the application shell. Only the theme is persisted.
export const useAppStore = defineStore('app', () => {
  const vaultLocked = ref(true)
  const aiPanelOpen = ref(false)
  const settingsOpen = ref(false)
  const settingsSection = ref<SettingsSection>('general')
  const terminalFontSize = ref(14)
  const theme = ref<ThemeId>(loadStoredTheme())

  // Raised by the header's "新建连接" button and Ctrl+N / Ctrl+Shift+N; the host form watches it.
  const newHostRequest = ref(0)
  // What the next new host form starts with (an ssh:// link no saved host matched).
  const newHostPreset = ref<Partial<Host> | null>(null)
  // Raised by Ctrl+Shift+F; the active terminal view opens its search bar.
  const terminalSearchRequest = ref(0)
  // Text of the header's host search field.
  const hostSearch = ref('')

  function setTheme(id: string) {
    if (!isThemeId(id)) return
    theme.value = id
    storeTheme(id)
    applyTheme(id)
  }

  function openSettings(section: SettingsSection = 'general') {
    settingsSection.value = section
    settingsOpen.value = true
  }

  function closeSettings() {
    settingsOpen.value = false
  }

  function toggleAiPanel() {
    aiPanelOpen.value = !aiPanelOpen.value
  }

  function lock() {
    vaultLocked.value = true
    settingsOpen.value = false
  }

  function unlock() {
    vaultLocked.value = false
  }

  function requestNewHost(preset: Partial<Host> | null = null) {
    newHostPreset.value = preset
    newHostRequest.value++
  }

  function requestTerminalSearch() {
    terminalSearchRequest.value++
  }

  return {
    vaultLocked,
    aiPanelOpen,
    settingsOpen,
    settingsSection,
    terminalFontSize,
    theme,
    newHostRequest,
    newHostPreset,
    terminalSearchRequest,
    hostSearch,
    setTheme,
    openSettings,
    closeSettings,
    toggleAiPanel,
    lock,
    unlock,
    requestNewHost,
    requestTerminalSearch,
  }
})
