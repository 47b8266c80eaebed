// Port forwards as a user meets them: a rule added in the host form's "端口转发" section (a
// bind address open to the network needs the "对局域网开放" confirmation), started from the
// "转发" panel, an HTTP request through it to a server here, its traffic shown, the tab of the
// host marked while it runs, and stopped again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, get } from 'node:http';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, firstRunUnlock, startSshd, stopSshd } from './harness.mjs';

const PASSWORD = 'correct horse battery';
let app;
let sshd = null;
let sshdDir = '';
let http;

before(async () => {
  app = await startApp();
  await firstRunUnlock(app.page, PASSWORD);
  sshdDir = mkdtempSync(join(tmpdir(), 'velmora-e2e-fwd-sshd-'));
  sshd = startSshd(sshdDir, 'the forward journey');
  http = createServer((req, res) => res.end('through the forward ' + req.url));
  await new Promise((r) => http.listen(0, '127.0.0.1', r));
});

after(async () => {
  await app?.stop();
  http?.close();
  if (sshdDir) stopSshd(sshdDir);
});

const tid = (id) => app.page.getByTestId(id);

async function freePort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

function fetchText(port, path) {
  return new Promise((resolve, reject) => {
    get({ host: '127.0.0.1', port, path }, (res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve(body));
    }).on('error', reject);
  });
}

test('a local forward added in the host form, started from the panel, carries a request', async (t) => {
  if (!sshd) return t.skip('no sshd');
  const { page } = app;
  const login = sshd.VELMORA_SSHD_PASSWORD
    ? { authType: 'password', password: sshd.VELMORA_SSHD_PASSWORD }
    : { authType: 'private_key', privateKey: readFileSync(sshd.VELMORA_SSHD_KEY_ED25519, 'utf8') };
  const hostId = await app.call('HostBind.AddHost', {
    name: 'fwd-fixture', type: 'ssh', address: '127.0.0.1', port: Number(sshd.VELMORA_SSHD_PORT_MAIN),
    username: sshd.VELMORA_SSHD_USER, ...login,
  });
  await page.reload();
  await tid('unlock-password').fill(PASSWORD);
  await tid('unlock-submit').click();

  // The rule, in the host form.
  await tid(`host-node-${hostId}`).click({ button: 'right' });
  await tid('menu-item-edit').click();
  await tid('hf-forwards').waitFor();
  await tid('fwd-add').click();
  const lport = await freePort();
  await tid('fwd-bind-address').fill('0.0.0.0');
  await tid('fwd-bind-port').fill(String(lport));
  await tid('fwd-target-host').fill('127.0.0.1');
  await tid('fwd-target-port').fill(String(http.address().port));
  await tid('fwd-name').fill('web');
  assert.match(await tid('fwd-lan-confirm').textContent(), /对局域网开放（0\.0\.0\.0）/);
  await tid('fwd-save').click();
  await tid('fwd-editor').waitFor(); // not saved: the LAN confirmation is missing
  assert.equal((await app.call('ForwardBind.ListForwards', hostId)).length, 0);
  await tid('fwd-bind-address').fill('127.0.0.1');
  await tid('fwd-lan-confirm').waitFor({ state: 'detached' });
  await tid('fwd-save').click();
  await tid('fwd-rule').waitFor();
  const [rule] = await app.call('ForwardBind.ListForwards', hostId);
  assert.equal(rule.bindAddress, '127.0.0.1');
  assert.equal(rule.allowNonLoopback, false);
  await tid('host-form-cancel').click();
  await tid('host-form').waitFor({ state: 'detached' });

  // Started from the panel; a request goes through; the traffic shows.
  await tid('forwards-button').click();
  const row = page.locator(`[data-testid="forward-row"][data-forward-id="${rule.id}"]`);
  await row.waitFor();
  assert.equal(await row.getAttribute('data-state'), 'stopped');
  await row.getByTestId('forward-start').click();
  await page.locator(`[data-testid="forward-row"][data-forward-id="${rule.id}"][data-state="active"]`).waitFor({ timeout: 30000 });
  assert.equal(await fetchText(lport, '/hello'), 'through the forward /hello');
  await page.waitForFunction(
    (id) => /↓ [1-9]/.test(document.querySelector(`[data-forward-id="${id}"] [data-testid="forward-traffic"]`)?.textContent ?? ''),
    rule.id, { timeout: 15000, polling: 100 });

  // A tab of the host carries the mark while the forward runs.
  await tid('forwards-button').click();
  await tid(`host-node-${hostId}`).dblclick();
  await page.locator('[data-testid="terminal-tab"][data-status="connected"]').waitFor();
  await tid('terminal-tab-forwarding').waitFor();

  // Stopped: the panel says so, the mark goes, the port is closed.
  await tid('forwards-button').click();
  await row.getByTestId('forward-stop').click();
  await page.locator(`[data-testid="forward-row"][data-forward-id="${rule.id}"][data-state="stopped"]`).waitFor();
  await tid('terminal-tab-forwarding').waitFor({ state: 'detached' });
  await assert.rejects(fetchText(lport, '/after'));
  assert.deepEqual(await app.call('ForwardBind.ListActiveForwards'), []);
  assert.deepEqual(app.consoleErrors, []);
});
