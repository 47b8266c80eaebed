// Importing ~/.ssh/config from the host tree's blank menu: the result dialog with its counts
// and skipped aliases, the hosts in the group "ssh_config" with the jump host set, and a second
// import that keeps a name the user changed. Then imported hosts log in as OpenSSH would:
// through the imported jump host with the agent's key and a second step answered in the login
// dialog, and with an encrypted identity file whose passphrase is asked once and remembered.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, firstRunUnlock, startSshd, stopSshd } from './harness.mjs';

let app;
let sshd = null;
let sshdDir = '';

before(async () => {
  sshdDir = mkdtempSync(join(tmpdir(), 'velmora-e2e-import-sshd-'));
  // twofactor (a key, then PAM's question) runs only as root; the journey's second step needs it.
  sshd = startSshd(sshdDir, 'the imported hosts\' logins', 'main jump1 twofactor agent');
  app = await startApp({ env: sshd?.VELMORA_SSHD_AGENT_SOCK ? { SSH_AUTH_SOCK: sshd.VELMORA_SSHD_AGENT_SOCK } : {} });
  await firstRunUnlock(app.page);
  const ssh = join(app.root, 'home', '.ssh');
  mkdirSync(join(ssh, 'conf.d'), { recursive: true });
  writeFileSync(join(ssh, 'config'), [
    'Include conf.d/*',
    'Host web',
    '  HostName web.internal',
    '  ProxyJump bastion',
    'Host ghost',
    '  ProxyJump nowhere',
    'Host *',
    '  User ops',
    '',
  ].join('\n'));
  writeFileSync(join(ssh, 'conf.d', 'bastion'), 'Host bastion\n  HostName 192.0.2.10\n  Port 2222\n');
});

after(async () => {
  await app?.stop();
  if (sshdDir) stopSshd(sshdDir);
});

async function importFromMenu() {
  const { page } = app;
  const t = await page.getByTestId('host-tree').boundingBox();
  await page.getByTestId('host-tree').click({ button: 'right', position: { x: 20, y: t.height - 10 } });
  await page.getByTestId('menu-item-import-ssh-config').click();
  const text = await page.getByTestId('dialog-message').textContent();
  await page.getByTestId('dialog-confirm').click();
  await page.getByTestId('dialog').waitFor({ state: 'detached' });
  return text;
}

test('the blank menu imports ~/.ssh/config and a second import keeps user edits', async () => {
  const first = await importFromMenu();
  assert.match(first, /新增 2 台，更新 0 台，未变 0 台，跳过 1 个。/);
  assert.match(first, /ghost：ProxyJump 指向的别名不存在: nowhere/);

  const hosts = await app.call('HostBind.ListHosts');
  const groups = await app.call('HostBind.ListGroups');
  const byName = Object.fromEntries(hosts.map((h) => [h.name, h]));
  const group = groups.find((g) => g.name === 'ssh_config');
  assert.ok(group);
  assert.equal(byName.web.address, 'web.internal');
  assert.equal(byName.web.username, 'ops');
  assert.equal(byName.web.authType, 'agent');
  assert.equal(byName.web.jumpHost, byName.bastion.id);
  assert.equal(byName.bastion.port, 2222);
  assert.equal(byName.web.groupId, group.id);
  await app.page.getByTestId(`group-node-${group.id}`).waitFor();

  // The user renames web; the next import finds nothing new and keeps the name.
  await app.call('HostBind.UpdateHost', { ...byName.web, name: 'Web (prod)', tags: [], password: '', privateKey: '', passphrase: '' });
  const second = await importFromMenu();
  assert.match(second, /新增 0 台，更新 0 台，未变 2 台，跳过 1 个。/);
  const after = await app.call('HostBind.ListHosts');
  assert.deepEqual(after.map((h) => h.name).sort(), ['Web (prod)', 'bastion']);
});

