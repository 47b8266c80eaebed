// The CodeMirror set-up of the file editor: its extensions, its look in the
// theme's colours, and the highlighting of find matches.

import { Compartment, EditorState, StateEffect, StateField, type Extension } from '@codemirror/state'
import {
  Decoration, drawSelection, EditorView, highlightActiveLine, highlightActiveLineGutter, highlightSpecialChars,
  keymap, lineNumbers, type DecorationSet,
} from '@codemirror/view'
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands'
import { bracketMatching, HighlightStyle, indentOnInput, syntaxHighlighting } from '@codemirror/language'
import { tags as t } from '@lezer/highlight'
import { HIGHLIGHT_MAX_CHARS, type Match } from './find'

const v = (token: string) => `var(--theme-${token})`

const look = EditorView.theme({
  '&': { height: '100%', fontSize: '13px', backgroundColor: v('deep'), color: v('fg') },
  '&.cm-focused': { outline: 'none' },
  '.cm-scroller': { fontFamily: 'JetBrains Mono, Consolas, Monaco, monospace', lineHeight: '1.6' },
  '.cm-content': { caretColor: v('highlight') },
  '.cm-cursor, .cm-dropCursor': { borderLeftColor: v('highlight') },
  '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, ::selection': {
    backgroundColor: v('edge'),
  },
  '.cm-gutters': { backgroundColor: v('panel'), color: v('muted'), border: 'none', borderRight: `1px solid ${v('surface')}` },
  '.cm-activeLine': { backgroundColor: `color-mix(in srgb, ${v('surface')} 40%, transparent)` },
  '.cm-activeLineGutter': { backgroundColor: v('surface'), color: v('fg') },
  '.cm-matchingBracket': { outline: `1px solid ${v('muted')}` },
  '.cm-find-match': { backgroundColor: `color-mix(in srgb, ${v('warning')} 28%, transparent)`, borderRadius: '2px' },
  '.cm-find-current': { backgroundColor: `color-mix(in srgb, ${v('orange')} 60%, transparent)`, outline: `1px solid ${v('orange')}` },
})

const highlight = HighlightStyle.define([
  { tag: [t.keyword, t.operatorKeyword, t.modifier, t.controlKeyword], color: v('pink') },
  { tag: [t.string, t.special(t.string), t.regexp], color: v('success') },
  { tag: [t.number, t.bool, t.null, t.atom], color: v('orange') },
  { tag: [t.comment, t.lineComment, t.blockComment, t.meta], color: v('muted'), fontStyle: 'italic' },
  { tag: [t.function(t.variableName), t.function(t.propertyName)], color: v('accent') },
  { tag: [t.typeName, t.className, t.namespace], color: v('warning') },
  { tag: [t.propertyName, t.attributeName], color: v('info') },
  { tag: [t.tagName, t.heading], color: v('danger'), fontWeight: 'bold' },
  { tag: [t.definition(t.variableName), t.labelName], color: v('fg-soft') },
  { tag: [t.operator, t.punctuation, t.bracket], color: v('teal') },
  { tag: t.link, color: v('accent-hover'), textDecoration: 'underline' },
  { tag: t.invalid, color: v('danger') },
])

// ---- find matches ----

export const setFindMatches = StateEffect.define<{ matches: Match[]; current: number }>()

const matchMark = Decoration.mark({ class: 'cm-find-match' })
const currentMark = Decoration.mark({ class: 'cm-find-current' })

const findField = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(deco, tr) {
    for (const e of tr.effects) {
      if (!e.is(setFindMatches)) continue
      if (tr.state.doc.length > HIGHLIGHT_MAX_CHARS || e.value.matches.length === 0) return Decoration.none
      const len = tr.state.doc.length
      return Decoration.set(
        e.value.matches
          .filter((m) => m.to <= len && m.from < m.to)
          .map((m, i) => (i === e.value.current ? currentMark : matchMark).range(m.from, m.to)),
      )
    }
    return tr.docChanged ? deco.map(tr.changes) : deco
  },
  provide: (f) => EditorView.decorations.from(f),
})

// ---- state ----

export interface EditorCompartments {
  language: Compartment
  editable: Compartment
}

export function makeCompartments(): EditorCompartments {
  return { language: new Compartment(), editable: new Compartment() }
}

/** A new editor state for one tab's text. */
export function makeState(doc: string, c: EditorCompartments, onChange: Extension, editable: boolean): EditorState {
  return EditorState.create({
    doc,
    extensions: [
      lineNumbers(),
      highlightActiveLineGutter(),
      highlightSpecialChars(),
      history(),
      drawSelection(),
      indentOnInput(),
      bracketMatching(),
      highlightActiveLine(),
      syntaxHighlighting(highlight),
      keymap.of([...defaultKeymap.filter((b) => b.key !== 'Escape'), ...historyKeymap, indentWithTab]),
      EditorView.contentAttributes.of({ spellcheck: 'false', autocorrect: 'off', autocapitalize: 'off' }),
      c.language.of([]),
      c.editable.of(editableExtension(editable)),
      findField,
      look,
      onChange,
    ],
  })
}

/**
 * Edits allowed or refused. The content stays focusable either way, so the
 * keys of the editor window (Escape, Ctrl+S, Ctrl+F) keep working while a
 * save runs.
 */
export function editableExtension(editable: boolean): Extension {
  return EditorState.readOnly.of(!editable)
}
