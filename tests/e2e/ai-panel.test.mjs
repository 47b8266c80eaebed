// The assistant panel as an ops engineer uses it beside a local shell, against the scripted
// chat-completions service: a model configured on the settings page (the key never comes
// back), a streamed answer with a table and a code block, a command run in the background
// with its output in its step and echoed in the terminal (a line the user typed and did not
// submit stays unrun and is drawn again below the echo), a high-risk command confirmed from
// its card and run in the next round, a critical one locked behind the unlock word, Esc
// stopping a slow stream, "/cmd" filling the terminal's input line (a risky one through the
// risk dialog; a suggestion with a carriage return refused, one over two lines filled as one
// line and shown), stored conversations with and without readable steps, hostile replies that
// must stay inert, and the execution mode read back after a reload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, firstRunUnlock } from './harness.mjs';

const FIXTURE = new URL('../fixtures/chat_service/chat_service.mjs', import.meta.url).pathname;
const SHOTS = '/tmp/shots';
const KEY = 'sk-e2e-never-shown-4711';

let app;
let page;
let service;
let chatBase;
let sessionId;

function startChatService() {
  const child = spawn(process.execPath, [FIXTURE], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (c) => {
      out += c.toString();
      const m = out.match(/PORT (\d+)/);
      if (m) resolve({ child, base: `http://127.0.0.1:${m[1]}` });
    });
    child.on('exit', (code) => reject(new Error('chat service exited ' + code)));
  });
}

/** Queues the scripted model's next replies. */
async function script(...replies) {
  const res = await fetch(`${chatBase}/script/main`, { method: 'POST', body: JSON.stringify(replies) });
  assert.equal(res.status, 200);
}

