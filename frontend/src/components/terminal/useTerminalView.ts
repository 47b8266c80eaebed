// The life of one session's emulator: creating it in the view's element,
// the output path from the backend (batched and acknowledged by OutputPump,
// see flowControl.ts), the AI's command echoes, fitting the grid to the
// element and telling the backend the size, the font and theme settings,
// and tearing all of it down in order.
//
// The view asks the backend for output (AttachView) only once it can take
// it, and then says the session is ready (SignalSessionReady); on unmount it
// detaches so the backend stops waiting for acknowledgements.

import { onBeforeUnmount, onMounted, watch, type Ref } from 'vue'
import { useAppStore } from '@/stores/app'
import { useTerminalsStore } from '@/stores/terminals'
import { off, on, type EventHandler } from '@/services/bridge'
import { connection, terminal } from '@/api'
import { Events, withId } from '@/services/events'
import { terminalPalette } from '@/themes'
import { TerminalFrontend } from './TerminalFrontend'
import { OutputPump } from './flowControl'
import { ReplayGate, type OutputEventData } from './replay'
import { formatAiExec, type AiExecEvent } from './terminalText'
import { registerProbe, unregisterProbe } from './testHooks'

function ignore() {}

export interface TerminalViewOptions {
  id: string
  /** The element xterm.js opens in (absent for a placeholder tab). */
  host: Ref<HTMLElement | null>
  /** Whether this view has the focus (the focused pane of the tab shown). */
  active: () => boolean
  /** Whether this view is on screen (a pane of the tab shown, not behind a maximised one). */
  visible: () => boolean
  /** Called once the emulator exists, before any output is written. */
  created: (fe: TerminalFrontend) => void
  /** Called after each fit (pop-ups placed next to the cursor follow it). */
  fitted?: () => void
  /** Called once the backend sends output; the view is fully live. */
  ready?: () => void
}

export function useTerminalView(opts: TerminalViewOptions) {
  const app = useAppStore()
  const terminals = useTerminalsStore()
  const { id } = opts

  let fe: TerminalFrontend | null = null
  let pump: OutputPump | null = null
  let resizeObserver: ResizeObserver | null = null
  let unmounted = false
  let lastSent: { cols: number; rows: number } | null = null
  let fitFrame = 0

  // --- output ---

  /** Writes output, following it when the view showed the newest lines. */
  function writeKeepingBottom(data: string, done?: () => void) {
    if (!fe) return
    const atBottom = fe.isAtBottom()
    fe.write(data, () => {
      if (atBottom) fe?.scrollToBottom()
      done?.()
    })
  }

  // Output before the session's snapshot is held back; after it, only what is new.
  const gate = new ReplayGate((data) => pump?.push(data))
  const onOutput: EventHandler<OutputEventData> = (ev) => gate.push(ev.data)

  // An assistant's background run is echoed on lines of its own, and the prompt line it
  // interrupted (the prompt and whatever the user typed and has not submitted) is drawn again
  // below the echo. Only the view redraws it: nothing is sent to the shell, which still holds
  // the typed line. A full-screen program's screen is left alone.
  let interrupted: string | null = null
  const onAiExec: EventHandler<AiExecEvent> = (ev) => {
    const data = ev.data
    if (!data) return
    pump?.flush()
    // Read the screen once the output before the echo has been drawn.
    fe?.write('', () => {
      if (!fe || fe.isAlternateScreen()) return
      if (!data.done) {
        if (interrupted === null) interrupted = fe.cursorLineText()
        writeKeepingBottom((interrupted ? '\r\n' : '') + formatAiExec(data))
      } else {
        writeKeepingBottom(formatAiExec(data) + (interrupted ?? ''))
        interrupted = null
      }
    })
  }

  const outputEvent = withId(Events.TerminalOutput, id)
  const execEvent = withId(Events.AiCommandExec, id)

  // --- size ---

  function scheduleFit() {
    if (fitFrame) return
    fitFrame = requestAnimationFrame(() => {
      fitFrame = 0
      fitNow()
    })
  }

  function fitNow() {
    if (!fe || !opts.visible()) return
    const size = fe.fit()
    if (!size) return
    if (!lastSent || lastSent.cols !== size.cols || lastSent.rows !== size.rows) {
      lastSent = size
      terminals.resize(id, size.cols, size.rows)
    }
    opts.fitted?.()
  }

  watch(
    () => app.terminalFontSize,
    (px) => {
      fe?.setFontSize(px)
      scheduleFit()
    },
  )

  watch(
    () => app.theme,
    (theme) => fe?.setTheme(terminalPalette(theme)),
  )

  // --- life cycle ---

  onMounted(async () => {
    const el = opts.host.value
    if (!el) return
    const term = new TerminalFrontend({
      fontSize: app.terminalFontSize,
      theme: terminalPalette(app.theme),
    })
    fe = term
    term.attach(el)
    opts.created(term)
    pump = new OutputPump({
      write: (data, done) => writeKeepingBottom(data, done),
      ack: (bytes) => {
        terminal.ackOutput(id, bytes).catch(ignore)
      },
    })
    on(outputEvent, onOutput)
    on(execEvent, onAiExec)
    on(Events.WindowResized, scheduleFit)
    window.addEventListener('resize', scheduleFit)
    // Also fires when the view comes back from being hidden (tab switch, unlock).
    resizeObserver = new ResizeObserver(() => scheduleFit())
    resizeObserver.observe(el)
    registerProbe(id, { readBuffer: () => term.readBuffer() })
    scheduleFit()
    if (opts.active()) term.focus()

    // The backend holds the shell's output until the view is ready for it.
    await terminal.attachView(id).catch(ignore)
    if (unmounted) return
    // A session this page did not open (reload, second page) shows what it printed so far.
    const snap = await terminal.snapshot(id).catch(() => null)
    if (unmounted) return
    // A view that has not been fitted yet (a hidden tab) replays at the session's size, so a
    // full-screen program's screen lands where it was drawn.
    if (snap && !lastSent) fe?.resizeGrid(snap.cols, snap.rows)
    gate.start(snap)
    if (snap?.status === 'disconnected') terminals.updateStatus(id, 'disconnected')
    connection.signalSessionReady(id).catch(ignore)
    opts.ready?.()
  })

  onBeforeUnmount(() => {
    unmounted = true
    if (fitFrame) cancelAnimationFrame(fitFrame)
    if (!fe) return
    off(outputEvent, onOutput)
    off(execEvent, onAiExec)
    off(Events.WindowResized, scheduleFit)
    window.removeEventListener('resize', scheduleFit)
    resizeObserver?.disconnect()
    pump?.dispose()
    terminal.detachView(id).catch(ignore)
    unregisterProbe(id)
    fe.dispose()
    fe = null
  })

  return {
    /** The emulator, null before mount and after unmount. */
    frontend: () => fe,
    scheduleFit,
    writeKeepingBottom,
  }
}
