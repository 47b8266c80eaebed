// What the file editor accepts and the texts it shows about it.

const REFUSED = new Set(
  (
    'zip tar gz bz2 xz 7z rar tgz tbz2 txz zst lz4 exe dll so dylib bin o a lib obj class pyc pyo ' +
    'png jpg jpeg gif bmp ico webp svgz tif tiff mp3 mp4 wav flac ogg avi mkv mov webm m4a aac ' +
    'pdf doc docx xls xlsx ppt pptx ttf otf woff woff2 eot db sqlite sqlite3 mdb iso img dmg vmdk ' +
    'qcow2 deb rpm apk jar war ear whl egg gem crate swp swo swn lock pid dat pcap dump core'
  ).split(' '),
)

/** The extension of a path's last element in lower case: after its last "."; "" without one. */
export function extensionOf(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1)
  const dot = name.lastIndexOf('.')
  if (dot < 0 || dot === name.length - 1) return ''
  return name.slice(dot + 1).toLowerCase()
}

/** Why the editor refuses the file at `path`, or null when it may be opened. */
export function refusalReason(path: string): string | null {
  const ext = extensionOf(path)
  if (!ext || !REFUSED.has(ext)) return null
  return '「.' + ext + '」是二进制/压缩/媒体文件，不支持文本编辑'
}

/** The alert for a file the editor refuses. */
export function refusalAlert(name: string, reason: string | null): string {
  return '无法编辑「' + name + '」\n\n' + (reason || '该文件类型不支持文本编辑') + '\n\n请下载到本地用专业工具打开。'
}

/** The editor's size limit, in bytes. */
export const EDITOR_MAX_BYTES = 5 * 1024 * 1024

/** The text for a file too large for the editor (the listed size, in bytes). */
export function tooLargeText(size: number): string {
  return `文件过大 (${(size / 1024 / 1024).toFixed(1)} MB)，超过编辑器上限 5 MB。请用专业工具打开`
}

export const BINARY_TEXT = '检测到二进制内容，不支持用文本编辑器打开'
export const TRUNCATED_TEXT = '文件超过 5 MB 上限，未完整读取'

/**
 * The reader's binary test on text: within the first 8,192 characters a NUL
 * means binary; otherwise more than 5 % control characters below 0x20 other
 * than tab, line feed and carriage return (and DEL) mean binary.
 */
export function looksBinary(text: string): boolean {
  const n = Math.min(text.length, 8192)
  if (n === 0) return false
  let odd = 0
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i)
    if (c === 0) return true
    if (c < 0x80 && c !== 9 && c !== 10 && c !== 13 && (c < 0x20 || c > 0x7e)) odd++
  }
  return odd / n > 0.05
}

/**
 * Checks what a read answered before it goes into the editor: more than the
 * editor's limit or binary content is refused with the reader's own texts.
 */
export function checkReadText(text: unknown): string | null {
  if (typeof text !== 'string') return BINARY_TEXT
  // UTF-8 takes at least one byte per UTF-16 unit and at most three.
  if (text.length > EDITOR_MAX_BYTES) return TRUNCATED_TEXT
  if (text.length * 3 > EDITOR_MAX_BYTES && new TextEncoder().encode(text).length > EDITOR_MAX_BYTES) {
    return TRUNCATED_TEXT
  }
  return looksBinary(text) ? BINARY_TEXT : null
}

/** The tab id of a file: "editor-" + session id + "-" + path. */
export function tabId(sessionId: string, path: string): string {
  return 'editor-' + sessionId + '-' + path
}

export function pinnedRefusal(pinnedId: string): string {
  return (
    '当前编辑器已绑定另一个会话（' +
    pinnedId.slice(0, 8) +
    '…），不能在它里面编辑其他会话的文件。请先关闭所有未保存的标签。'
  )
}

export function closeTabQuestion(name: string): string {
  return '「' + name + '」有未保存的修改，确定关闭？'
}

export const CLOSE_EDITOR_QUESTION = '有未保存的修改，确定关闭编辑器？'
export const SESSION_MISMATCH = '会话不匹配，已拒绝保存'

/** The header button's title. */
export function editorButtonTitle(count: number, minimized: boolean): string {
  return minimized ? '编辑器已折叠（' + count + ' 个文件），点击展开' : '编辑器（' + count + ' 个文件），点击折叠'
}

/** The title bar's session text and its tooltip. */
export function pinnedLabel(pinned: string | null): { text: string; title: string } {
  if (!pinned) return { text: '未绑定会话', title: '' }
  return { text: ' session: ' + pinned.slice(0, 8), title: '已绑定会话：' + pinned }
}

/** Line numbers of the gutter: line feeds + 1. */
export function lineCount(text: string): number {
  let n = 1
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) n++
  return n
}
