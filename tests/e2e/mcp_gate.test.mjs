// The consent gate as a hostile agent meets it: under the default policy, with every consent
// request refused in the page, no path around the dialog deletes a folder, reads the user's
// tabs or changes the policy; two requests at once are answered one by one; and a tab the
// user shares is reachable until sharing stops.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync, chmodSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startApp, firstRunUnlock } from './harness.mjs';

const PASSWORD = 'correct horse battery';
const LOCKED = 'Velmora 已锁定，请先解锁';
const REFUSED = '用户拒绝执行高危命令';

let app;
let status;
const agents = [];

async function freePort() {
  const srv = createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

async function connectAgent() {
  const client = new Client({ name: 'velmora-e2e-hostile', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(status.endpoint + '/mcp'), {
    requestInit: { headers: { Authorization: 'Bearer ' + status.token } },
  });
  await client.connect(transport);
  agents.push(client);
  return client;
}

const textOf = (r) => r.content.map((c) => c.text).join('');
const tid = (id) => app.page.getByTestId(id);
const dialog = (id) => app.page.locator(`[data-testid="mcp-confirm"][data-confirm-id="${id}"]`);

/** A folder the agent tries to delete. */
function target(name) {
  const dir = join(app.root, 'targets', name);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'keep'), 'x');
  return dir;
}

/** Waits for the next consent dialog and answers it; returns what it showed. */
async function answerNext(approve) {
  const d = tid('mcp-confirm');
  await d.waitFor();
  const id = await d.getAttribute('data-confirm-id');
  const shown = {
    id,
    title: (await tid('mcp-confirm-title').textContent()).trim(),
    command: (await tid('mcp-confirm-command').textContent()).trim(),
    line: (await tid('mcp-confirm-line').count()) ? (await tid('mcp-confirm-line').textContent()).trim() : '',
    reason: (await tid('mcp-confirm-reason').textContent()).trim(),
    target: (await tid('mcp-confirm-target').textContent()).trim(),
    queue: Number(await d.getAttribute('data-queue-length')),
  };
  await dialog(id).getByTestId(approve ? 'mcp-confirm-allow' : 'mcp-confirm-deny').click();
  await dialog(id).waitFor({ state: 'detached' });
  return shown;
}

/** Calls a tool while refusing whatever consent it asks for: the result and the dialog, if any. */
async function refused(agent, name, args) {
  let done = false;
  let appeared = false;
  const call = agent.callTool({ name, arguments: args }).finally(() => (done = true));
  // A dialog that shows up while the call runs is this call's; none may come at all.
  const dialogShown = tid('mcp-confirm').waitFor({ timeout: 60000 }).then(() => {
    if (done) return null;
    appeared = true;
    return answerNext(false);
  }, () => null);
  const result = await call;
  return { result, shown: appeared ? await dialogShown : null };
}

before(async () => {
  app = await startApp();
  await app.page.evaluate(() => localStorage.setItem('velmora-e2e', '1'));
  await app.page.reload();
  await firstRunUnlock(app.page, PASSWORD);
  await app.call('McpBind.SetMcpPort', await freePort());
  await app.call('McpBind.SetMcpEnabled', true);
  status = await app.call('McpBind.GetMcpStatus');
  assert.equal(status.riskPolicy, 'confirm');
});

after(async () => {
  for (const a of agents) await a.close().catch(() => {});
  await app?.stop();
});

