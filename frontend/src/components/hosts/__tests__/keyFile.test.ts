import { describe, expect, it } from 'vitest'
import { MAX_KEY_FILE_BYTES, readKeyFile } from '../keyFile'

const KEY = '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n'

function file(text: string, size = new TextEncoder().encode(text).length) {
  return { size, text: async () => text }
}

describe('readKeyFile: a picked key file becomes the key field text', () => {
  it.each([
    { name: 'an OpenSSH key', f: file(KEY), want: { ok: true, text: KEY } },
    { name: 'Windows line ends are made plain', f: file(KEY.replace(/\n/g, '\r\n')), want: { ok: true, text: KEY } },
    { name: 'too large', f: file('x', MAX_KEY_FILE_BYTES + 1), want: { ok: false, error: '私钥文件过大（最大 64 KiB）' } },
    { name: 'binary', f: file('\u0000\u0001ELF'), want: { ok: false, error: '所选文件不是文本格式的私钥' } },
    { name: 'empty', f: file('  \n'), want: { ok: false, error: '所选文件不是文本格式的私钥' } },
    {
      name: 'unreadable',
      f: { size: 10, text: () => Promise.reject(new Error('gone')) },
      want: { ok: false, error: '无法读取私钥文件' },
    },
  ])('$name', async ({ f, want }) => {
    expect(await readKeyFile(f)).toEqual(want)
  })
})
