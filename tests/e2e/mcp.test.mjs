// An outside agent drives the app through the official MCP TypeScript client: the protocol
// and its refusals (raw HTTP), the nine tools against local and SSH terminals, consent given
// and refused in the page, the terminal lock and "强制接管", and an agent that leaves
// mid-command.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startApp, firstRunUnlock, startSshd, stopSshd, fixtureHost } from './harness.mjs';

const TOOLS = ['list_terminals', 'get_active_session', 'focus_terminal', 'list_hosts', 'open_terminal',
  'exec', 'send_keys', 'read_terminal', 'close_terminal'];

let app;
let sshd = null;
let sshdDir = '';
let status; // McpStatus
const agents = [];

async function freePort() {
  const srv = createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

async function connectAgent(token = status.token) {
  const client = new Client({ name: 'velmora-e2e-agent', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(status.endpoint + '/mcp'), {
    requestInit: { headers: { Authorization: 'Bearer ' + token } },
  });
  await client.connect(transport);
  agents.push(client);
  return client;
}

const textOf = (r) => r.content.map((c) => c.text).join('');
const tid = (id) => app.page.getByTestId(id);
const tab = (id) => app.page.locator(`[data-testid="terminal-tab"][data-session-id="${id}"]`);
const screen = (id) => app.page.evaluate((i) => window.__velmoraTerminals?.[i]?.readBuffer() ?? '', id);
async function waitForScreen(id, needle, timeout = 20000) {
  await app.page.waitForFunction(([i, t]) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes(t),
    [id, needle], { timeout, polling: 50 });
}

before(async () => {
  app = await startApp();
  await app.page.evaluate(() => localStorage.setItem('velmora-e2e', '1'));
  await app.page.reload();
  await firstRunUnlock(app.page);
  await app.call('McpBind.SetMcpPort', await freePort());
  await app.call('McpBind.SetMcpEnabled', true);
  status = await app.call('McpBind.GetMcpStatus');
  sshdDir = mkdtempSync(join(tmpdir(), 'velmora-e2e-sshd-'));
  sshd = startSshd(sshdDir, 'SSH part');
});

after(async () => {
  for (const a of agents) await a.close().catch(() => {});
  await app?.stop();
  if (sshdDir) {
    stopSshd(sshdDir);
  }
});

/** One raw HTTP exchange with the endpoint (node:http lets a test send any Host header). */
function raw({ method = 'POST', path = '/', headers = {}, body = '' }) {
  const url = new URL(status.endpoint);
  return new Promise((resolve, reject) => {
    const sized = body ? { ...headers, 'Content-Length': Buffer.byteLength(body) } : headers;
    const req = request({ host: '127.0.0.1', port: url.port, method, path, headers: sized }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (data += c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    // A refused large body closes the connection while it is still being sent.
    req.on('error', (e) => (e.code === 'EPIPE' || e.code === 'ECONNRESET' ? null : reject(e)));
    if (body) req.write(body, () => {});
    req.end();
  });
}

test('the endpoint speaks Streamable HTTP and refuses what it must', async () => {
  assert.equal(status.running, true);
  assert.equal(status.host, '127.0.0.1');
  assert.match(status.token, /^[0-9a-f]{48}$/);
  const port = new URL(status.endpoint).port;
  const auth = { Authorization: 'Bearer ' + status.token };
  const std = { ...auth, Host: `127.0.0.1:${port}`, Accept: 'application/json, text/event-stream', 'Content-Type': 'application/json' };
  const init = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '0' } } });
  const opened = await raw({ headers: std, body: init });
  assert.equal(opened.status, 200);
  assert.equal(JSON.parse(opened.body).result.protocolVersion, '2025-06-18', 'an older version the client asked for');
  const sid = opened.headers['mcp-session-id'];
  assert.ok(sid);
  const notification = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' });
  const listReq = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
  const deep = '['.repeat(100) + ']'.repeat(100);

  const cases = [
    { name: 'no token', headers: { ...std, Authorization: undefined }, body: init, status: 401, challenge: true },
    { name: 'wrong token', headers: { ...std, Authorization: 'Bearer ' + 'f'.repeat(48) }, body: init, status: 401, challenge: true },
    { name: 'scheme word in lower case', headers: { ...std, Authorization: 'bearer ' + status.token }, body: init, status: 401 },
    { name: 'foreign Origin', headers: { ...std, Origin: 'http://evil.example' }, body: init, status: 403 },
    { name: 'loopback Origin of another port', headers: { ...std, Origin: 'http://localhost:5173' }, body: init, status: 200 },
    { name: 'wrong Host', headers: { ...std, Host: `rebind.example:${port}` }, body: init, status: 403 },
    { name: 'Accept without event streams', headers: { ...std, Accept: 'application/json' }, body: init, status: 406 },
    { name: 'non-JSON body', headers: { ...std, 'Content-Type': 'text/plain' }, body: 'hello', status: 415, rpc: -32700 },
    { name: 'broken JSON', headers: std, body: '{"jsonrpc":', status: 400, rpc: -32700 },
    { name: 'deep-nested JSON', headers: { ...std, 'mcp-session-id': sid }, body: deep, status: 400, rpc: -32700 },
    { name: 'unknown session id', headers: { ...std, 'mcp-session-id': 'nope' }, body: listReq, status: 404 },
    { name: 'no session id', headers: std, body: listReq, status: 400 },
    { name: 'unsupported protocol version header', headers: { ...std, 'mcp-session-id': sid, 'mcp-protocol-version': '1999-01-01' }, body: listReq, status: 400 },
    { name: 'notification', headers: { ...std, 'mcp-session-id': sid }, body: notification, status: 202, empty: true },
    { name: 'unknown method', headers: { ...std, 'mcp-session-id': sid }, body: JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'resources/list' }), status: 200, rpc: -32601 },
    { name: 'unknown tool', headers: { ...std, 'mcp-session-id': sid }, body: JSON.stringify({ jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: 'rm_everything', arguments: {} } }), status: 200, rpc: -32602 },
    { name: 'server stream (GET)', method: 'GET', headers: { ...std, 'mcp-session-id': sid }, status: 405 },
    { name: 'OAuth discovery without a token', method: 'GET', path: '/.well-known/oauth-protected-resource', headers: { Host: std.Host }, status: 404 },
    { name: '10 MB body', headers: { ...std, 'mcp-session-id': sid }, body: 'x'.repeat(10 * 1024 * 1024), status: 413 },
  ];
  for (const c of cases) {
    const headers = Object.fromEntries(Object.entries(c.headers).filter(([, v]) => v !== undefined));
    const res = await raw({ method: c.method, path: c.path, headers, body: c.body });
    assert.equal(res.status, c.status, `${c.name}: ${res.body.slice(0, 200)}`);
    if (c.challenge) {
      assert.equal(res.headers['www-authenticate'], 'Bearer', c.name);
      assert.equal(res.body, 'unauthorized\n', c.name);
    }
    if (c.rpc) assert.equal(JSON.parse(res.body).error.code, c.rpc, c.name);
    if (c.empty) assert.equal(res.body, '', c.name);
  }
  // DELETE ends the session; the id is unknown afterwards.
  assert.equal((await raw({ method: 'DELETE', headers: { ...std, 'mcp-session-id': sid } })).status, 200);
  assert.equal((await raw({ headers: { ...std, 'mcp-session-id': sid }, body: listReq })).status, 404);
});

