// Host metrics and the updater in a browser: the monitor page of a local tab shows this
// machine's figures and follows new snapshots, pauses and refreshes; the about page finds a
// newer version at a scripted release service on loopback and downloads it, and the header
// badge turns ready.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { startApp, firstRunUnlock, signManifest } from './harness.mjs';

// The package: 2 MiB sent in small pieces, slowly enough for the progress bar to show.
const PACKAGE = Buffer.alloc(2 << 20, 7);
const SHA = createHash('sha256').update(PACKAGE).digest('hex');
let service;
let base;
const seen = [];

function startService() {
  service = createServer(async (req, res) => {
    seen.push(req.url);
    const path = req.url.split('?')[0];
    if (path === '/v1/version' || path === '/v1/version.sig') {
      const manifest = JSON.stringify({
        latest: {
          version: '99.0.0', channel: 'stable', released_at: 1765843200, min_supported: '1.0.0',
          asset: { url: base + '/pkg', size: PACKAGE.length, sha256: SHA },
          changelog_url: base + '/changelog.json',
        },
        upgrade_required: false,
      });
      if (path === '/v1/version.sig') return res.end(signManifest(manifest));
      res.setHeader('Content-Type', 'application/json');
      res.end(manifest);
    } else if (path === '/changelog.json') {
      res.end(JSON.stringify({ items: [{ version: '99.0.0', changelog: '监控页与自动更新' }, { version: '98.0.0' }] }));
    } else if (path === '/pkg') {
      res.setHeader('Content-Length', PACKAGE.length);
      for (let off = 0; off < PACKAGE.length; off += 64 << 10) {
        res.write(PACKAGE.subarray(off, off + (64 << 10)));
        await new Promise((r) => setTimeout(r, 40));
      }
      res.end();
    } else {
      res.statusCode = 404;
      res.end('not found');
    }
  });
  return new Promise((resolve) => service.listen(0, '127.0.0.1', () => {
    base = `http://127.0.0.1:${service.address().port}`;
    resolve();
  }));
}

let app;
before(async () => {
  await startService();
  app = await startApp({ env: { VELMORA_UPDATE_URL: base } });
  await firstRunUnlock(app.page);
});
after(async () => {
  await app?.stop();
  service?.close();
});

test('the monitor page shows a local tab\'s figures and follows them', async () => {
  const { page } = app;
  await page.getByTestId('status-bar').click();
  await page.keyboard.press('Control+Shift+L');
  await page.locator('[data-testid=terminal-tab][data-active=true][data-status=connected]').waitFor();
  await page.getByTestId('bottom-tab-monitor').click();
  const dash = page.getByTestId('monitor-dashboard');
  await page.getByTestId('monitor-cpu-usage').waitFor();

  assert.match(await page.getByTestId('monitor-cpu-usage').textContent(), /^\d+\.\d%$/);
  assert.match(await page.getByTestId('monitor-cpu-detail').textContent(), /^\d+ 核 · Load \d+\.\d\d$/);
  assert.match(await page.getByTestId('monitor-memory-detail').textContent(), /^[\d.]+ [KMGT]?B \/ [\d.]+ [KMGT]?B$/);
  assert.match(await page.getByTestId('monitor-disk-usage').textContent(), /^\d+\.\d%$/);
  assert.ok(Number(await page.getByTestId('monitor-proc-count').textContent()) > 1);
  assert.match(await page.getByTestId('monitor-connections').textContent(), /^\d+ 活跃连接$/);

  // Periodic snapshots replace the shown one, and the chart starts once there are two.
  const first = await dash.getAttribute('data-updated');
  await page.waitForFunction((t) => document.querySelector('[data-testid=monitor-dashboard]')?.dataset.updated !== t,
    first, { timeout: 20000 });
  await page.getByTestId('monitor-chart').waitFor();

  // Paused: the collection stops; a refresh still reads one snapshot.
  await page.getByTestId('monitor-pause').click();
  assert.equal(await page.getByTestId('monitor-pause').getAttribute('data-paused'), 'true');
  const before = await dash.getAttribute('data-updated');
  await page.getByTestId('monitor-refresh').click();
  await page.waitForFunction((t) => document.querySelector('[data-testid=monitor-dashboard]')?.dataset.updated !== t,
    before, { timeout: 20000 });
  await page.getByTestId('monitor-pause').click();
  assert.equal(await page.getByTestId('monitor-pause').getAttribute('data-paused'), 'false');
});

test('the about page finds a newer version and downloads it', async () => {
  const { page } = app;
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-nav-about').click();
  const status = page.getByTestId('about-update-status');
  await status.waitFor();
  assert.equal((await status.textContent()).trim(), '点击下方按钮检查更新');

  await page.getByTestId('about-check').click();
  await page.waitForFunction(() => document.querySelector('[data-testid=about-update-status]')?.textContent.trim() === '发现新版本 v99.0.0 (2.00 MB)');
  assert.equal((await page.getByTestId('about-latest').textContent()).trim(), '最新 v99.0.0');
  const query = seen.find((u) => u.startsWith('/v1/version'));
  assert.match(query, /^\/v1\/version\?channel=stable&os=linux&arch=amd64&current=/);

  await page.getByTestId('about-download').click();
  await page.waitForFunction(() => /^下载中… \d+%$/.test(document.querySelector('[data-testid=about-update-status]')?.textContent.trim() ?? ''));
  await page.getByTestId('about-update-bar').waitFor();
  assert.equal(await page.getByTestId('about-download').count(), 0);
  await page.waitForFunction(() => document.querySelector('[data-testid=about-update-status]')?.textContent.trim() === '下载完成，准备安装',
    null, { timeout: 60000 });
  await page.getByTestId('about-install').waitFor();

  const state = await app.call('UpdateBind.GetState');
  assert.equal(state.status, 'ready');
  assert.equal(state.progress, 100);
  assert.equal(state.releaseNotes, 'v99.0.0\n监控页与自动更新');

  // The header badge heard the download finish.
  await page.getByTestId('settings-close').click();
  const badge = page.getByTestId('update-badge');
  await badge.waitFor();
  assert.equal(await badge.getAttribute('data-state'), 'ready');
  await page.waitForFunction(() =>
    document.querySelector('[data-testid=update-badge]')?.getAttribute('title') === 'v99.0.0 已下载，点击安装');
  assert.deepEqual(app.consoleErrors, []);
});