test('imported hosts log in: jump host and agent key, a second step in the dialog, a remembered passphrase', async (t) => {
  if (!sshd?.VELMORA_SSHD_AGENT_SOCK) return t.skip('no sshd or ssh-agent');
  const { page } = app;
  const tid = (id) => page.getByTestId(id);
  const twofactor = sshd.VELMORA_SSHD_PORT_TWOFACTOR && sshd.VELMORA_SSHD_PASSWORD;
  writeFileSync(join(app.root, 'home', '.ssh', 'config'), [
    'Host hop',
    `  Port ${sshd.VELMORA_SSHD_PORT_JUMP1}`,
    ...(twofactor ? ['Host guarded', `  Port ${sshd.VELMORA_SSHD_PORT_TWOFACTOR}`, '  ProxyJump hop'] : []),
    'Host keyed',
    `  Port ${sshd.VELMORA_SSHD_PORT_MAIN}`,
    `  IdentityFile ${sshd.VELMORA_SSHD_KEY_ED25519_PASS}`,
    '  ForwardAgent yes',
    'Host *',
    '  HostName 127.0.0.1',
    `  User ${sshd.VELMORA_SSHD_USER}`,
    '',
  ].join('\n'));
  assert.match(await importFromMenu(), new RegExp(`新增 ${twofactor ? 3 : 2} 台`));
  const byName = Object.fromEntries((await app.call('HostBind.ListHosts')).map((h) => [h.name, h]));
  assert.equal(byName.keyed.forwardAgent, true);
  // The page's test hooks (terminal buffers) are read once set before a load.
  await page.evaluate(() => localStorage.setItem('velmora-e2e', '1'));
  await page.reload();
  await tid('unlock-password').fill('correct horse battery');
  await tid('unlock-submit').click();
  const group = (await app.call('HostBind.ListGroups')).find((g) => g.name === 'ssh_config');
  if (await tid(`host-node-${byName.keyed.id}`).count() === 0) await tid(`group-node-${group.id}`).click();
  await tid(`host-node-${byName.keyed.id}`).waitFor();
  const connected = (n) => page.locator('[data-testid="terminal-tab"][data-status="connected"]').nth(n - 1).waitFor({ timeout: 30000 });
  let tabs = 0;

  if (twofactor) {
    // The agent's key opens the jump host and the first step of the target; PAM's question
    // comes to the dialog, which offers no "remember" for it.
    assert.equal(byName.guarded.jumpHost, byName.hop.id);
    await tid(`host-node-${byName.guarded.id}`).dblclick();
    await tid('auth-prompt').waitFor({ timeout: 30000 });
    assert.match(await tid('auth-prompt-host').textContent(), new RegExp(`:${sshd.VELMORA_SSHD_PORT_TWOFACTOR}$`));
    assert.equal(await tid('auth-prompt-remember').count(), 0);
    await tid('auth-prompt-input-0').fill(sshd.VELMORA_SSHD_PASSWORD);
    await tid('auth-prompt-confirm').click();
    await tid('auth-prompt').waitFor({ state: 'detached' });
    await connected(++tabs);
  }

  // Without the agent's key the encrypted identity file asks for its passphrase; remembered,
  // the next login asks nothing.
  execFileSync('ssh-add', ['-D'], { env: { ...process.env, SSH_AUTH_SOCK: sshd.VELMORA_SSHD_AGENT_SOCK }, stdio: 'ignore' });
  await tid(`host-node-${byName.keyed.id}`).dblclick();
  await tid('auth-prompt').waitFor({ timeout: 30000 });
  assert.equal(await tid('auth-prompt-title').textContent().then((x) => x.trim()), '私钥口令');
  await tid('auth-prompt-input-0').fill(sshd.VELMORA_SSHD_PASSPHRASE);
  await tid('auth-prompt-remember').check();
  await tid('auth-prompt-confirm').click();
  await tid('auth-prompt').waitFor({ state: 'detached' });
  await connected(++tabs);
  await tid(`host-node-${byName.keyed.id}`).dblclick();
  await connected(++tabs);
  assert.equal(await tid('auth-prompt').count(), 0);

  // "ForwardAgent yes" came with the import: the server's shell reaches our (now empty) agent.
  const sid = await page.locator('[data-testid="terminal-tab"]').nth(tabs - 1).getAttribute('data-session-id');
  await page.getByTestId('terminal-view').and(page.locator(`[data-session-id="${sid}"]`)).click();
  await page.keyboard.type('ssh-add -l; echo agent-rc-$?\n');
  await page.waitForFunction(
    (i) => /agent-rc-\d/.test(window.__velmoraTerminals?.[i]?.readBuffer() ?? ''), sid, { timeout: 30000 });
  const text = await page.evaluate((i) => window.__velmoraTerminals[i].readBuffer(), sid);
  assert.match(text, /agent-rc-1/, text); // "no identities" (2 would be: no agent reachable)
});