test('an agent lists the nine tools and drives local and SSH terminals', async () => {
  const agent = await connectAgent();
  assert.equal(agent.getServerVersion().name, 'velmora');
  assert.match(agent.getInstructions(), /^Drive Velmora's terminal sessions\./);
  const { tools } = await agent.listTools();
  assert.deepEqual(tools.map((t) => t.name), TOOLS);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, 'object', t.name);
    assert.equal(t.inputSchema.additionalProperties, false, t.name);
    if (t.outputSchema) assert.equal(t.outputSchema.additionalProperties, false, t.name);
  }
  assert.match(tools.find((t) => t.name === 'exec').description, /High\/critical-risk commands pause/);

  const empty = await agent.callTool({ name: 'list_terminals', arguments: {} });
  assert.deepEqual(empty.structuredContent, { activeSessionId: '', terminals: [] });
  assert.match(textOf(empty), /\n0 open terminal\(s\), active=""$/);
  const none = await agent.callTool({ name: 'get_active_session', arguments: {} });
  assert.match(textOf(none), /no active session$/);

  // A local shell opened by the agent appears as a tab in the page without taking the focus.
  const opened = await agent.callTool({ name: 'open_terminal', arguments: { kind: ' Local ', hostId: '' } });
  assert.ok(!opened.isError, textOf(opened));
  const local = opened.structuredContent.sessionId;
  assert.equal(opened.structuredContent.host, 'Local');
  await tab(local).waitFor();

  const sent = await agent.callTool({ name: 'send_keys', arguments: { sessionId: local, data: 'echo keys-$((6*7))\r' } });
  assert.equal(textOf(sent), 'sent');
  await waitForScreen(local, 'keys-42');
  const read = await agent.callTool({ name: 'read_terminal', arguments: { sessionId: local } });
  assert.match(read.structuredContent.output, /keys-42/);

  const focus = await agent.callTool({ name: 'focus_terminal', arguments: { sessionId: local, hostId: 'any-guard' } });
  assert.equal(focus.structuredContent.focused, true);
  await app.page.locator(`[data-testid="terminal-tab"][data-session-id="${local}"][data-active="true"]`).waitFor();
  const active = await agent.callTool({ name: 'get_active_session', arguments: {} });
  assert.equal(active.structuredContent.sessionId, local);

  if (sshd) {
    const hostId = await app.call('HostBind.AddHost', fixtureHost(sshd, 'mcp-fixture', { tags: ['lab'] }));
    const hosts = await agent.callTool({ name: 'list_hosts', arguments: {} });
    const h = hosts.structuredContent.hosts.find((x) => x.hostId === hostId);
    assert.deepEqual(h.tags, ['lab']);
    assert.equal(Object.keys(h).includes('password'), false);
    const ssh = await agent.callTool({ name: 'open_terminal', arguments: { kind: 'ssh', hostId } });
    assert.ok(!ssh.isError, textOf(ssh));
    const remote = ssh.structuredContent.sessionId;
    await tab(remote).waitFor();
    const guard = await agent.callTool({ name: 'focus_terminal', arguments: { sessionId: remote, hostId: 'other' } });
    assert.equal(guard.isError, true);
    assert.equal(textOf(guard), `session ${remote} belongs to hostId=${hostId}, not other`);
    const listed = await agent.callTool({ name: 'list_terminals', arguments: {} });
    assert.equal(listed.structuredContent.terminals.length, 2);
    assert.equal(listed.structuredContent.terminals.find((t) => t.sessionId === local).hostId, '');
    const closed = await agent.callTool({ name: 'close_terminal', arguments: { sessionId: remote } });
    assert.equal(textOf(closed), 'closed');
    await tab(remote).waitFor({ state: 'detached' });
  }

  // Bad input gets the specified texts or a clear error result; the server keeps serving.
  const bad = [
    [{ name: 'open_terminal', arguments: { kind: 'docker', hostId: '' } }, 'kind 必须是 local 或 ssh'],
    [{ name: 'open_terminal', arguments: { kind: 'ssh', hostId: '' } }, 'kind=ssh 需要 hostId'],
    [{ name: 'exec', arguments: { sessionId: local, command: '   ' } }, 'command 不能为空'],
    [{ name: 'exec', arguments: { sessionId: local } }, /missing required property "command"/],
    [{ name: 'exec', arguments: { sessionId: local, command: 'ls', extra: 1 } }, /unexpected property "extra"/],
    [{ name: 'read_terminal', arguments: { sessionId: 42 } }, /"sessionId" must be a string/],
    [{ name: 'read_terminal', arguments: { sessionId: 'sftp-not-a-terminal' } }, '会话不存在: sftp-not-a-terminal'],
    [{ name: 'focus_terminal', arguments: { sessionId: '' } }, 'sessionId is required'],
    [{ name: 'exec', arguments: { sessionId: 'gone', command: 'ls' } }, /^会话不存在或已断开: gone\n$/],
  ];
  for (const [req, want] of bad) {
    const r = await agent.callTool(req);
    assert.equal(r.isError, true, JSON.stringify(req));
    if (want instanceof RegExp) assert.match(textOf(r), want); else assert.equal(textOf(r), want);
  }
  const huge = await agent.callTool({ name: 'read_terminal', arguments: { sessionId: local, maxBytes: 1e15 } });
  assert.match(huge.structuredContent.output, /keys-42/);
  const mega = await agent.callTool({ name: 'send_keys', arguments: { sessionId: local, data: '#'.repeat(1024 * 1024) } });
  assert.equal(textOf(mega), 'sent');
  await agent.callTool({ name: 'send_keys', arguments: { sessionId: local, data: '\x03' } });
  const still = await agent.callTool({ name: 'list_terminals', arguments: {} });
  assert.ok(still.structuredContent.terminals.some((t) => t.sessionId === local));
});

