// The "文件" page of an SSH tab against the private sshd: browsing to a folder, creating and
// renaming entries, moving one by dragging (and the overwrite question), uploading through the
// page's own picker (a browser page has no native one), downloading, cancelling a large
// download from the transfer panel, and editing a file in the editor, each checked over SSH.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, firstRunUnlock, startSshd, stopSshd, fixtureHost } from './harness.mjs';

const PASSWORD = 'correct horse battery';
const SHOTS = '/tmp/shots';

let app;
let sshd = null;
let sshdDir = '';
let work = ''; // the remote folder of this run (absolute)
let local = ''; // local scratch folder

before(async () => {
  app = await startApp();
  await app.page.evaluate(() => localStorage.setItem('velmora-e2e', '1'));
  await app.page.reload();
  await firstRunUnlock(app.page, PASSWORD);
  sshdDir = mkdtempSync(join(tmpdir(), 'velmora-e2e-sshd-'));
  sshd = startSshd(sshdDir, 'file journey');
});

after(async () => {
  if (sshd && work) {
    try { ssh(`rm -rf '${work}'`); } catch { /* the server is gone */ }
  }
  await app?.stop();
  if (sshdDir) {
    stopSshd(sshdDir);
  }
});

/** Runs a command on the fixture's server with the OpenSSH client; its standard output. */
function ssh(command) {
  return execFileSync('ssh', [
    '-i', sshd.VELMORA_SSHD_KEY_ED25519, '-p', sshd.VELMORA_SSHD_PORT_MAIN,
    '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
    '-o', 'BatchMode=yes', `${sshd.VELMORA_SSHD_USER}@127.0.0.1`, command,
  ], { encoding: 'utf8' });
}

