// Saved hosts as a user meets them in the side bar: groups and hosts made through the forms, the
// checks of the host form, host counts, reordering by dragging, deleting; then SSH against a
// private sshd: the connection test, connecting by double-click, recent hosts, a secret kept
// when editing, an unreachable host, a changed host key shown with its fingerprints and trusted
// (opening the tab, or reconnecting the tab whose key changed), and a tab closed while its
// connection is still being made.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer, connect } from 'node:net';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, firstRunUnlock } from './harness.mjs';

const FIXTURE = new URL('../fixtures/sshd/', import.meta.url).pathname;

let app;
let sshd = null; // the fixture's variables, or null when no sshd could start
let sshdDir = '';

before(async () => {
  app = await startApp();
  // Exposes window.__velmoraTerminals[id].readBuffer() (the visible terminal text).
  await app.page.evaluate(() => localStorage.setItem('velmora-e2e', '1'));
  await app.page.reload();
  sshdDir = mkdtempSync(join(tmpdir(), 'velmora-e2e-sshd-'));
  try {
    const out = execFileSync(join(FIXTURE, 'start.sh'), [sshdDir], {
      env: { ...process.env, VELMORA_SSHD_ONLY: 'main' },
      encoding: 'utf8',
    });
    sshd = Object.fromEntries(out.trim().split('\n').map((l) => l.split(/=(.*)/s).slice(0, 2)));
  } catch (err) {
    if (process.env.VELMORA_REQUIRE_SSHD === '1') throw err;
    sshd = null;
    console.warn('sshd fixture unavailable, SSH journey skipped:', String(err).slice(0, 300));
  }
});

after(async () => {
  await app?.stop();
  if (sshdDir) {
    try { execFileSync(join(FIXTURE, 'stop.sh'), [sshdDir]); } catch { /* already gone */ }
  }
});

const tid = (id) => app.page.getByTestId(id);

