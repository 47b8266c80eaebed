import { describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import { BridgeError } from '@/services/bridge'
import { createCallScope, isCanceled, useCallScope, type CallScope } from '../calls'

describe('call scopes', () => {
  it('a child ends alone or with its scope, and a child of an ended scope starts ended', () => {
    const scope = createCallScope()
    const a = scope.child()
    const b = scope.child()
    a.abort()
    expect([a.signal.aborted, b.signal.aborted, scope.signal.aborted]).toEqual([true, false, false])
    scope.cancelAll()
    expect([b.signal.aborted, scope.signal.aborted, scope.child().signal.aborted]).toEqual([true, true, true])
  })

  it('ends when the component that took it unmounts', () => {
    let scope!: CallScope
    const Comp = defineComponent({
      setup() {
        scope = useCallScope()
        return () => h('div')
      },
    })
    const w = mount(Comp)
    const op = scope.child()
    expect(scope.signal.aborted).toBe(false)
    w.unmount()
    expect(scope.signal.aborted).toBe(true)
    expect(op.signal.aborted).toBe(true)
  })

  it.each([
    [new BridgeError('context canceled', 'canceled'), true],
    [new BridgeError('AI 调用失败: context canceled', 'canceled'), true],
    [new BridgeError('context canceled'), false],
    [new BridgeError('保险箱已锁定', 'vault_locked'), false],
    [new Error('x'), false],
    [null, false],
  ])('isCanceled(%s) is %s', (err, expected) => {
    expect(isCanceled(err)).toBe(expected)
  })
})
