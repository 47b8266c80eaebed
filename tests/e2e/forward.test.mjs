// Port forwards as a user meets them: a rule added in the host form's "端口转发" section (a
// bind address open to the network needs the "对局域网开放" confirmation), started from the
// "转发" panel, an HTTP request through it to a server here, its traffic shown, the tab of the
// host marked while it runs, and stopped again; then a remote and a dynamic (SOCKS) rule added
// the same way, each started from the panel and carrying a request, and stopped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, get } from 'node:http';
import { connect } from 'node:net';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, firstRunUnlock, startSshd, stopSshd, fixtureHost } from './harness.mjs';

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

// GET path from 127.0.0.1:targetPort through the SOCKS5 proxy at 127.0.0.1:proxyPort, the
// target named "localhost" (resolved by the server); the response body.
function socksFetch(proxyPort, targetPort, path) {
  return new Promise((resolve, reject) => {
    const sock = connect(proxyPort, '127.0.0.1');
    let buf = Buffer.alloc(0);
    let step = 'method';
    sock.on('error', reject);
    sock.on('connect', () => sock.write(Buffer.from([5, 1, 0])));
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      if (step === 'method' && buf.length >= 2) {
        if (buf[0] !== 5 || buf[1] !== 0) return reject(new Error('SOCKS method refused'));
        buf = buf.subarray(2);
        step = 'connect';
        const name = Buffer.from('localhost');
        sock.write(Buffer.concat([Buffer.from([5, 1, 0, 3, name.length]), name,
          Buffer.from([targetPort >> 8, targetPort & 0xff])]));
      }
      if (step === 'connect' && buf.length >= 10) {
        if (buf[1] !== 0) return reject(new Error(`SOCKS request refused (${buf[1]})`));
        buf = buf.subarray(10);
        step = 'http';
        sock.write(`GET ${path} HTTP/1.0\r\nHost: localhost\r\n\r\n`);
      }
    });
    sock.on('end', () => {
      const text = buf.toString();
      resolve(text.slice(text.indexOf('\r\n\r\n') + 4));
    });
  });
}

let hostId = '';

test('a local forward added in the host form, started from the panel, carries a request', async (t) => {
  if (!sshd) return t.skip('no sshd');
  const { page } = app;
  hostId = await app.call('HostBind.AddHost', fixtureHost(sshd, 'fwd-fixture'));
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

test('a remote and a dynamic forward added in the host form carry requests from the panel', async (t) => {
  if (!sshd || !hostId) return t.skip('no sshd, or the first journey did not get as far');
  const { page } = app;
  const httpPort = http.address().port;
  const rport = await freePort();
  const dport = await freePort();

  if (await tid('forward-panel').isVisible()) await tid('forwards-button').click();
  await tid('forward-panel').waitFor({ state: 'detached' });

  // Both rules, in the host form: the kind picked, the default bind address kept.
  await tid(`host-node-${hostId}`).click({ button: 'right' });
  await tid('menu-item-edit').click();
  await tid('hf-forwards').waitFor();
  await tid('fwd-add').click();
  await tid('fwd-kind-remote').click();
  assert.equal(await tid('fwd-bind-address').inputValue(), 'localhost');
  await tid('fwd-bind-port').fill(String(rport));
  await tid('fwd-target-host').fill('127.0.0.1');
  await tid('fwd-target-port').fill(String(httpPort));
  await tid('fwd-name').fill('back-home');
  await tid('fwd-save').click();
  await tid('fwd-editor').waitFor({ state: 'detached' });
  await tid('fwd-add').click();
  await tid('fwd-kind-dynamic').click();
  assert.equal(await tid('fwd-bind-address').inputValue(), '127.0.0.1');
  await tid('fwd-target-host').waitFor({ state: 'detached' }); // a SOCKS proxy has no target
  await tid('fwd-bind-port').fill(String(dport));
  await tid('fwd-name').fill('proxy');
  await tid('fwd-save').click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="fwd-rule"]').length === 3);
  await tid('host-form-cancel').click();
  await tid('host-form').waitFor({ state: 'detached' });
  const rules = await app.call('ForwardBind.ListForwards', hostId);
  const remote = rules.find((r) => r.kind === 'remote');
  const dynamic = rules.find((r) => r.kind === 'dynamic');
  assert.equal(remote.bindPort, rport);
  assert.equal(dynamic.bindPort, dport);

  // Started from the panel: the server's listener reaches the HTTP server here, and the SOCKS
  // proxy here reaches it by a name the server resolves.
  await tid('forwards-button').click();
  const rowOf = (id, state) =>
    page.locator(`[data-testid="forward-row"][data-forward-id="${id}"]${state ? `[data-state="${state}"]` : ''}`);
  for (const rule of [remote, dynamic]) {
    await rowOf(rule.id, 'stopped').getByTestId('forward-start').click();
    await rowOf(rule.id, 'active').waitFor({ timeout: 30000 });
  }
  // The sshd of the fixture runs on this machine: its listener is on loopback here.
  assert.equal(await fetchText(rport, '/from-the-server'), 'through the forward /from-the-server');
  assert.equal(await socksFetch(dport, httpPort, '/by-socks'), 'through the forward /by-socks');
  for (const rule of [remote, dynamic]) {
    await page.waitForFunction(
      (id) => /↓ [1-9]/.test(document.querySelector(`[data-forward-id="${id}"] [data-testid="forward-traffic"]`)?.textContent ?? ''),
      rule.id, { timeout: 15000, polling: 100 });
  }

  // Stopped: the server's listener is cancelled, the proxy's port closed.
  for (const rule of [remote, dynamic]) {
    await rowOf(rule.id).getByTestId('forward-stop').click();
    await rowOf(rule.id, 'stopped').waitFor();
  }
  await assert.rejects(fetchText(rport, '/after'));
  await assert.rejects(socksFetch(dport, httpPort, '/after'));
  assert.deepEqual(await app.call('ForwardBind.ListActiveForwards'), []);
  assert.deepEqual(app.consoleErrors, []);
});
