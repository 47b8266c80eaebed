// Markdown of the assistant's answers to safe HTML.
//
// - markdown-it with GitHub-style tables and strike-through, fenced code,
//   line breaks kept and bare links made clickable; raw HTML is parsed (the
//   error text uses a details block) and then sanitised.
// - DOMPurify with a short allow-list: no images, media, forms, frames,
//   styles or event handlers; class names only of our own kind, so a reply
//   cannot borrow the page's layout classes to cover the window; links only
//   to http, https and mailto, opened in a new tab without an opener.
// - Bounds: terminal escapes and control characters are dropped, nesting
//   stops at MAX_NESTING levels, and only the first MAX_MARKDOWN characters
//   are parsed; the rest shows as plain text.
// - A text is rendered block by block (`createStreamRenderer`): while a reply
//   streams only the block that is still growing is parsed again, and the
//   HTML of the finished blocks before it is reused, also when it is done.

import MarkdownIt from 'markdown-it'
import DOMPurify from 'dompurify'

export const MAX_MARKDOWN = 128 * 1024
export const MAX_NESTING = 20

const md = new MarkdownIt({ html: true, breaks: true, linkify: true, typographer: false, maxNesting: MAX_NESTING })
// Addresses with a scheme only: "example.com" in prose stays text (and the scan stays cheap).
md.linkify.set({ fuzzyLink: false, fuzzyEmail: false })

const plainFence = md.renderer.rules.fence!
md.renderer.rules.fence = (tokens, idx, options, env, self) =>
  `<div class="md-code"><button type="button" class="md-copy" title="复制代码">复制</button>${plainFence(tokens, idx, options, env, self)}</div>`

const ALLOWED_TAGS = [
  'a', 'b', 'blockquote', 'br', 'button', 'code', 'del', 'details', 'div', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
  'hr', 'i', 'kbd', 'li', 'ol', 'p', 'pre', 's', 'span', 'strong', 'sub', 'summary', 'sup', 'table', 'tbody', 'td',
  'th', 'thead', 'tr', 'ul',
]
const ALLOWED_ATTR = ['href', 'title', 'class', 'colspan', 'rowspan', 'start', 'type', 'target', 'rel']
const SAFE_HREF = /^(?:https?:|mailto:)/i
const OWN_CLASS = /^(?:md-[a-z-]{1,20}|language-[\w+#.-]{1,40})$/

type Purifier = ReturnType<typeof DOMPurify>
// null: not made yet; false: the sanitiser does not work in this page.
let purifier: Purifier | null | false = null

// A sanitiser that silently passes markup through (an engine it does not
// support) must not be trusted: this probe has to come out cleaned.
const PROBE = '<p onclick="x()">a</p><svg onload="x()"></svg><img src="x" onerror="x()">'
const PROBE_CLEAN = '<p>a</p>'

function getPurifier(): Purifier | false {
  if (purifier !== null) return purifier
  if (typeof window === 'undefined') return (purifier = false)
  const p = DOMPurify(window)
  p.addHook('uponSanitizeAttribute', (_node, data) => {
    if (data.attrName === 'class') {
      const kept = data.attrValue.split(/\s+/).filter((c) => OWN_CLASS.test(c))
      data.attrValue = kept.join(' ')
      if (!kept.length) data.keepAttr = false
    }
  })
  p.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName === 'A') {
      const href = node.getAttribute('href') ?? ''
      if (!SAFE_HREF.test(href.trim())) {
        node.removeAttribute('href')
        node.removeAttribute('target')
        node.removeAttribute('rel')
      } else {
        node.setAttribute('target', '_blank')
        node.setAttribute('rel', 'noopener noreferrer')
      }
    } else if (node.nodeName === 'BUTTON') {
      node.setAttribute('type', 'button')
    }
  })
  purifier = p.isSupported && run(p, PROBE) === PROBE_CLEAN ? p : false
  if (!purifier) console.warn('HTML sanitiser unavailable: answers show as plain text')
  return purifier
}

function run(p: Purifier, html: string): string {
  return p.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    RETURN_TRUSTED_TYPE: false,
  }) as string
}

/** Whether HTML is sanitised here; without a working sanitiser answers show as escaped text. */
export function canSanitize(): boolean {
  return getPurifier() !== false
}

// CSI and OSC sequences, then any other ESC and the C0/C1 controls but tab and line breaks.
const ESCAPES = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[@-_]?|[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\x80-\x9f]/g

/** Drops terminal escape sequences and control characters (tabs and line breaks stay). */
export function stripControls(text: string): string {
  return text.replace(ESCAPES, '')
}

function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!)
}

/** Splits text at MAX_MARKDOWN (at the last line break before it when there is one). */
function splitAtBound(text: string): [string, string] {
  if (text.length <= MAX_MARKDOWN) return [text, '']
  const nl = text.lastIndexOf('\n', MAX_MARKDOWN)
  const cut = nl > MAX_MARKDOWN / 2 ? nl + 1 : MAX_MARKDOWN
  return [text.slice(0, cut), text.slice(cut)]
}

