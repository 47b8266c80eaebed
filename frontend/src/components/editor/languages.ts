// Syntax highlighting by file name: which language a file is, and loading its
// CodeMirror support on first use (each language is a chunk of its own).

import type { Extension } from '@codemirror/state'
import { StreamLanguage } from '@codemirror/language'

export type LanguageKey =
  | 'javascript' | 'typescript' | 'jsx' | 'tsx' | 'json' | 'python' | 'css' | 'html' | 'xml'
  | 'yaml' | 'markdown' | 'sql' | 'shell' | 'toml' | 'properties' | 'go' | 'rust' | 'c' | 'cpp'
  | 'java' | 'lua' | 'perl' | 'ruby' | 'dockerfile' | 'nginx' | 'diff' | 'powershell' | 'cmake'

const BY_EXTENSION: Record<string, LanguageKey> = {
  js: 'javascript', mjs: 'javascript', cjs: 'javascript',
  ts: 'typescript', mts: 'typescript', cts: 'typescript',
  jsx: 'jsx', tsx: 'tsx',
  json: 'json', jsonc: 'json',
  py: 'python', pyw: 'python',
  css: 'css', scss: 'css', less: 'css',
  html: 'html', htm: 'html', vue: 'html',
  xml: 'xml', svg: 'xml', xsd: 'xml', xsl: 'xml', plist: 'xml',
  yaml: 'yaml', yml: 'yaml',
  md: 'markdown', markdown: 'markdown',
  sql: 'sql',
  sh: 'shell', bash: 'shell', zsh: 'shell', ksh: 'shell',
  toml: 'toml',
  ini: 'properties', conf: 'properties', cfg: 'properties', properties: 'properties', env: 'properties',
  go: 'go',
  rs: 'rust',
  c: 'c', h: 'c',
  cc: 'cpp', cpp: 'cpp', cxx: 'cpp', hpp: 'cpp', hh: 'cpp', hxx: 'cpp',
  java: 'java', kt: 'java',
  lua: 'lua',
  pl: 'perl', pm: 'perl',
  rb: 'ruby',
  diff: 'diff', patch: 'diff',
  ps1: 'powershell', psm1: 'powershell',
  cmake: 'cmake',
}

const BY_NAME: Record<string, LanguageKey> = {
  dockerfile: 'dockerfile',
  containerfile: 'dockerfile',
  'nginx.conf': 'nginx',
  'cmakelists.txt': 'cmake',
  '.bashrc': 'shell', '.bash_profile': 'shell', '.profile': 'shell', '.zshrc': 'shell',
  '.bash_aliases': 'shell', '.bash_logout': 'shell', '.env': 'properties',
  '.gitconfig': 'properties', '.editorconfig': 'properties',
}

/** The language of a file by its name, or null for plain text. */
export function languageFor(path: string): LanguageKey | null {
  const name = path.slice(path.lastIndexOf('/') + 1).toLowerCase()
  if (BY_NAME[name]) return BY_NAME[name]
  if (name.startsWith('dockerfile.')) return 'dockerfile'
  if (path.includes('/nginx/') && name.endsWith('.conf')) return 'nginx'
  const dot = name.lastIndexOf('.')
  if (dot < 0 || dot === name.length - 1) return null
  return BY_EXTENSION[name.slice(dot + 1)] ?? null
}

async function legacy(load: () => Promise<any>, pick: (m: any) => any): Promise<Extension> {
  return StreamLanguage.define(pick(await load()))
}

/** The CodeMirror support of a language. */
export async function loadLanguage(key: LanguageKey): Promise<Extension> {
  switch (key) {
    case 'javascript':
      return (await import('@codemirror/lang-javascript')).javascript()
    case 'typescript':
      return (await import('@codemirror/lang-javascript')).javascript({ typescript: true })
    case 'jsx':
      return (await import('@codemirror/lang-javascript')).javascript({ jsx: true })
    case 'tsx':
      return (await import('@codemirror/lang-javascript')).javascript({ jsx: true, typescript: true })
    case 'json':
      return (await import('@codemirror/lang-json')).json()
    case 'python':
      return (await import('@codemirror/lang-python')).python()
    case 'css':
      return (await import('@codemirror/lang-css')).css()
    case 'html':
      return (await import('@codemirror/lang-html')).html()
    case 'xml':
      return (await import('@codemirror/lang-xml')).xml()
    case 'yaml':
      return (await import('@codemirror/lang-yaml')).yaml()
    case 'markdown':
      return (await import('@codemirror/lang-markdown')).markdown()
    case 'sql':
      return (await import('@codemirror/lang-sql')).sql()
    case 'shell':
      return legacy(() => import('@codemirror/legacy-modes/mode/shell'), (m) => m.shell)
    case 'toml':
      return legacy(() => import('@codemirror/legacy-modes/mode/toml'), (m) => m.toml)
    case 'properties':
      return legacy(() => import('@codemirror/legacy-modes/mode/properties'), (m) => m.properties)
    case 'go':
      return legacy(() => import('@codemirror/legacy-modes/mode/go'), (m) => m.go)
    case 'rust':
      return legacy(() => import('@codemirror/legacy-modes/mode/rust'), (m) => m.rust)
    case 'c':
      return legacy(() => import('@codemirror/legacy-modes/mode/clike'), (m) => m.c)
    case 'cpp':
      return legacy(() => import('@codemirror/legacy-modes/mode/clike'), (m) => m.cpp)
    case 'java':
      return legacy(() => import('@codemirror/legacy-modes/mode/clike'), (m) => m.java)
    case 'lua':
      return legacy(() => import('@codemirror/legacy-modes/mode/lua'), (m) => m.lua)
    case 'perl':
      return legacy(() => import('@codemirror/legacy-modes/mode/perl'), (m) => m.perl)
    case 'ruby':
      return legacy(() => import('@codemirror/legacy-modes/mode/ruby'), (m) => m.ruby)
    case 'dockerfile':
      return legacy(() => import('@codemirror/legacy-modes/mode/dockerfile'), (m) => m.dockerFile)
    case 'nginx':
      return legacy(() => import('@codemirror/legacy-modes/mode/nginx'), (m) => m.nginx)
    case 'diff':
      return legacy(() => import('@codemirror/legacy-modes/mode/diff'), (m) => m.diff)
    case 'powershell':
      return legacy(() => import('@codemirror/legacy-modes/mode/powershell'), (m) => m.powerShell)
    case 'cmake':
      return legacy(() => import('@codemirror/legacy-modes/mode/cmake'), (m) => m.cmake)
  }
}