test('commands run in the visible terminal, risky ones wait for the page, the lock is the user\'s to break', async () => {
  const { page } = app;
  const agent = await connectAgent();
  const opened = await agent.callTool({ name: 'open_terminal', arguments: { kind: 'local', hostId: '' } });
  const sid = opened.structuredContent.sessionId;
  await tab(sid).click();

  // A safe command runs at once and its output comes back; the user sees it too.
  const safe = await agent.callTool({ name: 'exec', arguments: { sessionId: sid, command: 'echo agent-$((40+2))' } });
  assert.ok(!safe.isError, textOf(safe));
  assert.equal(safe.structuredContent.risk, 'safe');
  assert.equal(safe.structuredContent.userInputNeeded, false);
  assert.match(safe.structuredContent.output, /agent-42/);
  await waitForScreen(sid, 'agent-42');

  // A high-risk command waits for the dialog; progress tells the agent why it waits.
  const target = join(app.root, 'doomed');
  const progress = [];
  const approved = agent.callTool(
    { name: 'exec', arguments: { sessionId: sid, command: `rm -rf ${target}` } },
    undefined,
    { onprogress: (p) => progress.push(p.message) },
  );
  await tid('mcp-confirm').waitFor();
  assert.match(await tid('mcp-confirm-title').textContent(), /外部 AI 请求执行高危命令/);
  assert.equal((await tid('mcp-confirm-command').textContent()).trim(), `rm -rf ${target}`);
  assert.equal((await tid('mcp-confirm-reason').textContent()).trim(), '风险原因：递归删除文件');
  await tid('mcp-confirm-allow').click();
  const ok = await approved;
  assert.ok(!ok.isError, textOf(ok));
  assert.equal(ok.structuredContent.risk, 'high');
  // Phases as they change (a periodic reminder may repeat the current one).
  assert.equal(progress[0], "waiting for the user's approval in Velmora");
  assert.equal(progress[progress.length - 1], 'running');
  assert.ok(progress.every((m) => m === progress[0] || m === 'running'), progress.join(' | '));
  await tid('mcp-confirm').waitFor({ state: 'detached' });

  const refused = agent.callTool({ name: 'exec', arguments: { sessionId: sid, command: `rm -rf ${target}-2` } });
  await tid('mcp-confirm').waitFor();
  await tid('mcp-confirm-deny').click();
  const no = await refused;
  assert.equal(no.isError, true);
  assert.equal(textOf(no), '用户拒绝执行高危命令\n');

  // While an agent's command runs, typing is refused and said so; 强制接管 takes it back. The
  // command keeps printing: a visible run ends once its output has gone quiet for a moment, and
  // on a loaded machine that moment can pass before the click.
  const ticking = 'while sleep 0.2; do echo tick; done';
  const view = page.getByTestId('terminal-view').and(page.locator(`[data-session-id="${sid}"]`));
  const long = agent.callTool({ name: 'exec', arguments: { sessionId: sid, command: ticking, timeoutSec: 120 } });
  await tid('terminal-lock-banner').waitFor();
  await view.click();
  await page.keyboard.type('echo typed-$((1+1))');
  await page.locator('[data-testid="terminal-lock-banner"][data-blocked="true"]').waitFor();
  assert.equal((await tid('terminal-lock-banner').textContent()).includes('输入已被拦截 —— AI 正在操作此终端'), true);
  await tid('terminal-force-unlock').click();
  const taken = await long;
  assert.equal(taken.isError, true, textOf(taken));
  await tid('terminal-lock-banner').waitFor({ state: 'detached' });
  await view.click();
  await page.keyboard.press('Control+C');
  await page.keyboard.type('echo mine-$((2+3))\n');
  await waitForScreen(sid, 'mine-5');
  assert.equal((await screen(sid)).includes('typed-2'), false, 'the refused typing never reached the shell');

  // An agent that goes away mid-command leaves no lock behind.
  const leaver = await connectAgent();
  const gone = leaver.callTool({ name: 'exec', arguments: { sessionId: sid, command: ticking, timeoutSec: 120 } });
  gone.catch(() => {});
  await tid('terminal-lock-banner').waitFor();
  await leaver.close();
  await tid('terminal-lock-banner').waitFor({ state: 'detached' });
  await agent.callTool({ name: 'send_keys', arguments: { sessionId: sid, data: '\x03' } });

  // The activity page shows what happened, newest first.
  await tid('bottom-tab-ai-ops').click();
  const rows = page.getByTestId('ai-ops-row');
  await page.locator('[data-testid="ai-ops-row"][data-tool="exec"][data-status="denied"]').waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="ai-ops-row"][data-tool="exec"]')]
    .filter((r) => r.getAttribute('data-status') === 'error').length === 2, null, { polling: 50, timeout: 20000 });
  const statuses = await rows.evaluateAll((els) => els.map((e) => `${e.dataset.tool}:${e.dataset.status}`));
  assert.deepEqual(statuses.slice(0, 7), [
    'send_keys:ok', 'exec:error', 'exec:error', 'exec:denied', 'exec:ok', 'exec:ok', 'open_terminal:ok',
  ]);
  const stored = await app.call('McpBind.ListMcpActivity', 0);
  assert.equal(stored[0].tool, 'send_keys');
  assert.equal(stored[0].command, '\x03');
  await tid('ai-ops-clear').click();
  await tid('ai-ops-empty').waitFor();
  assert.deepEqual(await app.call('McpBind.ListMcpActivity', 10), []);
});

