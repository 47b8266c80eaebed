// The pages whose code loads when they first open. Each is a chunk of its own
// (the editor brings CodeMirror, the assistant brings markdown-it and
// DOMPurify), so the first script holds only the shell, the host list and the
// terminal, and a window that never opens a page never parses their code.
import { defineAsyncComponent } from 'vue'

export const AiAssistant = defineAsyncComponent(() => import('@/components/ai/AiAssistant.vue'))
export const EditorModal = defineAsyncComponent(() => import('@/components/editor/EditorModal.vue'))
export const SettingsModal = defineAsyncComponent(() => import('@/components/settings/SettingsModal.vue'))
export const MonitorDashboard = defineAsyncComponent(() => import('@/components/monitor/MonitorDashboard.vue'))
export const CommandHistory = defineAsyncComponent(() => import('@/components/terminal/CommandHistory.vue'))
export const AiOpsPanel = defineAsyncComponent(() => import('@/components/mcp/AiOpsPanel.vue'))
