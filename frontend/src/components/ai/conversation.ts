// The assistant panel's conversation model: model configurations, the
// current host's conversations, the open conversation's messages, one reply
// at a time (chat, "/cmd" or "/diag") with its stream events, the answers to
// the backend's questions, cancelling, and storing every message with its
// steps.
//
// A reply ends in one of these ways (each marked below):
//   [done]      the call answered: the reply shows and is stored;
//   [failed]    the call failed: the error text shows and is stored;
//   [cancelled] the user stopped it: what arrived so far stays and is stored
//               once the call settles.
// Everything of a reply belongs to its turn (its stream id, its reply, whether
// it was stopped): a turn that settles after the user stopped it and started
// the next one touches only its own reply, never the next turn's state.

import { computed, ref, shallowRef, triggerRef } from 'vue'
import type * as AiApi from '@/api/ai'
import type { AiConfig, AiConversation } from '@/api/ai'
import { Events, withId } from '@/services/events'
import { aiErrorText, conversationTitle, withBusyRetry } from './aiText'
import type { Outgoing } from './slash'
import {
  appendBounded, applyEvent, closeOpenQuestions, failReply, finishReply, messageFromStored, metaOf, stopReply,
  streamingReply, userMessage, type ChatMessage, type ConfirmStep, type PtySwitchStep, type StreamEventKind,
} from './steps'

type Api = Pick<
  typeof AiApi,
  | 'listAiConfigs' | 'listAiConversations' | 'listAiMessages' | 'createAiConversation' | 'appendAiMessage'
  | 'deleteAiConversation' | 'chat' | 'naturalLanguageToCommand' | 'diagnoseError' | 'cancelChat'
  | 'respondCommandConfirm' | 'respondPtySwitch' | 'setExecMode' | 'getExecMode'
>

type Handler = (ev: { data: unknown }) => void

export interface ConversationDeps {
  api: Api
  on: (name: string, h: Handler) => void
  off: (name: string, h: Handler) => void
  newId: () => string
  wait: (ms: number) => Promise<void>
  /** Runs `fn` a little later (coalesces the redraws of a streaming reply). */
  later: (fn: () => void) => void
  log?: (msg: string, err?: unknown) => void
}

/** Where the panel is: the active session, its host and how the host is described to the model. */
export interface PanelTarget {
  sessionId: string
  hostId: string
  hostDescription: string
}

export type ExecMode = 'background' | 'pty'

/** Longest history sent with one chat turn, in messages (the newest are kept). */
export const MAX_HISTORY = 200

const STREAM_EVENTS: Array<[StreamEventKind, string]> = [
  ['round', Events.AiChatRound],
  ['delta', Events.AiChatDelta],
  ['exec', Events.AiCommandExec],
  ['confirm', Events.AiCommandConfirm],
  ['pty-switch', Events.AiCommandPtySwitch],
]

