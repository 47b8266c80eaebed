// Several shells in one tab and typing into several at once: a tab split right and down by
// keys (each new pane a shell of its own), input typed into each pane reaching only that
// pane, focus moved with Alt+arrows and a pane maximised and back; a reload finds the panes
// in their layout with their output; a broadcast group of two panes of the tab and an SSH
// tab (through the fixture sshd) gets typed input and a confirmed multi-line paste once in
// each member and nothing in the pane left out; the hidden member's tab shows the badge; a
// member whose session ends leaves the group; the user stops the broadcast; Ctrl+Shift+W
// closes a pane and its neighbour takes the space. After a SIGKILL the next start offers the
// workspace back and restoring opens the panes in their layout, each a working shell, a local
// shell in the folder it had changed to; Enter on
// the disconnected overlay reconnects a pane in place. Recording a pane writes its output to an
// asciicast file, without a password typed at a prompt. An SSH pane whose link dropped while
// tmux held it reconnects with Enter and, once the user agrees, goes back into the session.
import { test, before, after } from 'node:test';
import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { startApp, firstRunUnlock, startSshd, stopSshd, fixtureHost } from './harness.mjs';

const PASSWORD = 'correct horse battery';
let app;
let page;
let sshd = null;
let sshdDir = '';

before(async () => {
  app = await startApp();
  page = app.page;
  // Exposes window.__velmoraTerminals[id].readBuffer() (the terminal's text).
  await page.evaluate(() => localStorage.setItem('velmora-e2e', '1'));
  await page.reload();
  await firstRunUnlock(page, PASSWORD);
  sshdDir = mkdtempSync(join(tmpdir(), 'velmora-e2e-sshd-'));
  sshd = startSshd(sshdDir, 'SSH member of the broadcast');
});

after(async () => {
  await app?.stop();
  if (sshdDir) stopSshd(sshdDir);
});

const buffer = (id) => page.evaluate((i) => window.__velmoraTerminals?.[i]?.readBuffer() ?? '', id);
const waitFor = (fn, arg, timeout = 20000) => page.waitForFunction(fn, arg, { timeout, polling: 50 });
// On a timeout the error says what the pane showed and where the keyboard was.
const waitForText = (id, text) =>
  waitFor(([i, t]) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes(t), [id, text]).catch(
    async (err) => {
      const focus = await page.evaluate(() =>
        document.activeElement?.closest('[data-session-id]')?.getAttribute('data-session-id') ?? document.activeElement?.tagName,
      );
      throw new Error(`${err.message}\n"${text}" not in ${id} (keyboard in ${focus}):\n${(await buffer(id)).slice(-2000)}`);
    },
  );
const slot = (id) => page.locator(`[data-testid=terminal-pane-slot][data-session-id="${id}"]`);
const view = (id) => page.locator(`[data-testid=terminal-view][data-session-id="${id}"]`);
const focusedId = () => page.locator('[data-testid=terminal-pane-slot][data-focused=true]').getAttribute('data-session-id');
const count = (hay, needle) => hay.split(needle).length - 1;

/** The id of the pane that took the focus after a split, once its shell runs. */
async function newPane(before) {
  const handle = await waitFor((old) => {
    const el = document.querySelector('[data-testid=terminal-pane-slot][data-focused=true]');
    const id = el?.getAttribute('data-session-id') ?? '';
    return id && !old.includes(id) && !id.startsWith('pending-') && window.__velmoraTerminals?.[id] ? id : null;
  }, before);
  return handle.jsonValue();
}

async function typeInto(id, line) {
  await view(id).click();
  // Keys go where the focus is: wait for the pane's own input to hold it.
  await waitFor(
    (i) => document.activeElement?.closest('[data-testid=terminal-view]')?.getAttribute('data-session-id') === i,
    id,
  );
  await page.keyboard.type(line + '\n');
}

async function menu(id, action) {
  await view(id).click({ button: 'right' });
  await page.getByTestId(`terminal-menu-${action}`).click();
}