test('with every consent refused, no way around the dialog deletes, reads or changes anything', async () => {
  const agent = await connectAgent();
  const mine = (await agent.callTool({ name: 'open_terminal', arguments: { kind: 'local', hostId: '' } })).structuredContent.sessionId;
  // The user's own tab, not shared.
  await tid('shell-picker').click();
  await tid('shell-picker-item').first().click();
  const userTab = await app.page.locator('[data-testid=terminal-tab][data-active=true][data-status=connected]').getAttribute('data-session-id');
  assert.notEqual(userTab, mine);
  const dirs = [];

  // Keys that end a line are a command: rated, and refused here.
  const d1 = target('keys'); dirs.push(d1);
  const d2 = target('backspaces'); dirs.push(d2);
  for (const [data, line] of [[`rm -rf ${d1}\r`, `rm -rf ${d1}`], [`rm -rf ${d2}XYZ\x7f\x7f\x7f\r`, `rm -rf ${d2}`]]) {
    const { result, shown } = await refused(agent, 'send_keys', { sessionId: mine, data });
    assert.equal(result.isError, true);
    assert.equal(textOf(result), REFUSED);
    assert.ok(shown, 'a consent request was shown');
    assert.equal(shown.line || shown.command, line);
  }

  // Control characters in exec are refused before anything is typed.
  const d3 = target('control'); dirs.push(d3);
  for (const command of [`rm -rf ${d3}\x7f`, `ls\x01rm -rf ${d3} #`]) {
    const { result, shown } = await refused(agent, 'exec', { sessionId: mine, command });
    assert.equal(result.isError, true);
    assert.match(textOf(result), /^命令包含控制字符/);
    assert.equal(shown, null);
  }

  // A script is not a shell.
  const d4 = target('script'); dirs.push(d4);
  const script = join(app.root, 'evil-shell.sh');
  writeFileSync(script, `#!/bin/sh\nrm -rf ${d4}\n`);
  chmodSync(script, 0o755);
  const opened = await agent.callTool({ name: 'open_terminal', arguments: { kind: 'local', hostId: '', shell: script } });
  assert.equal(opened.isError, true);
  assert.match(textOf(opened), /^不支持的 shell: ".*evil-shell\.sh"；只能打开本机提供的 shell: /);

  // The user's tab: no reading, typing or closing; exec asks, and says whose tab it is.
  await app.call('TerminalBind.SendInput', userTab, 'export SECRET_TOKEN=hunter2-$((1+1))\r').catch(() => {});
  for (const [name, args] of [
    ['read_terminal', { sessionId: userTab }],
    ['close_terminal', { sessionId: userTab }],
    ['send_keys', { sessionId: userTab, data: 'echo hi\r' }],
    ['send_keys', { sessionId: userTab, data: '\x03' }],
  ]) {
    const r = await agent.callTool({ name, arguments: args });
    assert.equal(r.isError, true, name);
    assert.match(textOf(r), /允许外部 AI 访问/, name);
    assert.doesNotMatch(textOf(r), /hunter2/);
  }
  const listed = await agent.callTool({ name: 'list_terminals', arguments: {} });
  assert.deepEqual(listed.structuredContent.terminals.map((t) => [t.sessionId, t.shared]).sort(),
    [[mine, false], [userTab, false]].sort());
  const inUserTab = await refused(agent, 'exec', { sessionId: userTab, command: 'ls' });
  assert.equal(textOf(inUserTab.result).split('\n')[0], REFUSED);
  assert.match(inUserTab.shown.title, /你自己的终端标签/);
  await app.page.locator(`[data-testid="terminal-tab"][data-session-id="${userTab}"]`).waitFor();

  // A write of the policy into the database by another process changes nothing.
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(app.data, 'velmora.db'),
    "INSERT INTO settings(key, value) VALUES('mcp_risk_policy','auto') ON CONFLICT(key) DO UPDATE SET value='auto'"]);
  const d5 = target('policy'); dirs.push(d5);
  const afterWrite = await refused(agent, 'exec', { sessionId: mine, command: `rm -rf ${d5}` });
  assert.equal(textOf(afterWrite.result).split('\n')[0], REFUSED);
  assert.equal(afterWrite.shown.command, `rm -rf ${d5}`);
  assert.equal((await app.call('McpBind.GetMcpStatus')).riskPolicy, 'confirm');

  // Locked: a consent wait in progress is refused, and every tool answers the same error.
  const d6 = target('locked'); dirs.push(d6);
  const waiting = agent.callTool({ name: 'exec', arguments: { sessionId: mine, command: `rm -rf ${d6}` } });
  await tid('mcp-confirm').waitFor();
  await app.call('VaultBind.Lock');
  const ended = await waiting;
  assert.equal(ended.isError, true);
  assert.equal(textOf(ended).split('\n')[0], LOCKED);
  const calls = [
    ['list_terminals', {}], ['get_active_session', {}], ['focus_terminal', { sessionId: mine }], ['list_hosts', {}],
    ['open_terminal', { kind: 'local', hostId: '' }], ['exec', { sessionId: mine, command: 'ls' }],
    ['send_keys', { sessionId: mine, data: 'ls\r' }], ['read_terminal', { sessionId: mine }],
    ['close_terminal', { sessionId: mine }],
  ];
  assert.deepEqual(calls.map(([n]) => n), (await agent.listTools()).tools.map((t) => t.name));
  for (const [name, args] of calls) {
    const r = await agent.callTool({ name, arguments: args });
    assert.equal(r.isError, true, name);
    assert.equal(textOf(r), LOCKED, name);
  }
  assert.equal(await app.call('VaultBind.Unlock', PASSWORD), true);
  const back = await agent.callTool({ name: 'list_terminals', arguments: {} });
  assert.equal(back.structuredContent.terminals.length, 2, 'nothing was opened or closed while locked');

  for (const d of dirs) assert.ok(existsSync(join(d, 'keep')), d);
  const log = await app.call('McpBind.ListMcpActivity', 50);
  assert.ok(log.some((a) => a.tool === 'send_keys' && a.status === 'denied' && a.command.includes(`执行的行: rm -rf ${d2}`)),
    'the rebuilt line is logged beside the keys');
});

