// How the page reaches the backend: the printed address hands the token over in its fragment;
// the page drops the fragment from the address bar, keeps the token for reloads of its tab,
// sends it as a bearer header (never as a cookie) on calls and on the event stream, and a page
// opened without it gets the UI but no answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.mjs';

let app;
const bridgeRequests = [];
before(async () => {
  app = await startApp();
  app.page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/bridge/')) bridgeRequests.push(r);
  });
});
after(async () => { await app?.stop(); });

test('the token comes in the fragment, leaves the address bar and travels as a bearer header', async () => {
  const { page, token, origin } = app;
  assert.equal(app.url, `${origin}/#token=${token}`);
  await page.getByTestId('unlock-title').waitFor();
  assert.equal(page.url(), `${origin}/`);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('velmora_token')), token);
  assert.deepEqual(await app.context.cookies(), []);

  // A reload of the tab finds the token again: the first-run screen asks the backend and
  // events flow (a theme change is no event, so check the stream's request itself).
  bridgeRequests.length = 0;
  await page.reload();
  await page.getByTestId('unlock-title').waitFor();
  assert.equal(await page.getByTestId('unlock-title').textContent(), '设置主密码');
  const kinds = new Set(bridgeRequests.map((r) => new URL(r.url()).pathname));
  assert.ok(kinds.has('/bridge/call') && kinds.has('/bridge/events'), [...kinds].join(','));
  for (const r of bridgeRequests) {
    const h = await r.allHeaders();
    assert.equal(h.authorization, `Bearer ${token}`, r.url());
    assert.equal(h.cookie, undefined, r.url());
  }
  assert.deepEqual(app.consoleErrors, []);
});

test('without the token the UI loads but the bridge refuses', async () => {
  const { origin, token } = app;
  // A fresh tab has its own sessionStorage: no token there.
  const other = await app.context.newPage();
  try {
    const refused = other.waitForResponse((r) => new URL(r.url()).pathname === '/bridge/call');
    const page = await other.goto(`${origin}/`);
    assert.equal(page.status(), 200);
    assert.equal((await refused).status(), 401);
  } finally {
    await other.close();
  }
  const noToken = await fetch(`${origin}/bridge/call`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'VaultBind.IsFirstRun', args: [] }),
  });
  assert.equal(noToken.status, 401);
  const events = await fetch(`${origin}/bridge/events`);
  assert.equal(events.status, 401);
  await events.body?.cancel();
  assert.equal(await app.call('VaultBind.IsFirstRun'), true);
  // A token in the query is no way in any more.
  const query = await fetch(`${origin}/bridge/call?token=${token}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'VaultBind.IsFirstRun', args: [] }),
  });
  assert.equal(query.status, 401);
});