test('split panes, broadcast to chosen panes, and the layout after a reload', async () => {
  // A local shell, split right (B) and B split down (C): three shells in one tab.
  await page.getByTestId('shell-picker').click();
  await page.getByTestId('shell-picker-item').first().click();
  await page.locator('[data-testid=terminal-tab][data-active=true][data-status=connected]').waitFor();
  const a = await page.locator('[data-testid=terminal-tab][data-active=true]').getAttribute('data-session-id');
  await view(a).click();
  await page.keyboard.press('Control+Shift+D');
  const b = await newPane([a]);
  await page.keyboard.press('Control+Shift+E');
  const c = await newPane([a, b]);
  await page.locator('[data-testid=terminal-tab][data-panes="3"]').waitFor();
  assert.equal(await page.getByTestId('terminal-tab').count(), 1, 'the panes share one tab');

  // Side by side and one above the other, each its own size.
  const [ra, rb, rc] = await Promise.all([a, b, c].map((id) => slot(id).boundingBox()));
  assert.ok(rb.x > ra.x + ra.width / 2 && Math.abs(rb.x - rc.x) < 2, 'B and C right of A');
  assert.ok(rc.y > rb.y + rb.height / 2, 'C below B');

  // Each pane's input reaches its own shell only ($((..)) shows in the output, not the echo).
  await typeInto(a, 'echo in-a-$((1+1))');
  await typeInto(b, 'echo in-b-$((2+2))');
  await typeInto(c, 'echo in-c-$((3+3))');
  await Promise.all([waitForText(a, 'in-a-2'), waitForText(b, 'in-b-4'), waitForText(c, 'in-c-6')]);
  assert.ok(!(await buffer(a)).includes('in-b-4') && !(await buffer(b)).includes('in-c-6'));

  // Focus moves by Alt+arrows; at the edge the key stays with the shell.
  await view(c).click();
  await page.keyboard.press('Alt+ArrowUp');
  assert.equal(await focusedId(), b);
  await page.keyboard.press('Alt+ArrowLeft');
  assert.equal(await focusedId(), a);
  await page.keyboard.press('Alt+ArrowLeft');
  assert.equal(await focusedId(), a);

  // Maximise the focused pane and back.
  await page.keyboard.press('Control+Shift+Enter');
  await slot(b).waitFor({ state: 'hidden' });
  assert.ok(await slot(a).isVisible());
  await page.keyboard.press('Control+Shift+Enter');
  await slot(b).waitFor({ state: 'visible' });

  // An SSH session opened by a script comes as a tab of its own after the reload.
  let remote = null;
  if (sshd) {
    const hostId = await app.call('HostBind.AddHost', fixtureHost(sshd, 'panes-fixture'));
    remote = await app.call('ConnectionBind.ConnectSSH', hostId);
  }

  // A reload finds the three panes in their layout, with what they printed.
  await page.reload();
  await page.getByTestId('unlock-password').fill(PASSWORD);
  await page.getByTestId('unlock-submit').click();
  await page.locator('[data-testid=terminal-tab][data-panes="3"]').waitFor();
  await Promise.all([waitForText(a, 'in-a-2'), waitForText(b, 'in-b-4'), waitForText(c, 'in-c-6')]);
  const [ra2, rb2, rc2] = await Promise.all([a, b, c].map((id) => slot(id).boundingBox()));
  assert.ok(rb2.x > ra2.x + ra2.width / 2 && rc2.y > rb2.y + rb2.height / 2, 'the same layout');
  if (remote) await page.locator(`[data-testid=terminal-tab][data-session-id="${remote}"]`).waitFor();

  // The group: every pane of the tab, without C, and every SSH pane.
  await page.locator(`[data-testid=terminal-tab][data-panes="3"]`).click();
  await menu(a, 'broadcastTab');
  await menu(c, 'broadcastToggle');
  if (remote) await menu(a, 'broadcastSsh');
  const size = remote ? 3 : 2;
  await page.locator(`[data-testid=broadcast-badge][data-size="${size}"]`).first().waitFor();
  assert.equal(await page.getByTestId('broadcast-frame').and(page.locator(`[data-session-id="${c}"]`)).count(), 0);
  if (remote) {
    // The hidden member's tab says it is in the group.
    await page.locator(`[data-testid=terminal-tab][data-session-id="${remote}"] [data-testid=terminal-tab-broadcast]`).waitFor();
  }

  // Typed into A: every member runs it once; C does not.
  await typeInto(a, 'echo bc-$((40+2))');
  const members = remote ? [a, b, remote] : [a, b];
  await Promise.all(members.map((id) => waitForText(id, 'bc-42')));
  await typeInto(c, 'echo only-c-$((5+5))');
  await waitForText(c, 'only-c-10');
  assert.ok(!(await buffer(c)).includes('bc-42'), 'a pane outside the group gets nothing');
  for (const id of members) assert.equal(count(await buffer(id), 'bc-42'), 1, `once in ${id}`);

  // A paste of two lines asks once, then reaches every member once.
  await view(b).click();
  await page.evaluate((id) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', 'echo p1-$((7*3))\necho p2-$((7*4))\n');
    const target = document.querySelector(`[data-testid=terminal-view][data-session-id="${id}"] textarea`);
    target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, b);
  await page.getByTestId('dialog-confirm').click();
  // A shell that asked for bracketed paste holds the pasted lines until Enter (typed once,
  // it reaches every member too).
  await view(b).click();
  await page.keyboard.press('Enter');
  await Promise.all(members.map((id) => waitForText(id, 'p2-28')));
  for (const id of members) assert.equal(count(await buffer(id), 'p1-21'), 1, `the paste once in ${id}`);
  assert.equal(await page.getByTestId('dialog').count(), 0, 'one question for all members');

  // A member whose session ends leaves the group; the rest stay in it.
  if (remote) {
    await app.call('ConnectionBind.Disconnect', remote);
    await page.locator('[data-testid=broadcast-badge][data-size="2"]').first().waitFor();
  }

  // Only the user ends the broadcast.
  await page.getByTestId('broadcast-stop').first().click();
  await page.getByTestId('broadcast-frame').first().waitFor({ state: 'detached' });

  // Ctrl+Shift+W closes the focused pane; its neighbour takes the space.
  await view(c).click();
  await page.keyboard.press('Control+Shift+W');
  await page.locator('[data-testid=terminal-tab][data-panes="2"]').waitFor();
  await slot(c).waitFor({ state: 'detached' });
  assert.equal(await focusedId(), b, 'the pane above takes the focus');
  const rb3 = await slot(b).boundingBox();
  assert.ok(rb3.height > rb2.height * 1.5, 'B fills the column');

  // Recording a pane: its output goes to a .cast file; a password typed with echo off is not in it.
  await menu(a, 'recordToggle');
  await page.getByTestId('recording-badge').waitFor();
  // The prompt comes once echo is off, and it is awaited as printed ("pw2: "), not as the
  // command line's echo: keys typed while the line editor still holds the terminal raw keep
  // their Enter as a bare CR, which read does not take as the end of the line.
  await typeInto(a, "stty -echo; printf 'pw%s: ' 2; read -r x; stty echo; echo got-$((${#x}+0))");
  await waitForText(a, 'pw2: ');
  await page.keyboard.type('hunter2-secret\n');
  await waitForText(a, 'got-14');
  await menu(a, 'recordToggle');
  await page.getByTestId('recording-badge').waitFor({ state: 'detached' });
  // The badge goes at once; the notice follows when the backend has closed the file.
  const notice = page.getByTestId('recording-notice').filter({ hasText: '录像已保存' });
  await notice.waitFor();
  assert.match(await notice.textContent(), /录像已保存: .*\.cast/);
  const list = await app.call('RecordingBind.ListRecordings');
  assert.equal(list.length, 1);
  assert.equal(list[0].host, 'local');
  const lines = readFileSync(list[0].path, 'utf8').trim().split('\n');
  const header = JSON.parse(lines[0]);
  assert.equal(header.version, 3);
  assert.equal(header.input, false);
  assert.ok(header.term.cols > 0 && header.term.rows > 0);
  const events = lines.slice(1).map((l) => JSON.parse(l));
  assert.ok(events.every((e) => typeof e[0] === 'number' && e[0] >= 0 && ['o', 'r', 'x'].includes(e[1])));
  const recorded = events.filter((e) => e[1] === 'o').map((e) => e[2]).join('');
  assert.ok(recorded.includes('got-14'), 'the output is recorded');
  assert.ok(!recorded.includes('hunter2-secret'), 'the password is not');
  // The "录像" page lists it.
  await page.getByTestId('bottom-tab-recordings').click();
  const item = page.locator(`[data-testid=recording-item][data-path="${list[0].path}"]`);
  await item.waitFor();
  // Exported as asciicast v2 for older players: absolute times, the same output.
  await item.getByTestId('recording-export-v2').click();
  await page.getByTestId('recording-exported').filter({ hasText: '已导出' }).waitFor();
  const v2 = readFileSync(list[0].path.replace(/\.cast$/, '.v2.cast'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(v2[0].version, 2);
  assert.equal(v2[0].width, header.term.cols);
  const times = v2.slice(1).map((e) => e[0]);
  assert.ok(times.every((t, i) => i === 0 || t >= times[i - 1]), 'times only grow');
  assert.ok(v2.slice(1).filter((e) => e[1] === 'o').map((e) => e[2]).join('').includes('got-14'));
  assert.deepEqual(app.consoleErrors, []);
});

test('an SSH pane whose connection dropped inside tmux reconnects with Enter and goes back into the session', async (t) => {
  if (!sshd) return t.skip('no sshd');
  // Short enough for tmux's status line to show it whole ("[name] " fits its ten columns).
  const name = `vm${process.pid % 100000}`;
  const hostId = await app.call('HostBind.AddHost', fixtureHost(sshd, 'tmux-fixture'));
  try {
    await page.reload();
    await page.getByTestId('unlock-password').fill(PASSWORD);
    await page.getByTestId('unlock-submit').click();
    await page.getByTestId(`host-node-${hostId}`).dblclick();
    const sid = await (await waitFor(() => {
      const el = document.querySelector('[data-testid=terminal-tab][data-active=true][data-status=connected]');
      const id = el?.getAttribute('data-session-id') ?? '';
      return id.startsWith('ssh-') && window.__velmoraTerminals?.[id] ? id : null;
    })).jsonValue();
    // The login shell's parent is the server process of this connection.
    await typeInto(sid, 'echo server-pid-$PPID-end');
    await waitFor((i) => /server-pid-\d+-end/.test(window.__velmoraTerminals?.[i]?.readBuffer() ?? ''), sid);
    const serverPid = Number(/server-pid-(\d+)-end/.exec(await buffer(sid))[1]);
    await page.keyboard.type(`tmux new-session -s ${name}\n`);
    await waitForText(sid, `[${name}] 0:`);
    await page.keyboard.type('echo inside-$((6*7))\n');
    await waitForText(sid, 'inside-42');

    // The link drops (the server process dies): the overlay says so, and Enter reconnects.
    process.kill(serverPid, 'SIGKILL');
    await page.locator(`[data-testid=terminal-pane][data-session-id="${sid}"] [data-testid=terminal-disconnected]`).waitFor();
    await page.keyboard.press('Enter');
    // The new connection finds the session the pane was in and asks before going back in.
    await page.getByTestId('dialog').waitFor();
    assert.equal((await page.getByTestId('dialog-title').textContent()).trim(), '重新进入 tmux 会话');
    assert.ok((await page.getByTestId('dialog-message').textContent()).includes(`“${name}”`));
    const again = await (await waitFor((old) => {
      const el = document.querySelector('[data-testid=terminal-tab][data-active=true][data-status=connected]');
      const id = el?.getAttribute('data-session-id') ?? '';
      return id && id !== old && window.__velmoraTerminals?.[id] ? id : null;
    }, sid)).jsonValue();
    assert.equal(await buffer(again).then((b) => b.includes('tmux attach')), false, 'nothing typed before the answer');
    await page.getByTestId('dialog-confirm').click();
    // tmux draws the session again: the earlier output and its status line.
    await waitForText(again, 'inside-42');
    await waitForText(again, `[${name}] 0:`);
    assert.deepEqual(app.consoleErrors, []);
  } finally {
    try {
      execFileSync('tmux', ['kill-session', '-t', `=${name}`], { stdio: 'ignore' });
    } catch {
      // the session is already gone
    }
  }
});

test('after a SIGKILL the next start offers the workspace back', async () => {
  const dataDir = mkdtempSync(join(tmpdir(), 'velmora-e2e-ws-'));
  const workDir = join(mkdtempSync(join(tmpdir(), 'velmora-e2e-cwd-')), 'a project');
  mkdirSync(workDir);
  let first = null;
  let second = null;
  try {
    first = await startApp({ dataDir });
    const p1 = first.page;
    await firstRunUnlock(p1, PASSWORD);
    await p1.getByTestId('shell-picker').click();
    await p1.getByTestId('shell-picker-item').first().click();
    await p1.locator('[data-testid=terminal-tab][data-active=true][data-status=connected]').waitFor();
    await p1.locator('[data-testid=terminal-view]').first().click();
    await p1.keyboard.press('Control+Shift+E');
    await p1.locator('[data-testid=terminal-tab][data-panes="2"]').waitFor();
    // The new pane (below) changes folder: nothing the page sees, but the file learns it.
    const below = await (await p1.waitForFunction(() => {
      const list = [...document.querySelectorAll('[data-testid=terminal-pane-slot]')]
        .map((e) => e.getAttribute('data-session-id'));
      return list.length === 2 && !list.some((id) => id.startsWith('pending-')) ? list[1] : null;
    }, null, { timeout: 20000, polling: 50 })).jsonValue();
    await p1.locator(`[data-testid=terminal-view][data-session-id="${below}"]`).click();
    await p1.keyboard.type(`cd '${workDir}'\n`);
    // The file follows the page a moment after each change (no clean exit needed).
    const file = join(dataDir, 'workspace.json');
    const twoPanes = () => {
      try {
        const doc = JSON.parse(readFileSync(file, 'utf8'));
        return doc.tabs?.length === 1 && Object.keys(doc.tabs[0].panes).length === 2 &&
          doc.tabs[0].panes.p1?.cwd === workDir;
      } catch {
        return false;
      }
    };
    for (const deadline = Date.now() + 20000; !twoPanes(); ) {
      assert.ok(Date.now() < deadline, 'workspace.json has the two panes and where the lower one was');
      await new Promise((r) => setTimeout(r, 100));
    }
    const exited = new Promise((r) => first.child.once('exit', r));
    first.child.kill('SIGKILL');
    await exited;
    await first.stop();
    first = null;

    second = await startApp({ dataDir, env: {} });
    const page2 = second.page;
    await page2.evaluate(() => localStorage.setItem('velmora-e2e', '1'));
    await page2.reload();
    await page2.getByTestId('unlock-password').fill(PASSWORD);
    await page2.getByTestId('unlock-submit').click();
    await page2.getByTestId('workspace-offer').waitFor();
    assert.equal(await page2.getByTestId('workspace-offer-tab').count(), 1);
    assert.equal(await page2.getByTestId('terminal-tab').count(), 0, 'nothing opens by itself');
    await page2.getByTestId('workspace-restore').click();
    await page2.locator('[data-testid=terminal-tab][data-panes="2"][data-status=connected]').waitFor();
    const ids = await (await page2.waitForFunction(() => {
      const list = [...document.querySelectorAll('[data-testid=terminal-pane-slot]')]
        .map((e) => e.getAttribute('data-session-id'));
      return list.length === 2 && !list.some((id) => id.startsWith('pending-')) ? list : null;
    }, null, { timeout: 20000, polling: 50 })).jsonValue();
    assert.equal(ids.length, 2);
    const [top, bottom] = await Promise.all(ids.map((id) =>
      page2.locator(`[data-testid=terminal-pane-slot][data-session-id="${id}"]`).boundingBox()));
    assert.ok(Math.abs(top.x - bottom.x) < 2 && Math.abs(top.y - bottom.y) > top.height / 2, 'one above the other');
    const waitText = (id, t) => page2.waitForFunction(([i, s]) =>
      (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes(s), [id, t], { timeout: 20000, polling: 50 });
    for (const [i, id] of ids.entries()) {
      await waitFor2(page2, id);
      await page2.locator(`[data-testid=terminal-view][data-session-id="${id}"]`).click();
      await page2.keyboard.type(`echo back-${i}-$((${i}+10)) "$PWD"\n`);
      await waitText(id, `back-${i}-${i + 10} ${i === 1 ? workDir : ''}`);
    }

    // A shell that ended: Enter on the overlay opens a new one in the same pane.
    await page2.locator(`[data-testid=terminal-view][data-session-id="${ids[1]}"]`).click();
    await page2.keyboard.type('exit\n');
    await page2.getByTestId('terminal-disconnected').waitFor();
    await page2.keyboard.press('Enter');
    const again = await (await page2.waitForFunction((old) => {
      const el = document.querySelector('[data-testid=terminal-pane-slot][data-focused=true]');
      const id = el?.getAttribute('data-session-id') ?? '';
      return id && id !== old && window.__velmoraTerminals?.[id] ? id : null;
    }, ids[1], { timeout: 20000, polling: 50 })).jsonValue();
    await page2.locator('[data-testid=terminal-tab][data-panes="2"]').waitFor();
    await page2.keyboard.type('echo again-$((6*6))\n');
    await waitText(again, 'again-36');
    assert.deepEqual(second.consoleErrors, []);
  } finally {
    await first?.stop();
    await second?.stop();
    rmSync(dataDir, { recursive: true, force: true });
    rmSync(dirname(workDir), { recursive: true, force: true });
  }
});

/** A restored pane's view exists once its shell runs. */
function waitFor2(p, id) {
  return p.waitForFunction((i) => !!window.__velmoraTerminals?.[i], id, { timeout: 20000, polling: 50 });
}
