// Importing ~/.ssh/config from the host tree's blank menu: the result dialog with its counts
// and skipped aliases, the hosts in the group "ssh_config" with the jump host set, and a second
// import that keeps a name the user changed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, firstRunUnlock } from './harness.mjs';

let app;

before(async () => {
  app = await startApp();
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
