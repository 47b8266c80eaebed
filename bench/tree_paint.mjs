// The host tree at scale in headless Chromium against `velmora --serve`: 10,000 saved hosts
// (imported from a generated ~/.ssh/config into one group), then the time from unlocking to
// the tree's first paint (the group row shown with its count of every host) and the part of
// it after the vault's key derivation ended, from opening the group to its first host rows,
// and from typing a search to the one matching row. Medians of several reloads; prints
// figures, asserts nothing.
//
// Usage (from the repository): VELMORA_BIN=build/release/src/velmora node bench/tree_paint.mjs
// (playwright-core comes from tests/e2e/node_modules).
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, firstRunUnlock } from '../tests/e2e/harness.mjs';

const HOSTS = Number(process.env.TREE_HOSTS || 10000);
const ROUNDS = 5;
const PASSWORD = 'correct horse battery';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const app = await startApp();
try {
  await firstRunUnlock(app.page, PASSWORD);
  const ssh = join(app.root, 'home', '.ssh');
  mkdirSync(ssh, { recursive: true });
  const lines = [];
  for (let i = 0; i < HOSTS; i++) lines.push(`Host node-${String(i).padStart(5, '0')}`, `  HostName 10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`);
  writeFileSync(join(ssh, 'config'), lines.join('\n') + '\n');
  const t = performance.now();
  const imported = await app.call('HostBind.ImportSshConfig', '');
  console.log(`import of ${imported.added} hosts through the bridge: ${(performance.now() - t).toFixed(0)} ms`);
  const group = (await app.call('HostBind.ListGroups')).find((g) => g.name === 'ssh_config');
  const { page } = app;
  const tid = (id) => page.getByTestId(id);

  const paint = [], afterUnlock = [], open = [], search = [];
  for (let round = 0; round < ROUNDS; round++) {
    await page.reload();
    await tid('unlock-password').fill(PASSWORD);
    const clickedAt = await page.evaluate(() => {
      performance.clearResourceTimings();
      return performance.now();
    });
    const t0 = performance.now();
    await tid('unlock-submit').click();
    // Painted with every host loaded: the group's count says so (the page notes when it saw it).
    await page.waitForFunction(
      ([id, n]) => {
        const done = document.querySelector(`[data-testid="group-count-${id}"]`)?.textContent.trim() === String(n);
        if (done) window.__treePaintedAt = performance.now();
        return done;
      },
      [group.id, HOSTS], { polling: 'raf', timeout: 120000 });
    paint.push(performance.now() - t0);
    // The unlock is the first call after the click; its reply ends the key derivation, which
    // costs the same at any number of hosts. From there on the time is the tree's own.
    afterUnlock.push(await page.evaluate((from) => {
      const calls = performance.getEntriesByType('resource')
        .filter((e) => e.name.endsWith('/bridge/call') && e.startTime >= from)
        .sort((a, b) => a.startTime - b.startTime);
      return window.__treePaintedAt - calls[0].responseEnd;
    }, clickedAt));

    const t1 = performance.now();
    await tid(`group-node-${group.id}`).click();
    await page.locator('[data-testid^="host-node-"]').first().waitFor();
    open.push(performance.now() - t1);

    const want = `node-${String(HOSTS - 7).padStart(5, '0')}`;
    const t2 = performance.now();
    await tid('host-search').fill(want);
    await page.waitForFunction(
      (name) => {
        const rows = document.querySelectorAll('[data-testid^="host-node-"]');
        return rows.length === 1 && rows[0].textContent.includes(name);
      },
      want, { polling: 'raf' });
    search.push(performance.now() - t2);
    await tid('host-search').fill('');
  }
  console.log(`tree of ${HOSTS} hosts in headless Chromium (median of ${ROUNDS}): unlock to first paint ${median(paint).toFixed(0)} ms ` +
    `(${median(afterUnlock).toFixed(0)} ms of it after the vault opened), ` +
    `open the group ${median(open).toFixed(0)} ms, search to the one match ${median(search).toFixed(0)} ms`);
} finally {
  await app.stop();
}
