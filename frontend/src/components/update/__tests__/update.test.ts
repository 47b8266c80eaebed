import { describe, expect, it } from 'vitest'
import {
  aboutButtons,
  aboutSize,
  aboutStatus,
  applyUpdateEvent,
  badgeFromState,
  badgeSize,
  badgeTitle,
  emptyModel,
  modelFromState,
  packageManagerCommand,
  splitNotes,
  type UpdateModel,
} from '../update'

const CURRENT = '1.1.4'

describe('badge state from the stored state', () => {
  it.each([
    ['nothing known', {}, 'hidden'],
    ['equal version, even checked', { latestVersion: '1.1.4', status: 'checked' }, 'hidden'],
    ['older', { latestVersion: '1.0.0', status: 'checked' }, 'hidden'],
    ['newer', { latestVersion: '1.1.10', status: 'checked' }, 'available'],
    ['ready', { latestVersion: '1.2.0', status: 'ready' }, 'ready'],
    ['failed with a message', { latestVersion: '1.2.0', status: 'failed', errorMessage: 'x' }, 'failed'],
    ['failed without a message', { latestVersion: '1.2.0', status: 'failed' }, 'available'],
  ])('%s', (_l, state, badge) => expect(badgeFromState(state as any, CURRENT)).toBe(badge))

  it('an unknown running version makes any latest version newer', () => {
    expect(badgeFromState({ latestVersion: '0.0.1', status: 'checked' }, '')).toBe('available')
  })
})

describe('events', () => {
  const start = modelFromState({ latestVersion: '1.1.4' }, CURRENT)

  it('walks available, progress, ready', () => {
    let m = applyUpdateEvent(start, { kind: 'available', data: { latestVersion: '1.2.0', assetSize: 2048, checkedAt: 9 } })
    expect(m.badge).toBe('available')
    expect(m.latestVersion).toBe('1.2.0')
    expect(m.lastCheck).toBe(9)
    m = applyUpdateEvent(m, { kind: 'progress', data: 42.7 })
    expect([m.downloading, m.percent]).toEqual([true, 42])
    m = applyUpdateEvent(m, { kind: 'ready', data: '/cache/Velmora-update-1' })
    expect(m).toMatchObject({ badge: 'ready', percent: 100, downloading: false, readyPath: '/cache/Velmora-update-1' })
  })

  it.each([
    ['with a text', 'SHA256 校验失败: want a got b', 'SHA256 校验失败: want a got b'],
    ['empty', '', '下载失败'],
    ['not a text', null, '下载失败'],
  ])('a failure %s', (_l, payload, shown) => {
    const m = applyUpdateEvent({ ...emptyModel(), downloading: true }, { kind: 'failed', data: payload })
    expect(m).toMatchObject({ badge: 'failed', error: shown, downloading: false })
  })

  it('available does not hide a ready badge', () => {
    const ready = { ...emptyModel(), badge: 'ready' as const, latestVersion: '1.2.0' }
    expect(applyUpdateEvent(ready, { kind: 'available', data: { latestVersion: '1.2.0' } }).badge).toBe('ready')
  })
})

describe('texts', () => {
  const m = (over: Partial<UpdateModel>): UpdateModel => ({ ...emptyModel(), ...over })

  it.each([
    ['downloading first', m({ downloading: true, percent: 37, error: 'x', latestVersion: '1.2.0' }), '下载中… 37%'],
    ['then the failure', m({ error: '下载失败: HTTP 404', badge: 'failed', latestVersion: '1.2.0' }), '下载失败: HTTP 404'],
    ['then ready', m({ badge: 'ready', latestVersion: '1.2.0' }), '下载完成，准备安装'],
    ['then newer', m({ latestVersion: '1.2.0', assetSize: 5 * 1024 * 1024 }), '发现新版本 v1.2.0 (5.00 MB)'],
    ['newer of unknown size', m({ latestVersion: '1.2.0' }), '发现新版本 v1.2.0 (—)'],
    ['checked, nothing newer', m({ lastCheck: 5 }), '已是最新版本'],
    ['never checked', m({}), '点击下方按钮检查更新'],
  ])('about status: %s', (_l, model, line) => expect(aboutStatus(model, CURRENT)).toBe(line))

  it.each([
    [0, '—'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [1024 * 1024, '1.00 MB'],
  ])('about size %s', (b, s) => expect(aboutSize(b)).toBe(s))

  it.each([
    [512 * 1024, '（512 KB）'],
    [1024 * 1024, '（1.0 MB）'],
    [15.36 * 1024 * 1024, '（15.4 MB）'],
  ])('badge size %s', (b, s) => expect(badgeSize(b)).toBe(s))

  it.each([
    ['ready', 'v1.2.0 已下载，点击安装'],
    ['failed', '更新下载失败，点击查看'],
    ['available', '发现新版本 v1.2.0，点击查看'],
  ])('badge title when %s', (badge, title) =>
    expect(badgeTitle(m({ badge: badge as any, latestVersion: '1.2.0' }))).toBe(title))
})

describe('about buttons', () => {
  const m = (over: Partial<UpdateModel>): UpdateModel => ({ ...emptyModel(), latestVersion: '1.2.0', badge: 'available', ...over })
  it.each([
    ['nothing newer', { latestVersion: '' }, false, { check: true, download: false, cancel: false, install: false }],
    ['newer', {}, false, { check: false, download: true, cancel: false, install: false }],
    ['downloading', { downloading: true }, false, { check: false, download: false, cancel: true, install: false }],
    ['ready', { badge: 'ready' }, false, { check: false, download: false, cancel: false, install: true }],
    ['install failed', { badge: 'ready' }, true, { check: false, download: true, cancel: false, install: false }],
  ])('%s', (_l, over, failed, buttons) => expect(aboutButtons(m(over as any), CURRENT, failed)).toEqual(buttons))

  it.each([
    ['newer', {}],
    ['ready (downloaded before the package was installed)', { badge: 'ready' }],
    ['downloading', { downloading: true }],
  ])('owned by the package manager, %s: only checking', (_l, over) =>
    expect(aboutButtons(m(over as any), CURRENT, false, true)).toEqual({ check: true, download: false, cancel: false, install: false }))
})

describe('package manager command', () => {
  it.each([
    ['dpkg', '1.2.0', 'amd64', 'sudo apt install ./velmora_1.2.0_amd64.deb'],
    ['dpkg', 'v1.2.0', 'arm64', 'sudo apt install ./velmora_1.2.0_arm64.deb'],
    ['', '1.2.0', 'amd64', ''],
    ['dpkg', '', 'amd64', ''],
    ['dpkg', '1.2.0; rm -rf ~', 'amd64', ''],
    ['dpkg', '1.2.0', 'amd64 && x', ''],
  ])('%s %s %s', (by, latest, arch, want) => expect(packageManagerCommand(by, latest, arch)).toBe(want))
})

describe('release notes', () => {
  it('splits at blank lines, first line the title', () => {
    expect(splitNotes('v1.2.0\n修复若干问题\n更快\n\n\nv1.1.9\n\r\n  v1.1.8 \n说明')).toEqual([
      { title: 'v1.2.0', body: '修复若干问题\n更快' },
      { title: 'v1.1.9', body: '' },
      { title: 'v1.1.8', body: '说明' },
    ])
    expect(splitNotes('')).toEqual([])
  })
})
