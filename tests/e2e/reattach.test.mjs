// Sessions outlive the page: a reloaded page brings back its local and SSH tabs with what they
// printed, a second page on the same address shows the same sessions, and input from either
// page reaches the shell while both see the output. Closing a tab whose shell runs a program
// asks first. An ssh:// link given to a second start of the program reaches this one and opens
// the saved host it names (or the new host form for an address not saved). Also: the page's
// icon is served.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { BIN, startApp, firstRunUnlock, startSshd, stopSshd, fixtureHost } from './harness.mjs';

const PASSWORD = 'correct horse battery';

let app;
let sshd = null;
let sshdDir = '';
let fixtureHostId = null;

before(async () => {
  app = await startApp();
  // Exposes window.__velmoraTerminals[id].readBuffer() (the terminal's text).
  await app.page.evaluate(() => localStorage.setItem('velmora-e2e', '1'));
  await app.page.reload();
  await firstRunUnlock(app.page, PASSWORD);
  sshdDir = mkdtempSync(join(tmpdir(), 'velmora-e2e-sshd-'));
  sshd = startSshd(sshdDir, 'SSH part');
});

after(async () => {
  await app?.stop();
  if (sshdDir) {
    stopSshd(sshdDir);
  }
});

const text = (page, id) => page.evaluate((i) => window.__velmoraTerminals?.[i]?.readBuffer() ?? '', id);
const count = (hay, needle) => hay.split(needle).length - 1;

async function waitForText(page, id, needle, timeout = 20000) {
  await page.waitForFunction(([i, t]) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes(t),
    [id, needle], { timeout, polling: 50 });
}

async function unlock(page) {
  await page.getByTestId('unlock-password').fill(PASSWORD);
  await page.getByTestId('unlock-submit').click();
  await page.getByTestId('status-bar').waitFor();
}

const tab = (page, id) => page.locator(`[data-testid="terminal-tab"][data-session-id="${id}"]`);

async function typeInto(page, id, line) {
  await tab(page, id).click();
  await page.getByTestId('terminal-view').and(page.locator(`[data-session-id="${id}"]`)).click();
  await page.keyboard.type(line + '\n');
}

test('the page icon is served', async () => {
  const res = await fetch(app.origin + '/favicon.ico');
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'image/x-icon');
  const body = Buffer.from(await res.arrayBuffer());
  assert.deepEqual([...body.subarray(0, 4)], [0, 0, 1, 0], 'an ICO header');
});

test('a reload brings back local and SSH tabs; two pages share the sessions', async () => {
  const { page } = app;
  // A local shell opened from the page, with output on its screen.
  await page.getByTestId('shell-picker').click();
  await page.getByTestId('shell-picker-item').first().click();
  await page.locator('[data-testid=terminal-tab][data-active=true][data-status=connected]').waitFor();
  const local = await page.locator('[data-testid=terminal-tab][data-active=true]').getAttribute('data-session-id');
  // $((..)) is computed by the shell: the marker appears in the output only, never in the echo.
  await typeInto(page, local, 'echo before-$((20+1))');
  await waitForText(page, local, 'before-21');

  let remote = null;
  if (sshd) {
    const hostId = fixtureHostId = await app.call('HostBind.AddHost', fixtureHost(sshd, 'reattach-fixture'));
    // Opened by a script: its output waits in the backend for the first view.
    remote = await app.call('ConnectionBind.ConnectSSH', hostId);
    await app.call('TerminalBind.SendInput', remote, 'echo remote-$((30+3))\n');
  }

  await page.reload();
  await unlock(page);
  await tab(page, local).waitFor();
  await waitForText(page, local, 'before-21');
  assert.equal(count(await text(page, local), 'before-21'), 1, 'the old output is shown once');
  if (remote) {
    await tab(page, remote).waitFor();
    await tab(page, remote).click();
    await waitForText(page, remote, 'remote-33');
    assert.equal(await tab(page, remote).getAttribute('data-status'), 'connected');
  }

  // A second page on the same address shows the same sessions.
  const second = await app.context.newPage();
  second.on('pageerror', (e) => app.consoleErrors.push(String(e)));
  await second.goto(app.url);
  await unlock(second);
  await tab(second, local).waitFor();
  await waitForText(second, local, 'before-21');

  // Input from either page reaches the shell; both pages see the output, once.
  await typeInto(second, local, 'echo from-second-$((6*7))');
  await waitForText(second, local, 'from-second-42');
  await waitForText(page, local, 'from-second-42');
  await typeInto(page, local, 'echo from-first-$((7*7))');
  await waitForText(page, local, 'from-first-49');
  await waitForText(second, local, 'from-first-49');
  for (const p of [page, second]) {
    const seen = await text(p, local);
    assert.equal(count(seen, 'from-second-42'), 1, seen);
    assert.equal(count(seen, 'from-first-49'), 1, seen);
  }
  if (remote) {
    await tab(second, remote).click();
    await waitForText(second, remote, 'remote-33');
    await typeInto(second, remote, 'echo remote-both-$((8*8))');
    await waitForText(second, remote, 'remote-both-64');
    await tab(page, remote).click();
    await waitForText(page, remote, 'remote-both-64');
  }
  await second.close();
  assert.deepEqual(app.consoleErrors, []);
});

