import { describe, expect, it } from 'vitest'
import { isNotReady, listedFolder, localParent, toggleChoice } from '../localPicker'
import { BridgeError } from '@/services/bridge'

describe('the page\'s own local picker', () => {
  it.each([
    ['/home/u/a.txt', '/home/u'],
    ['/home/u/', '/home'],
    ['/etc', '/'],
    ['/', '/'],
    ['~', '~'],
    ['', '~'],
  ])('parent of %j is %j', (p, want) => {
    expect(localParent(p)).toBe(want)
  })

  it('knows the listed folder from its entries, and keeps choices in order', () => {
    expect(listedFolder('~', ['/root/a', '/root/b'])).toBe('/root')
    expect(listedFolder('~', [])).toBe('~')
    expect(toggleChoice(toggleChoice(toggleChoice([], '/a'), '/b'), '/a')).toEqual(['/b'])
  })

  it('opens on the not_ready code only, whatever the text says', () => {
    expect(isNotReady(new BridgeError('application not ready', 'not_ready'))).toBe(true)
    expect(isNotReady(new BridgeError('上传失败: 权限不足', 'not_ready'))).toBe(true)
    expect(isNotReady(new Error('application not ready'))).toBe(false)
    expect(isNotReady('application not ready')).toBe(false)
  })
})