test('file page: browse, create, rename, move, upload, download, cancel, edit', async (t) => {
  if (!sshd) return t.skip('no sshd');
  const { page } = app;
  const tid = (id) => page.getByTestId(id);
  const row = (name) => page.locator(`[data-testid="file-row"][data-path=${JSON.stringify(`${work}/${name}`)}]`);
  const dialogMessage = async () => (await tid('dialog-message').textContent()).trim();
  mkdirSync(SHOTS, { recursive: true });

  // A remote folder of its own, with a text file, a folder holding a same-named file, and a
  // large sparse file to cancel.
  const name = 'velmora-e2e-files-' + process.pid;
  work = ssh(`rm -rf ${name} && mkdir -p ${name}/box && cd ${name} && printf 'line one\\n' > notes.txt && ` +
    `printf 'old' > box/notes.txt && truncate -s 4G big.bin && pwd`).trim();
  local = mkdtempSync(join(tmpdir(), 'velmora-e2e-files-'));
  const downloads = join(local, 'downloads');
  mkdirSync(join(local, 'pick'));
  writeFileSync(join(local, 'pick', 'upload me.txt'), 'uploaded from the page\n');
  await app.call('SettingsBind.SetDownloadDir', downloads);

  const hostId = await app.call('HostBind.AddHost', fixtureHost(sshd, 'files-fixture'));
  await page.reload();
  await tid('unlock-password').fill(PASSWORD);
  await tid('unlock-submit').click();
  await tid(`host-node-${hostId}`).dblclick();
  await page.locator('[data-testid="terminal-tab"][data-status="connected"]').waitFor();
  const sid = await page.locator('[data-testid="terminal-tab"]').first().getAttribute('data-session-id');

  // The page opens on the login folder, with the tree expanded down to it.
  await tid('file-explorer').waitFor();
  const home = work.slice(0, work.lastIndexOf('/'));
  await page.locator(`[data-testid="file-tree-node"][data-path="${home}"][data-expanded="true"]`).waitFor();
  await page.waitForFunction((h) => document.querySelector('[data-testid="file-path-input"]')?.value === h, home);

  // Browse to the run's folder by typing it: folders first, then files by name.
  await tid('file-path-input').fill(work);
  await tid('file-path-input').press('Enter');
  await row('notes.txt').waitFor();
  assert.deepEqual(await page.locator('[data-testid="file-row"]').evaluateAll((rs) => rs.map((r) => r.dataset.path.split('/').pop())),
    ['box', 'big.bin', 'notes.txt']);

  // Create a folder and a file; rename the file.
  await tid('file-mkdir').click();
  assert.equal((await tid('name-dialog-title').textContent()).trim(), '新建文件夹');
  await tid('name-dialog-confirm').click();
  assert.equal((await tid('name-dialog-error').textContent()).trim(), '名称不能为空');
  await tid('name-dialog-input').fill('新 目录');
  await tid('name-dialog-confirm').click();
  await row('新 目录').waitFor();
  await tid('file-touch').click();
  await tid('name-dialog-input').fill("it's new.txt");
  await tid('name-dialog-input').press('Enter');
  await row("it's new.txt").waitFor();
  await row("it's new.txt").click({ button: 'right' });
  await tid('file-menu').waitFor();
  await page.screenshot({ path: join(SHOTS, 'files-menu.png') });
  await tid('file-menu-rename').click();
  assert.equal(await tid('name-dialog-input').inputValue(), "it's new.txt");
  await tid('name-dialog-input').fill('改名 "x".txt');
  await tid('name-dialog-confirm').click();
  await row('改名 "x".txt').waitFor();
  await row("it's new.txt").waitFor({ state: 'detached' });

  // Drag the renamed file onto the new folder; drag notes.txt onto box, which has one: asked, refused.
  await row('改名 "x".txt').dragTo(row('新 目录'));
  await row('改名 "x".txt').waitFor({ state: 'detached' });
  assert.equal(ssh(`ls '${work}/新 目录'`).trim(), '改名 "x".txt');
  await row('notes.txt').dragTo(row('box'));
  await tid('dialog').waitFor();
  assert.equal(await dialogMessage(), `「${work}/box」下已有同名「notes.txt」，是否覆盖？`);
  await tid('dialog-cancel').click();
  assert.equal(ssh(`cat '${work}/box/notes.txt'`), 'old');
  await row('notes.txt').waitFor();

  // "在终端中打开" types the quoted cd into the session's shell.
  await row('box').click({ button: 'right' });
  await tid('file-menu-terminal').click();
  await page.waitForFunction(([i, t]) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes(t),
    [sid, `cd '${work}/box'`], { polling: 50 });

  // Upload: no native picker in a browser page, so the page's own picker opens.
  await tid('file-upload').click();
  await tid('local-picker').waitFor();
  await tid('local-picker-path').fill(join(local, 'pick'));
  await tid('local-picker-path').press('Enter');
  await page.locator(`[data-testid="local-picker-row"][data-path=${JSON.stringify(join(local, 'pick', 'upload me.txt'))}] [data-testid="local-picker-check"]`).check();
  await tid('local-picker-upload').click();
  await row('upload me.txt').waitFor();
  assert.equal(ssh(`cat '${work}/upload me.txt'`), 'uploaded from the page\n');
  await tid('transfer-panel').waitFor(); // a new transfer opens the panel
  await page.locator('[data-testid="transfer-batch"][data-status="success"]').waitFor();
  assert.equal((await tid('transfer-batch-summary').first().textContent()).trim(), '1 成功');

  // Download by double-click into the download folder.
  await row('notes.txt').dblclick();
  await page.locator('[data-testid="transfer-record"][data-file="notes.txt"][data-direction="download"][data-status="done"]').waitFor();
  assert.equal(readFileSync(join(downloads, 'notes.txt'), 'utf8'), 'line one\n');

  // A large download, cancelled from the panel: the record ends cancelled, nothing is left locally.
  await row('big.bin').dblclick();
  const big = page.locator('[data-testid="transfer-record"][data-file="big.bin"]');
  await big.and(page.locator('[data-status="running"]')).waitFor();
  assert.ok(Number(await tid('transfers-button').getAttribute('data-active-count')) >= 1);
  await big.getByTestId('transfer-record-cancel').click();
  await big.and(page.locator('[data-status="cancelled"]')).waitFor();
  assert.equal((await big.getByTestId('transfer-record-state').textContent()).trim(), '已终止');
  assert.deepEqual(readdirSync(downloads).sort(), ['notes.txt']);
  await page.waitForFunction(() => document.querySelector('[data-testid="transfers-button"]')?.dataset.activeCount === '0');
  await page.screenshot({ path: join(SHOTS, 'files-transfers.png') });
  await tid('transfer-close').click();
  await page.screenshot({ path: join(SHOTS, 'files-page.png') });

  // Edit notes.txt in the editor, save with Ctrl+S, read it back over SSH.
  await row('notes.txt').click({ button: 'right' });
  await tid('file-menu-edit').click();
  await tid('editor-tab').waitFor();
  await page.locator('[data-testid="editor-code"] .cm-content').waitFor();
  await tid('editor-loading').waitFor({ state: 'detached' });
  assert.equal((await tid('editor-sync').textContent()).trim(), '已同步');
  await page.locator('[data-testid="editor-code"] .cm-content').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('line two, 第二行\n');
  assert.equal((await tid('editor-sync').textContent()).trim(), '未保存');
  assert.equal(await tid('editor-tab').getAttribute('data-dirty'), 'true');
  await tid('editor-button-dirty').waitFor();
  await page.screenshot({ path: join(SHOTS, 'files-editor.png') });
  await page.keyboard.press('Control+s');
  await page.locator('[data-testid="editor-tab"][data-dirty="false"]').waitFor();
  assert.equal(ssh(`cat '${work}/notes.txt'`), 'line one\nline two, 第二行\n');

  // A binary extension is refused before reading; Escape closes the clean editor.
  await page.keyboard.press('Escape');
  await tid('editor-modal').waitFor({ state: 'hidden' });
  await row('big.bin').click({ button: 'right' });
  await tid('file-menu-edit').click();
  assert.equal(await dialogMessage(),
    '无法编辑「big.bin」\n\n「.bin」是二进制/压缩/媒体文件，不支持文本编辑\n\n请下载到本地用专业工具打开。');
  await tid('dialog-confirm').click();

  // Quick delete removes the folder without asking.
  await row('新 目录').click({ button: 'right' });
  await tid('file-menu-quickDelete').click();
  await row('新 目录').waitFor({ state: 'detached' });
  assert.equal(ssh(`test -e '${work}/新 目录' && echo yes || echo no`).trim(), 'no');
  assert.ok(!existsSync(join(downloads, 'big.bin')));
  assert.deepEqual(app.consoleErrors, []);
});
