// Names of the assistant's call log entries.

const KIND_LABELS: Record<string, string> = {
  nl2cmd: '转命令',
  diagnose: '诊断',
  agent_exec: '对话执行',
}

/** The label of a call kind; unknown kinds show as they are. */
export function callKindLabel(kind: string): string {
  return KIND_LABELS[kind] ?? kind
}