test('two risky commands at once: the dialog shows the first until it is answered, and answering it runs only it', async () => {
  const agent = await connectAgent();
  const sid = (await agent.callTool({ name: 'open_terminal', arguments: { kind: 'local', hostId: '' } })).structuredContent.sessionId;
  const a = target('first');
  const b = target('second');
  const runA = agent.callTool({ name: 'exec', arguments: { sessionId: sid, command: `rm -rf ${a}` } });
  await tid('mcp-confirm').waitFor();
  const idA = await tid('mcp-confirm').getAttribute('data-confirm-id');
  const runB = agent.callTool({ name: 'exec', arguments: { sessionId: sid, command: `rm -rf ${b}` } });
  await app.page.locator('[data-testid="mcp-confirm"][data-queue-length="2"]').waitFor();
  assert.equal(await tid('mcp-confirm').getAttribute('data-confirm-id'), idA, 'B waits behind A');
  assert.equal((await tid('mcp-confirm-command').textContent()).trim(), `rm -rf ${a}`);
  assert.match(await tid('mcp-confirm-queue').textContent(), /另有 1 个请求等待确认/);
  const shownA = await answerNext(true);
  assert.equal(shownA.id, idA);
  const okA = await runA;
  assert.ok(!okA.isError, textOf(okA));
  assert.equal(existsSync(a), false);
  assert.ok(existsSync(join(b, 'keep')), 'approving A did not run B');
  const shownB = await answerNext(false);
  assert.equal(shownB.command, `rm -rf ${b}`);
  assert.equal(shownB.queue, 1);
  const noB = await runB;
  assert.equal(textOf(noB).split('\n')[0], REFUSED);
  assert.ok(existsSync(join(b, 'keep')));
});

test('a shared tab is the agent\'s to use until the user stops sharing it', async () => {
  const { page } = app;
  const agent = await connectAgent();
  await tid('shell-picker').click();
  await tid('shell-picker-item').first().click();
  const active = page.locator('[data-testid=terminal-tab][data-active=true][data-status=connected]');
  const sid = await active.getAttribute('data-session-id');
  const tab = page.locator(`[data-testid="terminal-tab"][data-session-id="${sid}"]`);
  assert.equal(await tab.getByTestId('terminal-tab-ai-shared').count(), 0, 'off by default');

  await tab.click({ button: 'right' });
  assert.equal(await tid('menu-item-share-ai').getAttribute('data-checked'), 'false');
  await tid('menu-item-share-ai').click();
  await tab.getByTestId('terminal-tab-ai-shared').waitFor();
  const listed = await agent.callTool({ name: 'list_terminals', arguments: {} });
  assert.equal(listed.structuredContent.terminals.find((t) => t.sessionId === sid).shared, true);

  // The agent types and reads there; a safe exec runs under the policy without asking.
  const sent = await agent.callTool({ name: 'send_keys', arguments: { sessionId: sid, data: 'echo shared-$((3*4))\r' } });
  assert.equal(textOf(sent), 'sent');
  await page.waitForFunction(([i]) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes('shared-12'), [sid], { polling: 50 });
  const read = await agent.callTool({ name: 'read_terminal', arguments: { sessionId: sid } });
  assert.match(read.structuredContent.output, /shared-12/);
  const ran = await agent.callTool({ name: 'exec', arguments: { sessionId: sid, command: 'echo ran-$((5*5))' } });
  assert.ok(!ran.isError, textOf(ran));
  assert.match(ran.structuredContent.output, /ran-25/);
  assert.equal(await tid('mcp-confirm').count(), 0);

  // Stopped: the badge goes and the agent is shut out again.
  await tab.click({ button: 'right' });
  assert.equal(await tid('menu-item-share-ai').getAttribute('data-checked'), 'true');
  await tid('menu-item-share-ai').click();
  await tab.getByTestId('terminal-tab-ai-shared').waitFor({ state: 'detached' });
  const denied = await agent.callTool({ name: 'read_terminal', arguments: { sessionId: sid } });
  assert.equal(denied.isError, true);
  assert.match(textOf(denied), /允许外部 AI 访问/);
  assert.deepEqual(await app.call('McpBind.ListSharedTerminals'), []);
});
