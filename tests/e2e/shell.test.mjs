// The application shell in a browser: first run, themes that survive a reload, the settings
// window, and the window buttons hidden outside the desktop window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, firstRunUnlock } from './harness.mjs';

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

test('first run sets the master password and opens the main layout', async () => {
  const { page } = app;
  await assert.doesNotReject(page.getByTestId('unlock-title').waitFor());
  assert.equal(await page.getByTestId('unlock-title').textContent(), '设置主密码');
  // Too short is refused before the backend is asked.
  await page.getByTestId('unlock-password').fill('1234567');
  await page.getByTestId('unlock-confirm').fill('1234567');
  await page.getByTestId('unlock-submit').click();
  assert.equal((await page.getByTestId('unlock-error').textContent()).trim(), '主密码至少 8 位');
  await firstRunUnlock(page);
  assert.equal((await page.getByTestId('status-text').textContent()).trim(), '未连接');
  // In a browser there is no window to minimise or close.
  assert.equal(await page.getByTestId('window-controls').count(), 0);
});

test('a theme applies at once and survives a reload', async () => {
  const { page } = app;
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-modal').waitFor();
  await page.getByTestId('theme-card-latte').click();
  const applied = () => page.evaluate(() => ({
    theme: document.documentElement.getAttribute('data-theme'),
    stored: localStorage.getItem('velmora-theme'),
    // Window background and a bar, as drawn: both come from the theme's variables.
    canvas: getComputedStyle(document.body).backgroundColor,
    panel: getComputedStyle(document.querySelector('[data-testid="side-nav"]') ?? document.body).backgroundColor,
  }));
  let s = await applied();
  assert.equal(s.theme, 'latte');
  assert.equal(s.stored, 'latte');
  assert.equal(s.canvas, 'rgb(239, 241, 245)');
  assert.equal(s.panel, 'rgb(230, 233, 239)');
  await page.reload();
  s = await applied();
  assert.equal(s.theme, 'latte');
  assert.equal(s.canvas, 'rgb(239, 241, 245)');
  // Back to the base theme.
  await page.getByTestId('unlock-password').fill('correct horse battery');
  await page.getByTestId('unlock-submit').click();
  await page.getByTestId('settings-button').click();
  await page.getByTestId('theme-card-mocha').click();
  s = await applied();
  assert.equal(s.theme, 'mocha');
  assert.equal(s.canvas, 'rgb(30, 30, 46)');
  assert.equal(s.panel, 'rgb(24, 24, 37)');
});

test('the settings window opens on its pages and closes', async () => {
  const { page } = app;
  for (const id of ['general', 'password', 'about']) {
    await page.getByTestId(`settings-nav-${id}`).click();
    await page.getByTestId(`settings-${id}`).waitFor();
  }
  await page.getByTestId('settings-close').click();
  await page.getByTestId('settings-modal').waitFor({ state: 'detached' });
  assert.deepEqual(app.consoleErrors, []);
});
