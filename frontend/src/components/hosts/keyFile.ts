// Reading a private key file the user picked: the page reads its text locally (nothing
// is sent anywhere until the host is saved or tested, like a pasted key).

/** Key files are a few KiB; anything far larger is not a key. */
export const MAX_KEY_FILE_BYTES = 64 * 1024

export type KeyFileResult = { ok: true; text: string } | { ok: false; error: string }

/** Checks a picked file's size and text. `read` gives the file's text (File.text()). */
export async function readKeyFile(file: { size: number; text: () => Promise<string> }): Promise<KeyFileResult> {
  if (file.size > MAX_KEY_FILE_BYTES) return { ok: false, error: '私钥文件过大（最大 64 KiB）' }
  let text: string
  try {
    text = await file.text()
  } catch {
    return { ok: false, error: '无法读取私钥文件' }
  }
  if (text.includes('\u0000') || !text.trim()) return { ok: false, error: '所选文件不是文本格式的私钥' }
  return { ok: true, text: text.replace(/\r\n/g, '\n') }
}