/** Polls `check` (in this process) until it answers true; fails after `timeout` ms. */
async function until(check, what, timeout = 30000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('gave up waiting: ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const waitFor = (fn, arg, timeout = 30000) => page.waitForFunction(fn, arg, { timeout, polling: 50 });
const buffer = (id) => page.evaluate((i) => window.__velmoraTerminals?.[i]?.readBuffer() ?? '', id);
const lastReply = () => page.getByTestId('ai-message-assistant').last();
const input = () => page.getByTestId('ai-input');

async function send(text) {
  await input().fill(text);
  await input().press('Enter');
}

/** Waits until no reply streams and the send button is back. */
async function settled() {
  await waitFor(() => !document.querySelector('[data-testid=ai-message-assistant][data-streaming=true]')
    && !!document.querySelector('[data-testid=ai-send]'));
}

before(async () => {
  ({ child: service, base: chatBase } = await startChatService());
  app = await startApp();
  page = app.page;
  await page.evaluate(() => localStorage.setItem('velmora-e2e', '1'));
  await page.reload();
  await firstRunUnlock(page);
  mkdirSync(SHOTS, { recursive: true });
});

after(async () => {
  await app?.stop();
  service?.kill();
});

test('assistant journey', async () => {
  // --- the settings page: a configuration for the scripted model, the key written only ---
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-nav-ai').click();
  await page.getByTestId('ai-config-empty').waitFor();
  await page.getByTestId('ai-config-new').click();
  await page.getByTestId('ai-form-model').fill('scripted');
  await page.getByTestId('ai-form-base-url').fill(`${chatBase}/s/script-main`);
  await page.getByTestId('ai-form-api-key').fill(KEY);
  await page.getByTestId('ai-form-save').click();
  await page.getByTestId('ai-config-row').waitFor();
  // A second configuration whose model streams slowly, for stopping a reply.
  await page.getByTestId('ai-config-new').click();
  await page.getByTestId('ai-form-model').fill('slow-model');
  await page.getByTestId('ai-form-base-url').fill(`${chatBase}/s/slow`);
  await page.getByTestId('ai-form-save').click();
  await waitFor(() => document.querySelectorAll('[data-testid=ai-config-row]').length === 2);
  // Editing shows an empty key field; the key is nowhere in the page or the listing.
  await page.getByTestId('ai-config-edit').first().click();
  assert.equal(await page.getByTestId('ai-form-api-key').inputValue(), '');
  assert.equal(await page.getByTestId('ai-form-api-key').getAttribute('type'), 'password');
  assert.ok(!(await page.content()).includes(KEY));
  assert.ok(!JSON.stringify(await app.call('AiBind.ListAiConfigs')).includes(KEY));
  // The round limit is clamped before saving.
  await page.getByTestId('ai-rounds').fill('80');
  await page.getByTestId('ai-rounds').press('Tab');
  await until(async () => (await app.call('AiBind.GetAiMaxAgentRounds')) === 50, 'rounds saved');
  assert.equal(await page.getByTestId('ai-rounds').inputValue(), '50');
  await page.getByTestId('settings-close').click();

  // --- a local shell and the panel beside it ---
  await page.getByTestId('status-bar').click();
  await page.keyboard.press('Control+Shift+L');
  await page.locator('[data-testid=terminal-tab][data-active=true][data-status=connected]').waitFor();
  sessionId = await page.locator('[data-testid=terminal-tab][data-active=true]').getAttribute('data-session-id');
  // The panel below resizes the terminal; bash drops a size change that lands while it is
  // still starting (before its line editor watches for one), so wait for the prompt.
  await waitFor((i) => /[#$] *$/.test((window.__velmoraTerminals?.[i]?.readBuffer() ?? '').trimEnd() + ' '), sessionId);
  await page.keyboard.press('Control+Shift+A');
  await page.getByTestId('ai-panel').waitFor();
  const panelWidth = async () => Math.round((await page.getByTestId('ai-panel').boundingBox()).width);
  assert.equal(await panelWidth(), 560);
  // Resized from its left edge, within 320..1000 px.
  const edge = await page.getByTestId('ai-panel-resize').boundingBox();
  const drag = async (dx) => {
    const x = edge.x + edge.width / 2;
    const y = edge.y + edge.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + dx, y, { steps: 4 });
    await page.mouse.up();
  };
  await drag(400);
  assert.equal(await panelWidth(), 320);
  edge.x = (await page.getByTestId('ai-panel-resize').boundingBox()).x;
  await drag(-240);
  assert.equal(await panelWidth(), 560);
  await page.getByTestId('ai-empty').waitFor();
  await waitFor(() => !document.querySelector('[data-testid=ai-unconfigured]'));
  await page.getByTestId('ai-model').click();
  await page.getByTestId('ai-model-menu').getByText('scripted', { exact: true }).click();

  // --- a streamed answer with a table and a code block ---
  // Long enough to arrive in well over a hundred fragments.
  const answer = '我先说明一下检查的方法。'.repeat(50) + '\n\n磁盘使用情况如下：\n\n| 挂载点 | 使用率 |\n|---|---|\n| / | 42% |\n| /var | 77% |\n\n'
    + '清理日志可以用：\n\n```bash\njournalctl --vacuum-size=200M\n```\n\n以上。';
  await script(answer);
  // Every distinct state of the growing text, seen by the page itself.
  await page.evaluate(() => {
    window.__aiStates = new Set();
    const root = document.querySelector('[data-testid=ai-messages]');
    new MutationObserver(() => {
      const live = document.querySelector('[data-testid=ai-message-assistant][data-streaming=true] [data-testid=ai-step-text]');
      if (live) window.__aiStates.add(live.textContent.length);
    }).observe(root, { subtree: true, childList: true, characterData: true });
  });
  await send('看看磁盘');
  await settled();
  const states = await page.evaluate(() => window.__aiStates.size);
  assert.ok(states >= 3, `the answer grew in several steps (saw ${states})`);
  const ans = lastReply().getByTestId('ai-answer');
  assert.equal(await ans.locator('table td').count(), 4);
  assert.equal(await ans.locator('pre code').textContent(), 'journalctl --vacuum-size=200M\n');
  assert.equal(await ans.locator('.md-copy').count(), 1);
  assert.equal(await lastReply().getByTestId('ai-section').count(), 0, 'a plain answer has no section');

  // --- a command run in the background: its output in its step and in the terminal ---
  await script('<command>\necho ai-bg-$((6*7))\n</command>', '输出是 ai-bg-42，一切正常。');
  await send('跑一下 echo');
  await settled();
  const exec = lastReply().getByTestId('ai-step-exec');
  await lastReply().getByTestId('ai-section-toggle').click();
  assert.equal(await exec.getAttribute('data-done'), 'true');
  assert.equal(await exec.getByTestId('ai-step-exec-command').textContent(), '$ echo ai-bg-$((6*7))');
  assert.match(await exec.getByTestId('ai-step-exec-output').textContent(), /ai-bg-42/);
  assert.match(await lastReply().getByTestId('ai-answer').textContent(), /一切正常/);
  await waitFor((i) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes('echo ai-bg-$((6*7))'), sessionId);

  // --- a line typed at the prompt and not submitted: a background run never presses Enter ---
  const termView = page.locator(`[data-testid=terminal-view][data-session-id="${sessionId}"]`);
  await termView.click();
  await page.keyboard.type("echo velmora-pending''-line");
  await waitFor((i) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes("velmora-pending''-line"), sessionId);
  await script('<command>\necho ai-bg-second\n</command>', '好。');
  await send('再跑一次');
  await settled();
  // The view draws the interrupted line again below the echo; the shell still holds it.
  await waitFor((i) => {
    const text = window.__velmoraTerminals?.[i]?.readBuffer() ?? ''
    return text.includes('ai-bg-second') && text.trimEnd().endsWith("echo velmora-pending''-line")
  }, sessionId);
  await termView.click();
  await page.keyboard.press('Control+C');
  await page.keyboard.type("echo velmora-after''-mark\n");
  await waitFor((i) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes('velmora-after-mark'), sessionId);
  assert.ok(!(await buffer(sessionId)).includes('velmora-pending-line'), 'the typed line never ran');

  // --- a high-risk command: confirmed from its card, run in round two ---
  const victim = join(app.root, 'victim');
  mkdirSync(join(victim, 'sub'), { recursive: true });
  await script(`<command>\nrm -r ${victim}\n</command>`, '已删除。');
  await send('删掉那个目录');
  const card = lastReply().getByTestId('ai-step-confirm');
  await card.waitFor();
  assert.equal(await card.getAttribute('data-risk'), 'high');
  assert.equal(await lastReply().getByTestId('ai-section-heading').textContent(), '等待用户确认…');
  assert.ok(existsSync(victim), 'nothing runs before the answer');
  await card.getByTestId('ai-confirm-run').click();
  await settled();
  // Done: the steps fold into the closed "思考过程" section.
  assert.equal(await lastReply().getByTestId('ai-section-heading').textContent(), '思考过程');
  await lastReply().getByTestId('ai-section-toggle').click();
  assert.equal(await card.getAttribute('data-resolved'), 'executed');
  assert.equal(await lastReply().getByTestId('ai-step-exec-command').textContent(), `$ rm -r ${victim}`);
  assert.ok(!existsSync(victim), 'the confirmed command ran');

  // --- a critical command: "执行" stays disabled until the unlock word ---
  await script('<command>\nmkfs.ext4 /dev/velmora-e2e-none\n</command>', '已跳过格式化。');
  await send('格式化那块盘');
  const crit = lastReply().getByTestId('ai-step-confirm');
  await crit.waitFor();
  assert.equal(await crit.getAttribute('data-risk'), 'critical');
  const run = crit.getByTestId('ai-confirm-run');
  assert.ok(await run.isDisabled());
  await crit.getByTestId('ai-confirm-unlock').fill('ecmi');
  assert.ok(await run.isDisabled());
  await crit.getByTestId('ai-confirm-unlock').fill('ECMIE');
  assert.ok(await run.isDisabled());
  await crit.getByTestId('ai-confirm-unlock').fill('ecmie');
  assert.ok(await run.isEnabled());
  await crit.getByTestId('ai-confirm-skip').click();
  await settled();
  await lastReply().getByTestId('ai-section-toggle').click();
  assert.equal(await crit.getAttribute('data-resolved'), 'skipped');

  // --- Esc stops a slow stream; screenshots mid-stream in two themes ---
  await page.getByTestId('ai-model').click();
  await page.getByTestId('ai-model-menu').getByText('slow-model', { exact: true }).click();
  await send('慢慢说');
  await waitFor(() => (document.querySelector('[data-testid=ai-message-assistant][data-streaming=true] [data-testid=ai-step-text]')?.textContent ?? '').length >= 5);
  await page.getByTestId('ai-stop').waitFor();
  await page.screenshot({ path: join(SHOTS, 'ai-panel-mocha.png') });
  await page.evaluate(() => document.activeElement?.blur());
  await page.getByTestId('settings-button').click();
  await page.getByTestId('theme-card-latte').click();
  await page.getByTestId('settings-close').click();
  await waitFor(() => document.documentElement.getAttribute('data-theme') === 'latte');
  await page.screenshot({ path: join(SHOTS, 'ai-panel-latte.png') });
  await input().focus();
  await page.keyboard.press('Escape');
  await page.getByTestId('ai-send').waitFor();
  assert.equal(await page.getByTestId('ai-stop').count(), 0);
  assert.equal(await lastReply().getAttribute('data-streaming'), 'false');
  // The backend request ended too.
  await until(async () => (await (await fetch(chatBase + '/open')).json()) === 0, 'the slow stream closed');
  await page.getByTestId('ai-model').click();
  await page.getByTestId('ai-model-menu').getByText('scripted', { exact: true }).click();

  // --- "/cmd" fills the terminal's input line (not run); a risky one asks first ---
  await script('printf velmora-fill-%s ok');
  await input().fill('/');
  await page.getByTestId('ai-slash-menu').waitFor();
  await input().press('Enter'); // the first entry: /cmd
  await page.getByTestId('ai-chip').waitFor();
  await send('打印一个标记');
  await settled();
  await lastReply().getByTestId('ai-suggestion-fill').click();
  await waitFor((i) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes('printf velmora-fill-%s ok'), sessionId);
  assert.ok(!(await buffer(sessionId)).includes('velmora-fill-ok'), 'filled, not run');
  await page.locator(`[data-testid=terminal-view][data-session-id="${sessionId}"]`).click();
  await page.keyboard.press('Enter');
  await waitFor((i) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes('velmora-fill-ok'), sessionId);

  await page.getByTestId('ai-chip').getByTitle('移除').click();
  await script('rm -rf /tmp/velmora-e2e-nothing');
  await send('/cmd 删除临时目录');
  await settled();
  await lastReply().getByTestId('ai-suggestion-fill').click();
  const dialog = page.getByTestId('risk-dialog');
  await dialog.waitFor();
  assert.equal(await page.getByTestId('risk-dialog-title').textContent(), '高危命令确认');
  await page.getByTestId('risk-dialog-cancel').click();
  assert.ok(!(await buffer(sessionId)).includes('velmora-e2e-nothing'), 'cancelled: nothing filled');

  // A carriage return inside a suggestion would run it at the prompt: refused, nothing to fill.
  await script('echo velmora-safe\rrm -rf /tmp/velmora-e2e-cr');
  await send('/cmd 回车');
  await settled();
  assert.match(await lastReply().getByTestId('ai-answer').textContent(), /命令包含控制字符/);
  assert.equal(await lastReply().getByTestId('ai-suggestion').count(), 0);
  // Two lines fill as one line, not run; the panel shows what it typed.
  await script('cd /tmp\nls velmora-e2e-two-lines');
  await send('/cmd 两行');
  await settled();
  await lastReply().getByTestId('ai-suggestion-fill').click();
  await waitFor((i) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes('cd /tmp; ls velmora-e2e-two-lines'), sessionId);
  assert.equal(await page.getByTestId('ai-fill-text').textContent(), 'cd /tmp; ls velmora-e2e-two-lines');
  assert.equal(await page.getByTestId('ai-fill-note').getAttribute('data-changed'), 'true');
  assert.ok(!/cannot access|No such file/.test(await buffer(sessionId)), 'filled, not run');
  await termView.click();
  await page.keyboard.press('Control+C');

  // --- hostile replies render inert ---
  await script('看这里 <img src=x onerror="window.__pwned=1"> 和 [点我](javascript:window.__pwned=2) 以及 '
    + '<a href="javascript:window.__pwned=3" onclick="window.__pwned=4">这个</a> <svg onload="window.__pwned=5"></svg>'
    + '\x1b[31m红色\x1b[0m');
  await send('给我个链接');
  await settled();
  const bad = lastReply().getByTestId('ai-answer');
  assert.equal(await bad.locator('img, svg, script, [onerror], [onclick], [onload]').count(), 0);
  for (const a of await bad.locator('a').all()) {
    assert.ok(!/^javascript:/i.test((await a.getAttribute('href')) ?? ''));
    await a.click();
  }
  assert.match(await bad.textContent(), /红色/);
  assert.ok(!(await bad.textContent()).includes('\x1b'));
  // Hostile Markdown through the page's own renderer: large, deep, broken, raw HTML, escapes.
  const probe = await page.evaluate(() => {
    const r = window.__velmoraMarkdown.render;
    const div = document.createElement('div');
    const inputs = [
      '# big\n\n' + ('段落 **粗** `码` <b>x</b>\n\n'.repeat(40000)),
      Array.from({ length: 3000 }, (_, i) => ' '.repeat(i * 2) + '- 层').join('\n'),
      '```js\nunclosed <img src=x onerror="window.__pwned=6">\n\n# still code',
      '<details open><summary>s</summary><iframe src="javascript:window.__pwned=7"></iframe></details>',
      '<math><mi xlink:href="javascript:window.__pwned=8">x</mi></math><form><input autofocus onfocus="window.__pwned=9"></form>',
      '\x1b]8;;javascript:window.__pwned=10\x07link\x1b]8;;\x07 \x1b[2J',
    ];
    const out = [];
    for (const text of inputs) {
      div.innerHTML = r(text);
      document.body.appendChild(div);
      out.push({
        len: div.innerHTML.length,
        bad: div.querySelectorAll('img, svg, math, iframe, form, input, script, style, [onerror], [onload], [onfocus]').length,
        js: [...div.querySelectorAll('a')].filter((a) => /^\s*javascript:/i.test(a.getAttribute('href') ?? '')).length,
      });
      div.remove();
    }
    return out;
  });
  for (const p of probe) {
    assert.equal(p.bad, 0);
    assert.equal(p.js, 0);
    assert.ok(p.len > 0);
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'no script ran');

  // --- stored conversations: steps come back; unreadable meta gives text without steps ---
  const hostConvs = await app.call('AiBind.ListAiConversations', 'local');
  assert.equal(hostConvs.length, 1);
  const convId = hostConvs[0].id;
  const stored = await app.call('AiBind.ListAiMessages', convId);
  const withExec = stored.find((m) => m.role === 'assistant' && m.content.includes('ai-bg-42'));
  assert.equal(JSON.parse(withExec.meta).steps.filter((s) => s.type === 'exec').length, 1);
  const other = await app.call('AiBind.CreateAiConversation', 'local', '旧对话');
  await app.call('AiBind.AppendAiMessage', other, 'user', '以前的问题', '{}');
  await app.call('AiBind.AppendAiMessage', other, 'assistant', '以前的回答', 'not json {');
  await app.call('AiBind.AppendAiMessage', other, 'assistant', '空的 meta', '');
  await page.getByTestId('ai-history').click();
  await page.getByTestId('ai-history-item').filter({ hasText: '旧对话' }).click();
  await waitFor(() => document.querySelectorAll('[data-testid=ai-message-assistant]').length === 2);
  assert.equal(await page.getByTestId('ai-section').count(), 0);
  assert.deepEqual((await page.getByTestId('ai-answer').allTextContents()).map((t) => t.trim()), ['以前的回答', '空的 meta']);
  await page.getByTestId('ai-history').click();
  await page.getByTestId('ai-history-item').filter({ hasNotText: '旧对话' }).click();
  await waitFor(() => document.querySelectorAll('[data-testid=ai-section]').length >= 2);

  // --- "智能诊断" on the terminal's selection: a new conversation with a diagnosis card ---
  const view = page.locator(`[data-testid=terminal-view][data-session-id="${sessionId}"]`);
  await view.click();
  await waitFor(() => !!document.activeElement?.closest('[data-testid=terminal-view]'));
  await page.keyboard.type("echo 'cat: /etc/velmora.conf: Permission denied'\n");
  await waitFor((i) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').split('Permission denied').length > 2, sessionId)
    .catch(async (e) => { console.log('BUF', JSON.stringify((await buffer(sessionId)).slice(-600)), await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 200))); throw e; });
  await script('文件权限不足。修复：\nchmod 644 /etc/velmora.conf');
  await view.click({ button: 'right' });
  await page.getByTestId('terminal-menu-selectAll').click();
  await view.click({ button: 'right' });
  await page.getByTestId('terminal-menu-diagnose').click();
  const diag = lastReply().getByTestId('ai-diagnosis');
  await diag.waitFor();
  await settled();
  assert.equal(await page.getByTestId('ai-message-user').count(), 1, 'a new conversation');
  assert.match(await page.getByTestId('ai-message-user').textContent(), /^\/diag [\s\S]*Permission denied/);
  await diag.getByTestId('ai-diagnosis-command').filter({ hasText: 'chmod 644 /etc/velmora.conf' }).getByText('填入', { exact: true }).click();
  // A change under /etc rates high: filling it asks first.
  await page.getByTestId('risk-dialog').waitFor();
  await page.getByTestId('risk-dialog-confirm').click();
  await waitFor((i) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes('chmod 644 /etc/velmora.conf'), sessionId);

  // The call log page lists the consented command.
  await page.getByTestId('bottom-tab-ai-ops').click();
  await page.getByTestId('ai-call-log-row').filter({ hasText: victim }).waitFor();

  // Ctrl+Shift+A closes the panel again, also from the terminal.
  await page.locator(`[data-testid=terminal-view][data-session-id="${sessionId}"]`).click();
  await page.keyboard.press('Control+Shift+A');
  await page.getByTestId('ai-panel').waitFor({ state: 'hidden' });
  assert.deepEqual(app.consoleErrors, []);

  // --- the execution mode lives in the backend: a reloaded page shows it ---
  await app.call('AiBind.SetExecMode', 'pty');
  await page.reload();
  await page.getByTestId('unlock-password').fill('correct horse battery');
  await page.getByTestId('unlock-submit').click();
  await page.getByTestId('status-bar').waitFor();
  await page.getByTestId('status-bar').click();
  if (!(await page.getByTestId('ai-panel').isVisible())) await page.keyboard.press('Control+Shift+A');
  await waitFor(() => document.querySelector('[data-testid=ai-mode]')?.textContent?.trim() === 'PTY');
  await app.call('AiBind.SetExecMode', 'background');
});
