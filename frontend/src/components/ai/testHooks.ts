// The Markdown renderer of the assistant, reachable by the end-to-end suite
// (which feeds hostile inputs through the real browser's sanitiser). Enabled
// like the terminal probes: in the dev server, or when local storage holds
// "velmora-e2e" = "1".

import { createStreamRenderer, renderMarkdown } from './markdown'

declare global {
  interface Window {
    __velmoraMarkdown?: { render(text: string): string; stream: typeof createStreamRenderer }
  }
}

export function registerMarkdownProbe(): void {
  let on = import.meta.env.DEV
  try {
    on ||= window.localStorage.getItem('velmora-e2e') === '1'
  } catch {
    // no storage: stay off
  }
  if (on) window.__velmoraMarkdown = { render: renderMarkdown, stream: createStreamRenderer }
}
