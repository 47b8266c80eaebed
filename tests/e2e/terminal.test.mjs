// Local terminals end to end: opening a shell from the picker, wide characters read back from the
// terminal, resizing, suggestions from presets, history, presets of the user, a flood stopped by
// Ctrl+C, and the overlay after the shell exits.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, firstRunUnlock } from './harness.mjs';

let app;
let page;
let sid;

before(async () => {
  app = await startApp();
  page = app.page;
  // Exposes window.__velmoraTerminals[id].readBuffer() (the visible terminal text).
  await page.evaluate(() => localStorage.setItem('velmora-e2e', '1'));
  await page.reload();
  await firstRunUnlock(page);
});
after(async () => { await app?.stop(); });

const buffer = (id = sid) => page.evaluate((i) => window.__velmoraTerminals?.[i]?.readBuffer() ?? '', id);

async function waitForText(text, { id = sid, timeout = 20000 } = {}) {
  await page.waitForFunction(([i, t]) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes(t),
    [id, text], { timeout, polling: 50 });
}

// Types a command line into the session's terminal. Markers such as $((40+2)) are computed by
// the shell, so the expected text appears only in the output, never in the echoed input.
async function run(line) {
  await page.getByTestId('terminal-view').and(page.locator(`[data-session-id="${sid}"]`)).click();
  await page.keyboard.type(line + '\n');
}

const activeTab = () => page.locator('[data-testid=terminal-tab][data-active=true]');

test('a shell from the picker shows CJK and emoji output', async () => {
  await page.getByTestId('shell-picker').click();
  const item = page.getByTestId('shell-picker-item').first();
  await item.waitFor();
  await item.click();
  await page.locator('[data-testid=terminal-tab][data-active=true][data-status=connected]').waitFor();
  sid = await activeTab().getAttribute('data-session-id');
  assert.match(sid, /^local-\d+$/);
  assert.equal((await page.getByTestId('status-text').textContent()).trim(), '已连接');

  await run("printf '%s\\n' \"中文输出 😀 ok-$((40+2))\"");
  await waitForText('中文输出 😀 ok-42');
});

test('the shell follows the window size', async () => {
  const printed = (n) => page.waitForFunction(([i, k]) =>
    (window.__velmoraTerminals[i].readBuffer().match(/cols-\d+/g) ?? []).length >= k, [sid, n], { timeout: 10000, polling: 50 });
  await run('echo cols-$(tput cols)');
  await printed(1);
  const cols = () => buffer().then((b) => [...b.matchAll(/cols-(\d+)/g)].map((m) => Number(m[1])));
  const before = (await cols()).at(-1);
  await page.setViewportSize({ width: 900, height: 700 });
  await page.waitForTimeout(500);
  await run('echo cols-$(tput cols)');
  await printed(2);
  const after = (await cols()).at(-1);
  assert.ok(after < before, `columns shrink with the window (${before} -> ${after})`);
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('presets are suggested while typing and Tab takes one', async () => {
  await page.getByTestId('terminal-view').and(page.locator(`[data-session-id="${sid}"]`)).click();
  await page.keyboard.type('kubectl get');
  const list = page.getByTestId('terminal-suggestions');
  await list.waitFor();
  const first = await page.getByTestId('terminal-suggestion').first().textContent();
  assert.match(first, /kubectl get/);
  await page.keyboard.press('Tab');
  await list.waitFor({ state: 'detached' }).catch(() => {});
  const cmd = first.match(/kubectl get.*$/)[0].trim();
  await waitForText(cmd);
  await page.keyboard.press('Control+c');
});

test('entered commands are listed in the history and can be cleared', async () => {
  await run('echo hist-$((3*3))');
  await waitForText('hist-9');
  await page.getByTestId('bottom-tab-commands').click();
  await page.getByTestId('command-tab-history').click();
  const rows = page.getByTestId('history-command');
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=history-command]')]
    .some((e) => e.textContent.includes('echo hist-$((3*3))')), null, { timeout: 10000 });
  assert.ok((await rows.allTextContents()).some((t) => t.includes('printf')));
  await page.getByTestId('history-search').fill('HIST');
  assert.deepEqual(await rows.allTextContents(), ['echo hist-$((3*3))']);
  await page.getByTestId('history-clear').click();
  await page.getByText('暂无命令历史').waitFor();
  assert.deepEqual(await app.call('TerminalBind.GetCommandHistory', sid) ?? [], []);
});

test('a preset of the user is added, found, run into the prompt and deleted', async () => {
  await page.getByTestId('command-tab-presets').click();
  await page.getByTestId('preset-add').click();
  await page.getByTestId('preset-form-save').click();
  assert.equal((await page.getByTestId('preset-form-error').textContent()).trim(), '请填写命令名称和内容');
  await page.getByTestId('preset-form-name').fill('磁盘占用 e2e');
  await page.getByTestId('preset-form-command').fill('echo preset-$((5+5))');
  await page.getByTestId('preset-form-save').click();
  await page.getByTestId('preset-form').waitFor({ state: 'detached' });

  await page.getByTestId('preset-search').fill('ep5+5'); // characters in order
  const card = page.getByTestId('preset-card').filter({ hasText: '磁盘占用 e2e' });
  await card.waitFor();
  // Running fills the prompt without Enter.
  await card.getByTestId('preset-run').click();
  await waitForText('echo preset-$((5+5))');
  assert.ok(!(await buffer()).includes('preset-10'));
  await page.getByTestId('terminal-view').and(page.locator(`[data-session-id="${sid}"]`)).click();
  await page.keyboard.press('Enter');
  await waitForText('preset-10');

  await card.getByTestId('preset-delete').click();
  assert.equal((await page.getByTestId('dialog-message').textContent()).trim(),
    '确定删除命令「磁盘占用 e2e」？此操作不可撤销。');
  await page.getByTestId('dialog-confirm').click();
  await card.waitFor({ state: 'detached' });
  const presets = await app.call('TerminalBind.ListCommandPresets');
  assert.ok(!presets.some((p) => p.name === '磁盘占用 e2e'));
});

test('a flood of output stops promptly on Ctrl+C', async () => {
  await run('yes flood-line');
  await waitForText('flood-line\nflood-line\nflood-line');
  await page.waitForTimeout(1500);
  const started = Date.now();
  await page.keyboard.press('Control+c');
  await run('echo after-$((6*7))');
  await waitForText('after-42', { timeout: 15000 });
  const took = Date.now() - started;
  assert.ok(took < 15000, `interrupted in ${took} ms`);
});

test('exiting the shell shows the overlay, and reconnecting opens a new shell', async () => {
  await run('exit');
  const overlay = page.getByTestId('terminal-disconnected');
  await overlay.waitFor();
  assert.equal((await page.getByTestId('terminal-disconnected-message').textContent()).trim(), '本地终端进程已退出');
  assert.equal((await page.getByTestId('status-text').textContent()).trim(), '已断开');
  await page.getByTestId('terminal-reconnect').click();
  await page.locator('[data-testid=terminal-tab][data-active=true][data-status=connected]').waitFor();
  const next = await activeTab().getAttribute('data-session-id');
  assert.notEqual(next, sid);
  assert.equal(await page.getByTestId('terminal-tab').count(), 1);
  sid = next;
  await run('echo back-$((2+3))');
  await waitForText('back-5');

  await page.getByTestId('terminal-tab-close').click();
  await page.getByTestId('terminal-empty').waitFor();
  assert.equal((await page.getByTestId('status-text').textContent()).trim(), '未连接');
  assert.deepEqual(app.consoleErrors, []);
});
