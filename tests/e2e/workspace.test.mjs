// The workspace as an ops engineer drives it from the keyboard: tabs opened and switched with
// keys, Ctrl+L left to a focused shell, a dialog that keeps every key to itself, find in the
// scroll-back, and locking the app while a pager and a running command keep their screens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, firstRunUnlock } from './harness.mjs';

const PASSWORD = 'correct horse battery';
let app;
let page;

before(async () => {
  app = await startApp();
  page = app.page;
  // Exposes window.__velmoraTerminals[id].readBuffer() (the terminal's text).
  await page.evaluate(() => localStorage.setItem('velmora-e2e', '1'));
  await page.reload();
  await firstRunUnlock(page, PASSWORD);
});
after(async () => { await app?.stop(); });

const buffer = (id) => page.evaluate((i) => window.__velmoraTerminals?.[i]?.readBuffer() ?? '', id);
const waitFor = (fn, arg, timeout = 20000) => page.waitForFunction(fn, arg, { timeout, polling: 50 });
const waitForText = (id, text) =>
  waitFor(([i, t]) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes(t), [id, text]);
const waitGone = (id, text) =>
  waitFor(([i, t]) => !(window.__velmoraTerminals?.[i]?.readBuffer() ?? t).includes(t), [id, text]);
const tabs = (p) => p.getByTestId('terminal-tab');
const activeId = () => page.locator('[data-testid=terminal-tab][data-active=true]').getAttribute('data-session-id');
const terminalFocused = () =>
  page.evaluate(() => !!document.activeElement?.closest('[data-testid=terminal-view]'));

/** Opens a local shell with Ctrl+Shift+L and answers its session id once connected. */
async function openLocal(count) {
  await page.keyboard.press('Control+Shift+L');
  return openLocalSettled(count);
}

/** Waits for the `count`th connected tab to be the active one with the keyboard; answers its id. */
async function openLocalSettled(count) {
  await waitFor((n) => document.querySelectorAll('[data-testid=terminal-tab][data-status=connected]').length === n, count);
  await page.locator('[data-testid=terminal-tab][data-active=true][data-status=connected]').waitFor();
  const id = await activeId();
  await waitFor(() => !!document.activeElement?.closest('[data-testid=terminal-view]'));
  return id;
}