test('an ssh:// link from a second start opens the saved host, or the host form', async (t) => {
  if (!sshd) return t.skip('no sshd');
  const { page } = app;
  // The second start runs against the same data folder: it hands its link over and ends.
  const second = (link) => promisify(execFile)(BIN, [link], {
    env: { ...process.env, VELMORA_DATA_DIR: app.data, HOME: app.root }, timeout: 20000,
  });
  const before = (await app.call('ConnectionBind.GetSessions')).map((s) => s.id);
  await second(`ssh://${sshd.VELMORA_SSHD_USER}@127.0.0.1:${sshd.VELMORA_SSHD_PORT_MAIN}`);
  const opened = page.locator('[data-testid=terminal-tab][data-active=true][data-status=connected]');
  await page.waitForFunction((b) => {
    const el = document.querySelector('[data-testid=terminal-tab][data-active=true][data-status=connected]');
    return el && !b.includes(el.getAttribute('data-session-id'));
  }, before, { timeout: 30000 });
  const id = await opened.getAttribute('data-session-id');
  const session = (await app.call('ConnectionBind.GetSessions')).find((s) => s.id === id);
  assert.equal(session.hostId, fixtureHostId, 'the saved host the link names');
  await typeInto(page, id, 'echo via-link-$((5*5))');
  await waitForText(page, id, 'via-link-25');

  // An address no saved host has: the host form, filled in, nothing saved until the user does.
  const hostsBefore = (await app.call('HostBind.ListHosts')).length;
  await second('ssh://deploy@db.example.com:2222');
  await page.getByTestId('host-form').waitFor();
  assert.equal(await page.getByTestId('hf-address').inputValue(), 'db.example.com');
  assert.equal(await page.getByTestId('hf-port').inputValue(), '2222');
  assert.equal(await page.getByTestId('hf-username').inputValue(), 'deploy');
  assert.equal((await app.call('HostBind.ListHosts')).length, hostsBefore);
  await page.getByTestId('host-form-cancel').click();
  await page.getByTestId('host-form').waitFor({ state: 'detached' });

  // A malformed link starts nothing and says why.
  await assert.rejects(second('ssh://-oProxyCommand=touch'), (e) => e.code === 2 && /ssh 链接无效/.test(e.stderr));
});

test('closing a local tab whose shell runs a program asks first', async () => {
  const { page } = app;
  await page.getByTestId('shell-picker').click();
  await page.getByTestId('shell-picker-item').first().click();
  await page.locator('[data-testid=terminal-tab][data-active=true][data-status=connected]').waitFor();
  const id = await page.locator('[data-testid=terminal-tab][data-active=true]').getAttribute('data-session-id');
  await typeInto(page, id, 'echo idle-$((2+3))');
  await waitForText(page, id, 'idle-5');
  await typeInto(page, id, 'sleep 300');
  // The backend sees sleep holding the terminal's foreground.
  for (let i = 0; i < 100 && !(await app.call('TerminalBind.IsBusy', id)); i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(await app.call('TerminalBind.IsBusy', id), true);

  await tab(page, id).getByTestId('terminal-tab-close').click();
  await page.getByTestId('dialog').waitFor();
  assert.match(await page.getByTestId('dialog-message').textContent(), /程序正在运行/);
  await page.getByTestId('dialog-cancel').click();
  await page.getByTestId('dialog').waitFor({ state: 'detached' });
  assert.equal(await tab(page, id).count(), 1, 'the tab stays');
  assert.ok((await app.call('ConnectionBind.GetSessions')).some((s) => s.id === id), 'and so does its session');

  await tab(page, id).getByTestId('terminal-tab-close').click();
  await page.getByTestId('dialog-confirm').click();
  await tab(page, id).waitFor({ state: 'detached' });
  assert.ok(!(await app.call('ConnectionBind.GetSessions')).some((s) => s.id === id));
});
