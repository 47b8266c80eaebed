// What the rows of the host tree share with the tree that renders them.

import type { InjectionKey, Ref } from 'vue'
import type { HostNode, TreeNode } from './tree'

export interface DropIndicator {
  kind: 'host' | 'group'
  id: string
  mode: 'before' | 'after' | 'inside'
}

export interface TreeContext {
  /** The row the dragged item would land on, and how. */
  indicator: Ref<DropIndicator | null>
  /** Kind and id of the row being dragged, e.g. "host:abc". */
  dragKey: Ref<string | null>
  press(ev: PointerEvent, node: TreeNode): void
  toggle(groupId: string): void
  connect(node: HostNode): void
  openMenu(ev: MouseEvent, node: TreeNode): void
}

export const TREE_CONTEXT: InjectionKey<TreeContext> = Symbol('hostTree')