test('the settings page shows the endpoint; a new token locks out the old one at once', async () => {
  const { page } = app;
  await assert.rejects(app.call('McpBind.SetMcpPort', 70000), { message: '端口超出范围: 70000' });
  await assert.rejects(app.call('McpBind.SetMcpRiskPolicy', 'never'), { message: '未知的风险策略: "never"' });
  await tid('settings-button').click();
  await tid('settings-nav-mcp').click();
  await page.locator('[data-testid="mcp-run-state"]', { hasText: '运行中' }).waitFor();
  assert.equal((await tid('mcp-endpoint').textContent()).trim(), status.endpoint);
  const masked = (await tid('mcp-token').textContent()).trim();
  assert.equal(masked, status.token.slice(0, 6) + '•'.repeat(12) + status.token.slice(-4));
  assert.match(await tid('mcp-config-native').textContent(), new RegExp(`"Authorization": "Bearer ${status.token}"`));

  const old = status.token;
  await tid('mcp-token-regenerate').click();
  await page.waitForFunction((t) => !document.querySelector('[data-testid="mcp-config-native"]')?.textContent.includes(t), old);
  const fresh = await app.call('McpBind.GetMcpStatus');
  assert.notEqual(fresh.token, old);
  await assert.rejects(connectAgent(old), /unauthorized/);
  const agent = await connectAgent(fresh.token);
  assert.equal((await agent.listTools()).tools.length, 9);

  await tid('mcp-policy-auto').click();
  await tid('mcp-auto-warning').waitFor();
  assert.equal((await app.call('McpBind.GetMcpStatus')).riskPolicy, 'auto');
  await tid('mcp-enabled').click();
  await page.locator('[data-testid="mcp-run-state"]', { hasText: '已关闭' }).waitFor();
  await assert.rejects(connectAgent(fresh.token));
});
