// The question asked before a host is deleted.

/** Names at most this many dependent hosts; the rest are counted. */
const MAX_NAMED = 8

/** forwards: the host's port-forward rules (as shown), which go with it. */
export function deleteHostMessage(name: string, dependents: string[], forwards: string[] = []): string {
  let fwd = ''
  if (forwards.length > 0) {
    const named = forwards.slice(0, MAX_NAMED).map((n) => `「${n}」`).join('、')
    const rest = forwards.length > MAX_NAMED ? ` 等 ${forwards.length} 条` : ''
    fwd = `它的端口转发 ${named}${rest} 会一并停止并删除。`
  }
  if (dependents.length === 0) return `确认删除主机「${name}」？${fwd}此操作不可撤销。`
  const named = dependents.slice(0, MAX_NAMED).map((n) => `「${n}」`).join('、')
  const rest = dependents.length > MAX_NAMED ? ` 等 ${dependents.length} 台主机` : ''
  return `主机「${name}」是 ${named}${rest} 的跳板机，删除后这些主机将无法连接。${fwd}确认删除？此操作不可撤销。`
}
