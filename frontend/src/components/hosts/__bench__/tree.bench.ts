// The host tree at 10,000 hosts in 200 groups (two levels): building it, and a search in it
// (filter, rebuild, prune) for a text that matches a few hosts and for one that matches many.
// Run: npx vitest bench --run src/components/hosts/__bench__/tree.bench.ts
import { bench, describe } from 'vitest'
import type { Group, Host } from '@/stores/hosts'
import { buildTree, filterHosts, pruneEmptyGroups } from '../tree'

const groups: Group[] = []
for (let g = 0; g < 200; g++) {
  groups.push({ id: `g${g}`, name: `group ${g}`, parentId: g < 20 ? '' : `g${g % 20}`, sortOrder: g })
}
const hosts: Host[] = []
for (let i = 0; i < 10000; i++) {
  hosts.push({
    id: `h${i}`, name: `web-${i}.prod`, type: 'ssh', address: `10.${i >> 16}.${(i >> 8) & 255}.${i & 255}`,
    port: 22, username: i % 3 ? 'ops' : 'root', authType: 'agent', groupId: `g${i % 200}`, jumpHost: '',
    remark: i % 50 ? '' : 'database primary', tags: '[]', aiPolicy: 'allow_cloud', sortOrder: i,
    lastConnectedAt: null,
  })
}

function search(q: string) {
  return pruneEmptyGroups(buildTree(groups, filterHosts(hosts, q)))
}

describe('host tree, 10,000 hosts', () => {
  bench('build the whole tree', () => {
    buildTree(groups, hosts)
  })
  bench('search "web-9999" (one host)', () => {
    search('web-9999')
  })
  bench('search "database" (200 hosts)', () => {
    search('database')
  })
  bench('search "10.0." (every host)', () => {
    search('10.0.')
  })
})