export function createConversation(deps: ConversationDeps) {
  const { api } = deps
  const log = deps.log ?? ((msg: string, err?: unknown) => console.warn(msg, err))

  const messages = shallowRef<ChatMessage[]>([])
  const isLoading = ref(false)
  const configs = ref<AiConfig[]>([])
  const selectedConfigId = ref('')
  const conversations = ref<AiConversation[]>([])
  const activeByHost = ref<Record<string, string>>({})
  const execMode = ref<ExecMode>('background')
  /** Changes of the mode made on this page (a read of the backend's mode yields to them). */
  let modeChanges = 0
  let hostId: string | null = null
  let target: PanelTarget = { sessionId: '', hostId: '', hostDescription: '' }

  const currentConfig = computed(() => configs.value.find((c) => c.isDefault) ?? configs.value[0] ?? null)
  const configured = computed(() => !!currentConfig.value?.baseUrl)
  const selectedConfig = computed(() => configs.value.find((c) => c.id === selectedConfigId.value) ?? null)
  const activeConversationId = computed(() => (hostId === null ? '' : activeByHost.value[hostId] ?? ''))

  // ---- redraws ----

  let redrawPending = false
  function changed() {
    if (redrawPending) return
    redrawPending = true
    deps.later(() => {
      redrawPending = false
      triggerRef(messages)
    })
  }

  function push(m: ChatMessage) {
    messages.value = [...messages.value, m]
  }

  // ---- configurations ----

  async function loadConfigs() {
    try {
      configs.value = (await api.listAiConfigs()) ?? []
    } catch (err) {
      log('loading AI configurations failed', err)
      configs.value = []
    }
    if (!configs.value.some((c) => c.id === selectedConfigId.value)) {
      selectedConfigId.value = currentConfig.value?.id ?? ''
    }
  }

  // ---- conversations ----

  async function loadConversations() {
    if (hostId === null) return
    const forHost = hostId
    let list: AiConversation[]
    try {
      list = (await api.listAiConversations(forHost)) ?? []
    } catch (err) {
      log('listing conversations failed', err)
      list = []
    }
    if (hostId === forHost) conversations.value = list
  }

  function setActive(id: string) {
    if (hostId === null) return
    const next = { ...activeByHost.value }
    if (id) next[hostId] = id
    else delete next[hostId]
    activeByHost.value = next
  }

  /** The panel now talks about `t`; a change of host loads its conversations. */
  async function setTarget(t: PanelTarget) {
    target = { ...t }
    if (hostId === t.hostId) return
    hostId = t.hostId
    messages.value = []
    await loadConversations()
    // Back on a host with an open conversation: show it again (its messages are the history).
    const active = activeConversationId.value
    if (active) await openConversation(active)
  }

  function newConversation() {
    setActive('')
    messages.value = []
  }

  async function openConversation(id: string) {
    const forHost = hostId
    let rows: AiApi.AiConvMessage[]
    try {
      rows = (await api.listAiMessages(id)) ?? []
    } catch (err) {
      log('loading messages failed', err)
      return
    }
    if (hostId !== forHost) return
    messages.value = rows.map(messageFromStored)
    setActive(id)
  }

  async function deleteConversation(id: string) {
    await api.deleteAiConversation(id)
    if (activeConversationId.value === id) {
      setActive('')
      messages.value = []
    }
    await loadConversations()
  }

  async function store(conversationId: string, m: ChatMessage): Promise<boolean> {
    try {
      await withBusyRetry(() => api.appendAiMessage(conversationId, m.role, m.content, metaOf(m)), deps.wait)
      return true
    } catch (err) {
      log('storing a message failed', err)
      return false
    }
  }

  /**
   * Makes sure the host has an active conversation (titled from `titleText`)
   * and stores the user message in the background. Answers the conversation
   * id ("" when it could not be created) and the pending store.
   */
  async function begin(user: ChatMessage, titleText: string): Promise<{ id: string; stored: Promise<boolean> }> {
    let id = activeConversationId.value
    let created = false
    if (!id) {
      try {
        id = await api.createAiConversation(hostId ?? '', conversationTitle(titleText))
      } catch (err) {
        log('creating a conversation failed', err)
        return { id: '', stored: Promise.resolve(false) }
      }
      created = true
      setActive(id)
      void loadConversations()
    }
    const convId = id
    // Answers whether the conversation is still there to take the reply.
    const stored = store(convId, user).then(async (ok) => {
      if (ok || !created) return true
      // The new conversation holds nothing: drop it again.
      try {
        await api.deleteAiConversation(convId)
      } catch (err) {
        log('deleting an empty conversation failed', err)
      }
      if (activeConversationId.value === convId) setActive('')
      await loadConversations()
      return false
    })
    return { id: convId, stored }
  }

  // ---- one reply ----

  /** One running turn: its stream id (the key it is cancelled by) and its reply. */
  interface Turn {
    streamId: string
    reply: ChatMessage
    cancelled: boolean
  }
  /** The turn the panel is waiting for (null once it settled or was stopped). */
  let current: Turn | null = null

  function subscribe(streamId: string, reply: ChatMessage, kinds: StreamEventKind[]): () => void {
    const handlers: Array<[string, Handler]> = []
    for (const [kind, prefix] of STREAM_EVENTS) {
      if (!kinds.includes(kind)) continue
      const h: Handler = (ev) => {
        if (!reply.streaming) return
        if (kind === 'delta' && !kinds.includes('round')) {
          // One-shot tasks stream into the content.
          const text = (ev.data as { text?: unknown } | null)?.text
          if (typeof text !== 'string' || !text) return
          reply.content = appendBounded(reply.content, text)
          reply.rev++
        } else if (!applyEvent(reply, kind, ev.data)) {
          return
        }
        changed()
      }
      const name = withId(prefix as Parameters<typeof withId>[0], streamId)
      deps.on(name, h)
      handlers.push([name, h])
    }
    return () => {
      for (const [name, h] of handlers) deps.off(name, h)
    }
  }

  async function runTurn(
    userText: string,
    titleText: string,
    kinds: StreamEventKind[],
    call: (streamId: string, history: AiApi.ChatMessage[]) => Promise<(reply: ChatMessage) => void>,
  ) {
    if (isLoading.value) return
    isLoading.value = true
    const user = userMessage(userText)
    push(user)
    const history = messages.value.slice(-MAX_HISTORY).map((m) => ({ role: m.role, content: m.content }))
    const turn: Turn = { streamId: deps.newId(), reply: streamingReply(), cancelled: false }
    current = turn
    const { streamId, reply } = turn
    const started = await begin(user, titleText)
    push(reply)
    const unsubscribe = subscribe(streamId, reply, kinds)
    try {
      // Stopped before the request went out: it never does.
      if (turn.cancelled) throw new Error('cancelled')
      const settle = await call(streamId, history)
      settle(reply) // [done]
    } catch (err) {
      if (turn.cancelled) stopReply(reply) // [cancelled]
      else failReply(reply, aiErrorText(err)) // [failed]
    } finally {
      unsubscribe()
      closeOpenQuestions(reply)
      stopReply(reply)
      if (current === turn) {
        current = null
        isLoading.value = false
      }
      triggerRef(messages)
    }
    if (started.id && (await started.stored)) await store(started.id, reply)
  }

  function chat(text: string) {
    return runTurn(text, text, ['round', 'delta', 'exec', 'confirm', 'pty-switch'], async (streamId, history) => {
      const res = await api.chat(history, target.hostDescription, target.hostId, target.sessionId, selectedConfigId.value, streamId)
      const response = typeof res?.response === 'string' ? res.response : ''
      if (!response) throw new Error('AI 服务返回为空')
      return (reply) => finishReply(reply, response)
    })
  }

  function naturalLanguageToCommand(text: string) {
    return runTurn('/cmd ' + text, text, ['delta'], async (streamId) => {
      const res = await api.naturalLanguageToCommand(text, target.hostDescription, target.hostId, target.sessionId, streamId)
      if (!res || typeof res.command !== 'string' || !res.command) throw new Error('AI 返回为空')
      return (reply) => {
        reply.suggestion = { ...res, explanation: res.explanation ?? '' }
        reply.content = res.command
        reply.streaming = false
        reply.phase = 'done'
        reply.rev++
      }
    })
  }

  function diagnose(text: string) {
    return runTurn('/diag ' + text, text, ['delta'], async (streamId) => {
      const res = await api.diagnoseError(text, target.hostDescription, target.hostId, target.sessionId, streamId)
      if (!res || typeof res.analysis !== 'string' || !res.analysis) throw new Error('AI 返回为空')
      return (reply) => {
        reply.diagnosis = {
          ...res,
          suggestedCommands: Array.isArray(res.suggestedCommands) ? res.suggestedCommands : [],
          risks: Array.isArray(res.risks) ? res.risks : [],
        }
        reply.content = res.analysis
        reply.streaming = false
        reply.phase = 'done'
        reply.rev++
      }
    })
  }

  function send(out: Outgoing) {
    if (out.mode === 'cmd') return naturalLanguageToCommand(out.text)
    if (out.mode === 'diag') return diagnose(out.text)
    return chat(out.text)
  }

  /** A diagnosis asked for from the work area: a new conversation, unless a reply is running. */
  function diagnoseRequest(text: string) {
    if (isLoading.value || !text.trim()) return
    newConversation()
    return diagnose(text)
  }

  /** Stops the running turn by its own key, whichever tab the panel shows now. */
  function cancel() {
    const turn = current
    if (!turn || !isLoading.value) return
    turn.cancelled = true
    current = null
    api.cancelChat(turn.streamId).catch((err) => log('cancelling failed', err))
    isLoading.value = false
    stopReply(turn.reply)
    triggerRef(messages)
  }

  // ---- answers ----

  function answerConfirm(step: ConfirmStep, yes: boolean) {
    if (step.resolved) return
    step.resolved = yes ? 'executed' : 'skipped'
    triggerRef(messages)
    api.respondCommandConfirm(step.confirmId, yes).catch(() => {})
  }

  function answerPtySwitch(step: PtySwitchStep, yes: boolean) {
    if (step.resolved) return
    step.resolved = yes ? 'switched' : 'cancelled'
    if (yes) {
      modeChanges++
      execMode.value = 'pty'
    }
    triggerRef(messages)
    api.respondPtySwitch(step.confirmId, yes).catch(() => {})
  }

  function toggleExecMode() {
    modeChanges++
    execMode.value = execMode.value === 'pty' ? 'background' : 'pty'
    api.setExecMode(execMode.value).catch((err) => log('setting the execution mode failed', err))
  }

  /** Reads the backend's mode (it outlives a reload); a change made meanwhile wins. */
  async function loadExecMode() {
    const before = modeChanges
    let mode: string
    try {
      mode = await api.getExecMode()
    } catch (err) {
      log('reading the execution mode failed', err)
      return
    }
    if (modeChanges === before) execMode.value = mode === 'pty' ? 'pty' : 'background'
  }

  return {
    messages, isLoading, configs, selectedConfigId, selectedConfig, currentConfig, configured, conversations,
    activeConversationId, execMode,
    loadConfigs, loadConversations, setTarget, newConversation, openConversation, deleteConversation,
    send, chat, naturalLanguageToCommand, diagnose, diagnoseRequest, cancel, answerConfirm, answerPtySwitch,
    toggleExecMode, loadExecMode, touch: changed,
  }
}

export type Conversation = ReturnType<typeof createConversation>
