import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'

const calls: Array<[string, unknown[]]> = []
let answers: Record<string, (...args: unknown[]) => unknown> = {}

vi.mock('@/services/bridge', () => ({
  call: vi.fn(async (name: string, ...args: unknown[]) => {
    calls.push([name, args])
    const a = answers[name]
    if (!a) throw new Error('unexpected call ' + name)
    return a(...args)
  }),
  on: vi.fn(),
  off: vi.fn(),
}))

import UnlockScreen from '../UnlockScreen.vue'
import { useAppStore } from '@/stores/app'

async function mountScreen(firstRun: boolean) {
  answers['VaultBind.IsFirstRun'] = () => firstRun
  const w = mount(UnlockScreen)
  await flushPromises()
  return w
}

beforeEach(() => {
  setActivePinia(createPinia())
  calls.length = 0
  answers = {}
})

describe('UnlockScreen', () => {
  it.each([
    ['1234567', '1234567', '主密码至少 8 位'],
    ['12345678', '12345679', '两次输入的密码不一致'],
  ])('first run refuses %s / %s before calling the backend', async (pw, again, message) => {
    const w = await mountScreen(true)
    expect(w.get('[data-testid=unlock-title]').text()).toBe('设置主密码')
    await w.get('[data-testid=unlock-password]').setValue(pw)
    await w.get('[data-testid=unlock-confirm]').setValue(again)
    await w.get('[data-testid=unlock-submit]').trigger('click')
    await w.get('form').trigger('submit')
    await flushPromises()
    expect(w.get('[data-testid=unlock-error]').text()).toBe(message)
    expect(calls.map((c) => c[0])).toEqual(['VaultBind.IsFirstRun'])
    expect(useAppStore().vaultLocked).toBe(true)
  })

  it('first run sets up the password and unlocks', async () => {
    answers['VaultBind.SetupMasterPassword'] = () => null
    const w = await mountScreen(true)
    await w.get('[data-testid=unlock-password]').setValue('主密码主密码主密码')
    await w.get('[data-testid=unlock-confirm]').setValue('主密码主密码主密码')
    await w.get('[data-testid=unlock-confirm]').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(calls[1]).toEqual(['VaultBind.SetupMasterPassword', ['主密码主密码主密码']])
    expect(useAppStore().vaultLocked).toBe(false)
  })

  it.each([
    ['a right password', () => true, null, false],
    ['a wrong password', () => false, '主密码错误', true],
    ['a failure', () => { throw new Error('尚未设置主密码') }, '尚未设置主密码', true],
  ])('unlock with %s', async (_n, unlock, message, stillLocked) => {
    answers['VaultBind.Unlock'] = unlock
    const w = await mountScreen(false)
    expect(w.get('[data-testid=unlock-title]').text()).toBe('解锁 Velmora')
    expect(w.find('[data-testid=unlock-confirm]').exists()).toBe(false)
    expect(w.get('[data-testid=unlock-submit]').attributes('disabled')).toBeDefined()
    await w.get('[data-testid=unlock-password]').setValue('secret-pw')
    expect(w.get('[data-testid=unlock-submit]').attributes('disabled')).toBeUndefined()
    await w.get('[data-testid=unlock-password]').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(calls[1]).toEqual(['VaultBind.Unlock', ['secret-pw']])
    expect(useAppStore().vaultLocked).toBe(stillLocked)
    const err = w.find('[data-testid=unlock-error]')
    expect(err.exists() ? err.text() : null).toBe(message)
  })
})