test('keyboard journey: tabs, Ctrl+L to the shell, a dialog, search and the lock', async () => {
  // From outside any terminal Ctrl+Shift+L opens a shell, and the new terminal takes the keys.
  await page.getByTestId('status-bar').click();
  const first = await openLocal(1);
  await page.keyboard.type("printf 'marker-%s\\n' $((20+1))\n");
  await waitForText(first, 'marker-21');

  // Ctrl+L in a focused terminal is the shell's clear-screen: no new tab.
  await page.keyboard.press('Control+l');
  await waitGone(first, 'marker-21');
  await page.keyboard.type('echo cleared-$((2*2))\n');
  await waitForText(first, 'cleared-4');
  assert.equal(await tabs(page).count(), 1);

  // A dialog opened from the terminal (Ctrl+Shift+N: new host) keeps every key: typing goes
  // to its field, Tab cycles inside it, Ctrl+L opens no tab; closing it gives the terminal
  // the keyboard back, and the shell never saw a key.
  await page.keyboard.press('Control+Shift+N');
  const form = page.getByTestId('host-form');
  await form.waitFor();
  await waitFor(() => document.querySelector('[data-testid=host-form]')?.contains(document.activeElement));
  await page.keyboard.type('typed-in-dialog');
  await page.keyboard.press('Control+l');
  // Even focused on purpose, the terminal behind the dialog gets no key.
  await page.locator(`[data-testid=terminal-view][data-session-id="${first}"] textarea`).focus().catch(() => {});
  await page.keyboard.type('typed-behind');
  for (let i = 0; i < 25; i++) {
    await page.keyboard.press(i % 5 === 4 ? 'Shift+Tab' : 'Tab');
    assert.ok(await page.evaluate(() => document.querySelector('[data-testid=host-form]')?.contains(document.activeElement)),
      `focus stays in the dialog after ${i + 1} Tab presses`);
  }
  assert.equal(await tabs(page).count(), 1);
  await page.getByTestId('host-form-cancel').click();
  await form.waitFor({ state: 'detached' });
  await waitFor(() => !!document.activeElement?.closest('[data-testid=terminal-view]'));
  await page.keyboard.type('echo after-dialog-$((3+4))\n');
  await waitForText(first, 'after-dialog-7');
  const seen = await buffer(first);
  assert.ok(!seen.includes('typed-in-dialog') && !seen.includes('typed-behind'), 'no key typed in the dialog reached the shell');

  // Find in the scroll-back: a word printed 5,000 lines before the end.
  await page.keyboard.type("echo needle-$((6*7)); seq -f 'filler-%g' 5000\n");
  await waitForText(first, 'filler-5000');
  await page.keyboard.press('Control+Shift+F');
  const search = page.getByTestId('terminal-search-input');
  await search.waitFor();
  await search.fill('needle-42');
  const count = page.getByTestId('terminal-search-count');
  await waitFor(() => document.querySelector('[data-testid=terminal-search-count]')?.textContent.trim() === '1/1');
  // Regular expressions: one match for the printed word, none for the echoed command line.
  await page.getByTestId('terminal-search-regex').click();
  await search.fill('needle-\\d+$');
  await waitFor(() => document.querySelector('[data-testid=terminal-search-count]')?.textContent.trim() === '1/1');
  await search.fill('NEEDLE-42');
  await page.getByTestId('terminal-search-case').click();
  await waitFor(() => document.querySelector('[data-testid=terminal-search-count]')?.textContent.trim() === '无结果');
  assert.equal((await count.textContent()).trim(), '无结果');
  await search.press('Escape');
  await search.waitFor({ state: 'detached' });
  assert.ok(await terminalFocused(), 'Esc gives the keyboard back to the terminal');

  // A second tab with a pager; Alt+1 / Ctrl+Tab move between the tabs.
  const pager = await openLocal(2);
  await page.keyboard.type('less /etc/services\n');
  await waitForText(pager, 'TCP port service multiplexer');
  await page.keyboard.press('Alt+1');
  await waitFor((id) => document.querySelector('[data-testid=terminal-tab][data-active=true]')?.dataset.sessionId === id, first);
  await page.keyboard.press('Control+Tab');
  await waitFor((id) => document.querySelector('[data-testid=terminal-tab][data-active=true]')?.dataset.sessionId === id, pager);
  await page.keyboard.press('Control+PageDown');
  await waitFor((id) => document.querySelector('[data-testid=terminal-tab][data-active=true]')?.dataset.sessionId === id, first);

  // Lock while a command is still running: its output arrives behind the lock screen, and
  // after unlocking both tabs show what they would have shown had the app never been locked.
  await page.getByTestId('terminal-view').and(page.locator(`[data-session-id="${first}"]`)).click();
  await page.keyboard.type('sleep 3; echo DONE-$((5*5))\n');
  await page.getByTestId('lock-button').click();
  await page.getByTestId('unlock-screen').waitFor();
  assert.equal(await page.getByTestId('app-layout').isVisible(), false);
  await waitForText(first, 'DONE-25');
  await page.getByTestId('unlock-password').fill(PASSWORD);
  await page.getByTestId('unlock-submit').click();
  await page.getByTestId('app-layout').waitFor();

  const text = await buffer(first);
  assert.ok(text.includes('needle-42') && text.includes('filler-5000'), 'the scroll-back is kept');
  assert.equal(text.split('\n').filter((l) => l === 'DONE-25').length, 1, 'output printed while locked shows once');
  // The active terminal has the keyboard again.
  await waitFor(() => !!document.activeElement?.closest('[data-testid=terminal-view]'));
  await page.keyboard.press('Alt+2');
  await waitFor((id) => document.querySelector('[data-testid=terminal-tab][data-active=true]')?.dataset.sessionId === id, pager);
  assert.match(await buffer(pager), /TCP port service multiplexer/);
  // The pager still takes keys: quitting it returns to the shell.
  await page.keyboard.press('q');
  await page.keyboard.type('echo pager-closed-$((8+1))\n');
  await waitForText(pager, 'pager-closed-9');
  assert.equal(await tabs(page).count(), 2);

  // The tab menu: duplicating a local tab opens another shell; closing those to the right of
  // the first tab leaves it alone.
  await page.locator(`[data-testid=terminal-tab][data-session-id="${pager}"]`).click({ button: 'right' });
  await page.getByTestId('menu-item-duplicate').click();
  const third = await openLocalSettled(3);
  assert.ok(![first, pager].includes(third));
  await page.locator(`[data-testid=terminal-tab][data-session-id="${first}"]`).click({ button: 'right' });
  await page.getByTestId('menu-item-closeRight').click();
  await waitFor(() => document.querySelectorAll('[data-testid=terminal-tab]').length === 1);
  assert.equal(await page.locator('[data-testid=terminal-tab]').getAttribute('data-session-id'), first);
  assert.deepEqual(app.consoleErrors, []);
});
