// The master password as a user meets it: first run, reload, wrong and right passwords,
// locking from the header and the settings page, changing it, and the font size bounds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, firstRunUnlock } from './harness.mjs';

const FIRST = 'first-password-1';
const SECOND = '第二个主密码很长';  // 8 characters, 24 bytes

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

async function unlock(page, password) {
  await page.getByTestId('unlock-password').fill(password);
  await page.getByTestId('unlock-submit').click();
}

test('first run, then a reload asks to unlock and refuses a wrong password', async () => {
  const { page } = app;
  await firstRunUnlock(page, FIRST);
  assert.equal(await app.call('VaultBind.IsFirstRun'), false);
  await page.reload();
  await page.getByTestId('unlock-title').waitFor();
  assert.equal(await page.getByTestId('unlock-title').textContent(), '解锁 Velmora');
  await unlock(page, 'not-the-password');
  assert.equal((await page.getByTestId('unlock-error').textContent()).trim(), '主密码错误');
  await unlock(page, FIRST);
  await page.getByTestId('app-layout').waitFor();
});

test('the header lock hides the layout until the password is entered again', async () => {
  const { page } = app;
  await page.getByTestId('lock-button').click();
  await page.getByTestId('unlock-screen').waitFor();
  // The layout stays mounted (its terminals keep running) but is hidden.
  assert.equal(await page.getByTestId('app-layout').isVisible(), false);
  await unlock(page, FIRST);
  await page.getByTestId('app-layout').waitFor();
});

test('changing the master password, then the settings page locks the vault', async () => {
  const { page } = app;
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-nav-password').click();
  await page.getByTestId('password-current').fill('wrong-current-pw');
  await page.getByTestId('password-new').fill(SECOND);
  await page.getByTestId('password-confirm').fill(SECOND);
  await page.getByTestId('password-submit').click();
  await page.getByTestId('password-error').waitFor();
  await page.getByTestId('password-current').fill(FIRST);
  await page.getByTestId('password-submit').click();
  await page.getByTestId('password-success').waitFor();
  assert.equal((await page.getByTestId('password-success').textContent()).trim(),
    '主密码已修改，所有已保存的凭据已重新加密');

  await page.getByTestId('vault-lock-now').click();
  await page.getByTestId('dialog-confirm').click();
  await page.getByTestId('unlock-screen').waitFor();
  assert.equal(await app.call('VaultBind.IsLocked'), true);
  await unlock(page, FIRST);
  assert.equal((await page.getByTestId('unlock-error').textContent()).trim(), '主密码错误');
  await unlock(page, SECOND);
  await page.getByTestId('app-layout').waitFor();
});

test('font size: the field clamps, the backend refuses values out of range', async () => {
  const { page } = app;
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-nav-general').click();
  const field = page.getByTestId('font-size-input');
  await field.fill('40');
  await field.press('Enter');
  await field.blur();
  await page.waitForFunction(async () => true);
  for (let i = 0; i < 50 && (await app.call('SettingsBind.GetTerminalFontSize')) !== 32; i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(await app.call('SettingsBind.GetTerminalFontSize'), 32);
  for (const bad of [7, 33]) {
    await assert.rejects(app.call('SettingsBind.SetTerminalFontSize', bad), /^Error: 字体大小需在 8-32 之间$/);
  }
  assert.equal(await app.call('SettingsBind.GetTerminalFontSize'), 32);
  assert.deepEqual(app.consoleErrors, []);
});