function overflowHtml(rest: string): string {
  return rest ? `<pre class="md-overflow">${escapeHtml(rest)}</pre>` : ''
}

/** markdown-it's HTML of `src`, not yet sanitised: never put it into the page as it is. */
export function parseMarkdown(src: string): string {
  return md.render(src)
}

function renderBlock(src: string): string {
  const p = getPurifier()
  if (!p) return `<p class="md-plain">${escapeHtml(src).replace(/\n/g, '<br>')}</p>`
  return run(p, parseMarkdown(src))
}

/** Safe HTML of a whole Markdown text. */
export function renderMarkdown(text: string): string {
  const [head, rest] = splitAtBound(stripControls(text))
  return renderBlock(head) + overflowHtml(rest)
}

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})/

/**
 * Cuts Markdown into top-level blocks that render the same alone as
 * together: at a blank line outside a fenced block that is followed by a
 * line starting at the margin (an indented line may continue a list item).
 */
export function splitBlocks(text: string): string[] {
  const lines = text.split('\n')
  const blocks: string[] = []
  let start = 0
  let fence: string | null = null
  let pos = 0 // offset of line i
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]
    if (fence) {
      const m = FENCE_OPEN.exec(line)
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length && line.trim() === m[1]) fence = null
    } else {
      const m = FENCE_OPEN.exec(line)
      if (m) fence = m[1]
      else if (line.trim() === '' && i + 1 < lines.length) {
        const next = lines[i + 1]
        if (next !== '' && !/^\s/.test(next)) {
          const end = pos + line.length + 1
          blocks.push(text.slice(start, end))
          start = end
        }
      }
    }
    pos += line.length + 1
  }
  if (start < text.length) blocks.push(text.slice(start))
  return blocks
}

// HTML of recently rendered blocks, shared by all renderers: a reply that
// moves from the streaming view to its answer view is not parsed again.
const SHARED_MAX_CHARS = 8 * 1024 * 1024
const shared = new Map<string, string>()
let sharedChars = 0

function sharedGet(block: string): string | undefined {
  const html = shared.get(block)
  if (html !== undefined) {
    // Recently used blocks stay longest.
    shared.delete(block)
    shared.set(block, html)
  }
  return html
}

function sharedPut(block: string, html: string) {
  if (block.length + html.length > SHARED_MAX_CHARS / 4 || shared.has(block)) return
  shared.set(block, html)
  sharedChars += block.length + html.length
  for (const [k, v] of shared) {
    if (sharedChars <= SHARED_MAX_CHARS) break
    shared.delete(k)
    sharedChars -= k.length + v.length
  }
}

/** Most new characters one render call parses; the rest shows as plain text until the next call. */
export const PARSE_BUDGET = 24 * 1024

/**
 * A renderer for one growing text: each call parses only the blocks it has
 * not seen (in practice the last, growing one) and reuses the rest. One call
 * parses at most `budget` new characters (at least one block); blocks beyond
 * show as plain text and `complete` is false, so a huge text is rendered over
 * several calls instead of holding the page in one.
 */
export function createStreamRenderer() {
  let cache = new Map<string, string>()
  let parsed = 0
  let complete = true
  return {
    render(text: string, budget = Infinity): string {
      const [head, rest] = splitAtBound(stripControls(text))
      const next = new Map<string, string>()
      let html = ''
      let spent = 0
      complete = true
      for (const block of splitBlocks(head)) {
        let out = next.get(block) ?? cache.get(block) ?? sharedGet(block)
        if (out === undefined) {
          if (spent > 0 && spent + block.length > budget) {
            complete = false
            html += `<p class="md-plain">${escapeHtml(block)}</p>`
            continue
          }
          out = renderBlock(block)
          spent += block.length
          parsed += block.length
          sharedPut(block, out)
        }
        next.set(block, out)
        html += out
      }
      cache = next
      return html + overflowHtml(rest)
    },
    /** Whether the last call parsed every block. */
    get complete() {
      return complete
    },
    /** Characters parsed so far (for tests and figures). */
    get parsedChars() {
      return parsed
    },
  }
}

const COMMAND_BLOCK = /<command>\s*([\s\S]*?)\s*<\/command>/g

/**
 * The agent's command blocks ("<command>…</command>", which the backend runs)
 * shown as shell code blocks instead of an unknown tag.
 */
export function showCommandBlocks(text: string): string {
  if (!text.includes('<command>')) return text
  return text.replace(COMMAND_BLOCK, (_m, cmd: string) => {
    let fence = '```'
    while (cmd.includes(fence)) fence += '`'
    return `\n\n${fence}bash\n${cmd}\n${fence}\n\n`
  })
}
