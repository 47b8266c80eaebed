import { describe, expect, it } from 'vitest'
import { deleteHostMessage } from '../deleteHost'

describe('deleteHostMessage: the hosts that use it as a jump host are named', () => {
  it.each([
    { dependents: [], want: '确认删除主机「bastion」？此操作不可撤销。' },
    {
      dependents: ['web', 'db'],
      want: '主机「bastion」是 「web」、「db」 的跳板机，删除后这些主机将无法连接。确认删除？此操作不可撤销。',
    },
    {
      dependents: Array.from({ length: 10 }, (_, i) => `h${i}`),
      want:
        '主机「bastion」是 「h0」、「h1」、「h2」、「h3」、「h4」、「h5」、「h6」、「h7」 等 10 台主机 的跳板机，删除后这些主机将无法连接。确认删除？此操作不可撤销。',
    },
  ])('$dependents.length dependents', ({ dependents, want }) => {
    expect(deleteHostMessage('bastion', dependents)).toBe(want)
  })
})

describe('deleteHostMessage: the port forwards that go with the host are named', () => {
  it.each([
    { deps: [], fwd: ['db'], want: '确认删除主机「bastion」？它的端口转发 「db」 会一并停止并删除。此操作不可撤销。' },
    {
      deps: ['web'],
      fwd: Array.from({ length: 9 }, (_, i) => `f${i}`),
      want:
        '主机「bastion」是 「web」 的跳板机，删除后这些主机将无法连接。它的端口转发 「f0」、「f1」、「f2」、「f3」、「f4」、「f5」、「f6」、「f7」 等 9 条 会一并停止并删除。确认删除？此操作不可撤销。',
    },
  ])('$fwd.length forwards', ({ deps, fwd, want }) => {
    expect(deleteHostMessage('bastion', deps, fwd)).toBe(want)
  })
})