async function until(check, ms = 5000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** The host-key warning's host, key type and fingerprints as shown. */
async function shownKey() {
  const out = {};
  for (const k of ['host', 'type', 'stored', 'source', 'offered']) out[k] = (await tid(`host-key-${k}`).textContent()).trim();
  return out;
}

/** A SHA256 fingerprint without base64 padding. */
const bare = (fp) => fp.replace(/=+$/, '');

/** The fingerprint of the fixture server's current host key, as ssh-keygen prints it. */
function serverFingerprint() {
  const out = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', join(sshdDir, 'host_main.pub')], { encoding: 'utf8' });
  return bare(out.split(/\s+/)[1]);
}

// The form closes as soon as it hands the host to the store; the save lands a moment later.
async function hostByName(name, waitMs = 10000) {
  const deadline = Date.now() + waitMs;
  for (;;) {
    const host = (await app.call('HostBind.ListHosts')).find((h) => h.name === name);
    if (host || Date.now() > deadline) return host;
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function groupByName(name) {
  return (await app.call('HostBind.ListGroups')).find((g) => g.name === name);
}

/** Presses on `from`, moves (in steps) to a point of `to` (a fraction of its height) and releases. */
async function drag(fromId, toId, fraction = 0.5) {
  const { page } = app;
  const a = await tid(fromId).boundingBox();
  await page.mouse.move(a.x + 40, a.y + a.height / 2);
  await page.mouse.down();
  let label = '';
  if (toId) {
    const b = await tid(toId).boundingBox();
    await page.mouse.move(b.x + 40, b.y + b.height * fraction, { steps: 6 });
  } else {
    const t = await tid('host-tree').boundingBox();
    await page.mouse.move(t.x + 40, t.y + t.height - 10, { steps: 6 });
  }
  label = (await tid('drag-label').textContent()).trim();
  await page.mouse.up();
  return label;
}

async function newGroup(name, parentMenuOf = null) {
  if (parentMenuOf) {
    await tid(parentMenuOf).click({ button: 'right' });
    await tid('menu-item-new-group-in').click();
  } else {
    const t = await tid('host-tree').boundingBox();
    await tid('host-tree').click({ button: 'right', position: { x: 20, y: t.height - 10 } });
    await tid('menu-item-new-group').click();
  }
  await tid('gf-name').fill(name);
  await tid('group-form-save').click();
  await tid('group-form').waitFor({ state: 'detached' });
}

async function fillHost({ name, address, port, username, password, privateKey }) {
  await tid('hf-name').fill(name);
  await tid('hf-address').fill(address);
  await tid('hf-port').fill(String(port));
  await tid('hf-username').fill(username);
  if (privateKey !== undefined) {
    await tid('hf-auth-key').click();
    await tid('hf-private-key').fill(privateKey);
  } else {
    await tid('hf-password').fill(password);
  }
}

test('groups and hosts through the forms, counts, dragging and deleting', async () => {
  const { page } = app;
  await firstRunUnlock(page);
  await tid('host-tree-empty').waitFor();

  await newGroup('生产');
  const prod = await groupByName('生产');
  await tid(`group-node-${prod.id}`).waitFor();
  await newGroup('数据库', `group-node-${prod.id}`);
  const dbg = await groupByName('数据库');
  assert.equal(dbg.parentId, prod.id);

  // The header button opens the host form; the checks hold it back.
  await tid('new-connection').click();
  assert.equal((await tid('host-form-title').textContent()).trim(), '添加主机');
  await tid('hf-port').fill('70000');
  await tid('host-form-save').click();
  assert.deepEqual(
    (await page.locator('[data-testid^="hf-error-"]').allTextContents()).map((s) => s.trim()),
    ['请输入主机名称', '请输入主机地址', '端口范围 1-65535', '请输入用户名', '请输入密码'],
  );
  await fillHost({ name: 'web-1', address: '10.255.255.1', port: 22, username: 'root', password: 'pw' });
  await tid('host-form-save').click();
  await tid('host-form').waitFor({ state: 'detached' });
  const web = await hostByName('web-1');
  assert.equal(web.groupId, '');

  // A host dropped on the upper quarter of a group row still goes inside it.
  assert.equal(await drag(`host-node-${web.id}`, `group-node-${prod.id}`, 0.1), '移入「生产」');
  await page.waitForFunction(
    (id) => document.querySelector(`[data-testid="group-count-${id}"]`)?.textContent.trim() === '1', prod.id);
  assert.equal((await hostByName('web-1')).groupId, prod.id);

  // A press that moves less than 4 px is a click: it opens the group, it moves nothing.
  const box = await tid(`group-node-${prod.id}`).boundingBox();
  await page.mouse.move(box.x + 40, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 42, box.y + box.height / 2 + 2);
  assert.equal(await tid('drag-label').count(), 0);
  await page.mouse.up();
  await tid(`group-node-${dbg.id}`).waitFor();
  await tid(`group-node-${dbg.id}`).click();
  // The nested host counts for the outer group as well.
  assert.equal(await drag(`host-node-${web.id}`, `group-node-${dbg.id}`, 0.5), '移入「数据库」');
  await page.waitForFunction(
    (id) => document.querySelector(`[data-testid="group-count-${id}"]`)?.textContent.trim() === '1', dbg.id);
  assert.equal((await tid(`group-count-${prod.id}`).textContent()).trim(), '1');

  // The parent list of a group never offers the group itself or what is below it.
  await tid(`group-node-${prod.id}`).click({ button: 'right' });
  await tid('menu-item-rename').click();
  assert.equal((await tid('group-form-title').textContent()).trim(), '编辑分组');
  assert.deepEqual((await tid('gf-parent').locator('option').allTextContents()).map((s) => s.trim()), ['（根目录）']);
  await tid('gf-note').waitFor();
  await tid('group-form-cancel').click();

  // A group dropped on a host goes to the root.
  await newGroup('测试', `group-node-${prod.id}`);
  const testGroup = await groupByName('测试');
  assert.equal(testGroup.parentId, prod.id);
  await tid(`host-node-${web.id}`).waitFor();
  await drag(`group-node-${testGroup.id}`, `host-node-${web.id}`, 0.9);
  await until(async () => (await groupByName('测试')).parentId === '');

  // Deleting a group moves its hosts (of all levels) to the root.
  await tid(`group-node-${prod.id}`).click({ button: 'right' });
  await tid('menu-item-delete-group').click();
  assert.equal(
    (await tid('dialog-message').textContent()).trim(),
    '确认删除分组「生产」？子分组会一并删除，内部主机移到根目录。',
  );
  await tid('dialog-confirm').click();
  await tid(`group-node-${prod.id}`).waitFor({ state: 'detached' });
  assert.equal((await hostByName('web-1')).groupId, '');
  assert.equal(await groupByName('数据库'), undefined);

  await tid(`host-node-${web.id}`).click({ button: 'right' });
  await tid('menu-item-delete').click();
  assert.equal((await tid('dialog-message').textContent()).trim(), '确认删除主机「web-1」？此操作不可撤销。');
  await tid('dialog-confirm').click();
  await tid(`host-node-${web.id}`).waitFor({ state: 'detached' });
  assert.deepEqual(app.consoleErrors, []);
});

test('SSH: test, connect, recent hosts, kept secret, unreachable host, changed host key', async (t) => {
  if (!sshd) return t.skip('no sshd');
  const { page } = app;
  const port = Number(sshd.VELMORA_SSHD_PORT_MAIN);
  const login = sshd.VELMORA_SSHD_PASSWORD
    ? { password: sshd.VELMORA_SSHD_PASSWORD }
    : { privateKey: readFileSync(sshd.VELMORA_SSHD_KEY_ED25519, 'utf8') };

  await tid('new-connection').click();
  await fillHost({ name: 'fixture', address: '127.0.0.1', port, username: sshd.VELMORA_SSHD_USER, ...login });
  await tid('host-form-test').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="host-form-test-result"]'));
  assert.equal((await tid('host-form-test-result').textContent()).trim(), '✓ 连接成功');
  await tid('host-form-save').click();
  await tid('host-form').waitFor({ state: 'detached' });
  const host = await hostByName('fixture');

  const tab = page.locator(`[data-testid="terminal-tab"]`);
  async function connectAndClose() {
    await tid(`host-node-${host.id}`).dblclick();
    await page.locator('[data-testid="terminal-tab"][data-status="connected"]').waitFor();
    assert.match(await tab.first().getAttribute('data-session-id'), new RegExp(`^ssh-${host.id}-`));
    await tid('terminal-tab-close').first().click();
    await tab.first().waitFor({ state: 'detached' });
  }
  // The first connection: the remote shell answers what is typed into the tab.
  await tid(`host-node-${host.id}`).dblclick();
  await page.locator('[data-testid="terminal-tab"][data-status="connected"]').waitFor();
  const sid = await tab.first().getAttribute('data-session-id');
  await page.getByTestId('terminal-view').and(page.locator(`[data-session-id="${sid}"]`)).click();
  // $((6*7)) is computed by the remote shell: "ssh-42" appears only in its output.
  const answers = (id, text) => page.waitForFunction(
    ([i, t]) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes(t),
    [id, text], { timeout: 15000, polling: 50 });
  await page.keyboard.type('echo ssh-$((6*7))\n');
  await answers(sid, 'ssh-42');

  // The remote shell ends: the overlay says so, and reconnecting gives a working tab again.
  await page.keyboard.type('exit\n');
  await tid('terminal-disconnected').waitFor();
  assert.equal((await tid('terminal-disconnected-message').textContent()).trim(), '连接已断开，请点击重新连接');
  await tid('terminal-reconnect').click();
  await page.locator('[data-testid="terminal-tab"][data-status="connected"]').waitFor();
  const again = await tab.first().getAttribute('data-session-id');
  assert.notEqual(again, sid);
  assert.match(again, new RegExp(`^ssh-${host.id}-`));
  await page.getByTestId('terminal-view').and(page.locator(`[data-session-id="${again}"]`)).click();
  await page.keyboard.type('echo again-$((6*7))\n');
  await answers(again, 'again-42');
  assert.equal(await tab.count(), 1);
  await tid('terminal-tab-close').first().click();
  await tab.first().waitFor({ state: 'detached' });
  await tid(`recent-host-${host.id}`).waitFor();

  // Saving an edit with the secret fields left empty keeps the stored secret.
  await tid(`host-node-${host.id}`).click({ button: 'right' });
  await tid('menu-item-edit').click();
  assert.equal((await tid('host-form-title').textContent()).trim(), '编辑主机');
  await tid('host-form-save').click();
  await tid('host-form').waitFor({ state: 'detached' });
  await connectAndClose();

  // The server's key changes: no tab, the warning instead, naming the host, the key type and
  // both fingerprints (the offered one is the server's new key); trusting opens the tab.
  execFileSync(join(FIXTURE, 'rekey.sh'), [sshdDir, 'main']);
  await tid(`recent-host-${host.id}`).dblclick();
  await tid('host-key-dialog').waitFor();
  assert.equal(
    (await tid('host-key-message').textContent()).trim(),
    '「fixture」的 SSH 主机密钥指纹与上次记录的不一致，可能是主机重装/更换了密钥，也可能存在中间人攻击。 请通过其他可信渠道核实后再决定是否信任新指纹。',
  );
  assert.equal(await tab.count(), 0);
  const first = await shownKey();
  assert.equal(first.host, `127.0.0.1:${port}`);
  assert.match(first.type, /^(ssh-ed25519|ecdsa-sha2-nistp\d+|rsa-sha2-\d+|ssh-rsa)$/);
  assert.match(first.stored, /^SHA256:[A-Za-z0-9+/]{43}=?$/);
  assert.equal(first.source, 'Velmora 保存的指纹');
  assert.notEqual(bare(first.stored), bare(first.offered));
  assert.equal(bare(first.offered), serverFingerprint());
  await tid('host-key-trust').click();
  await tid('host-key-dialog').waitFor({ state: 'detached' });
  await page.locator('[data-testid="terminal-tab"][data-status="connected"]').waitFor();
  assert.equal(await tab.count(), 1);
  assert.match(await tab.first().getAttribute('data-session-id'), new RegExp(`^ssh-${host.id}-`));
  await tid('terminal-tab-close').first().click();
  await tab.first().waitFor({ state: 'detached' });

  // The key changes under an open tab: reconnecting it leads to the same warning. Cancelling
  // leaves the failure on the tab; "重试" asks again, and trusting reconnects that very tab.
  await tid(`host-node-${host.id}`).dblclick();
  await page.locator('[data-testid="terminal-tab"][data-status="connected"]').waitFor();
  const before = await tab.first().getAttribute('data-session-id');
  execFileSync(join(FIXTURE, 'rekey.sh'), [sshdDir, 'main']);
  await page.getByTestId('terminal-view').and(page.locator(`[data-session-id="${before}"]`)).click();
  await page.keyboard.type('exit\n');
  await tid('terminal-disconnected').waitFor();
  await tid('terminal-reconnect').click();
  await tid('host-key-dialog').waitFor();
  const second = await shownKey();
  assert.equal(second.stored, first.offered); // the key trusted above is now the recorded one
  assert.equal(bare(second.offered), serverFingerprint());
  await tid('host-key-cancel').click();
  await tid('host-key-dialog').waitFor({ state: 'detached' });
  await page.locator('[data-testid="terminal-tab"][data-status="error"]').waitFor();
  await tid('terminal-retry').click();
  await tid('host-key-dialog').waitFor();
  await tid('host-key-trust').click();
  await tid('host-key-dialog').waitFor({ state: 'detached' });
  await page.locator('[data-testid="terminal-tab"][data-status="connected"]').waitFor();
  assert.equal(await tab.count(), 1);
  const after = await tab.first().getAttribute('data-session-id');
  assert.notEqual(after, before);
  await page.getByTestId('terminal-view').and(page.locator(`[data-session-id="${after}"]`)).click();
  await page.keyboard.type('echo rekeyed-$((6*7))\n');
  await answers(after, 'rekeyed-42');
  await tid('terminal-tab-close').first().click();
  await tab.first().waitFor({ state: 'detached' });

  // An unreachable host fails on its tab.
  await tid('new-connection').click();
  await fillHost({ name: 'closed', address: '127.0.0.1', port: 1, username: 'nobody', password: 'x' });
  await tid('host-form-save').click();
  await tid('host-form').waitFor({ state: 'detached' });
  const closed = await hostByName('closed');
  await tid(`host-node-${closed.id}`).dblclick();
  await page.locator('[data-testid="terminal-tab"][data-status="error"]').waitFor();
  assert.match(await tab.first().getAttribute('data-session-id'), new RegExp(`^pending-ssh-${closed.id}-`));
  assert.match(await tid('terminal-error-message').textContent(), /SSH 连接失败/);
  await tid('terminal-overlay-close').click();
  assert.deepEqual(app.consoleErrors, []);
});

test('a tab closed while connecting ends the connection once it is made', async (t) => {
  if (!sshd) return t.skip('no sshd');
  const { page } = app;
  // A slow network: the proxy holds each connection for 1.5 s before passing it to the sshd.
  // What the app controls is its own end: the proxy notes when the app's socket closes (the
  // sshd may take its time with a half-closed connection under load; the proxy then drops it).
  const appClosed = [];
  const proxy = createServer((client) => {
    client.pause();
    setTimeout(() => {
      const up = connect(Number(sshd.VELMORA_SSHD_PORT_MAIN), '127.0.0.1', () => client.resume());
      appClosed.push(new Promise((r) => client.on('close', () => { up.destroy(); r(); })));
      client.pipe(up).pipe(client);
      client.on('error', () => up.destroy());
      up.on('error', () => client.destroy());
    }, 1500);
  });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
  try {
    const login = sshd.VELMORA_SSHD_PASSWORD
      ? { password: sshd.VELMORA_SSHD_PASSWORD }
      : { privateKey: readFileSync(sshd.VELMORA_SSHD_KEY_ED25519, 'utf8') };
    await tid('new-connection').click();
    await fillHost({ name: 'slow', address: '127.0.0.1', port: proxy.address().port,
      username: sshd.VELMORA_SSHD_USER, ...login });
    await tid('host-form-save').click();
    await tid('host-form').waitFor({ state: 'detached' });
    const slow = await hostByName('slow');

    await tid(`host-node-${slow.id}`).dblclick();
    const pending = page.locator('[data-testid="terminal-tab"][data-status="connecting"]');
    await pending.waitFor();
    assert.match(await pending.getAttribute('data-session-id'), new RegExp(`^pending-ssh-${slow.id}-`));
    await tid('terminal-tab-close').first().click();
    await pending.waitFor({ state: 'detached' });

    // The connection still completes (the recorded success says so) and is then ended: the
    // app closes its side of the proxied connection and no session of the host is left.
    await until(async () => (await hostByName('slow')).lastConnectedAt, 20000);
    await until(() => appClosed.length === 1, 5000);
    await Promise.race([appClosed[0], new Promise((_, no) => setTimeout(() => no(new Error('connection kept')), 10000))]);
    const sessions = await app.call('ConnectionBind.GetSessions');
    assert.equal(sessions.filter((s) => s.hostId === slow.id).length, 0);
    assert.equal(await page.locator('[data-testid="terminal-tab"]').count(), 0);
    assert.deepEqual(app.consoleErrors, []);
  } finally {
    proxy.close();
  }
});
