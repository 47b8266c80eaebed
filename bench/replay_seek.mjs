// The recording player with a 50 MB flood in headless Chromium against `velmora --serve`: a
// generated asciicast v3 file of 50,000 output events of about 1 KiB (one every 10 ms), then the
// time from "play" in the list to the player open, to the whole file read (keyframes made), and
// the time each seek takes until the view shows the moment asked for (forward, back, near the
// end). Medians of several rounds; prints figures, asserts nothing.
//
// Usage (from the repository): VELMORA_BIN=build/release/src/velmora node bench/replay_seek.mjs
// (playwright-core comes from tests/e2e/node_modules).
import { mkdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, firstRunUnlock } from '../tests/e2e/harness.mjs';

const EVENTS = Number(process.env.REPLAY_EVENTS || 50000);
const ROUNDS = 3;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const app = await startApp();
try {
  const { page } = app;
  await page.evaluate(() => localStorage.setItem('velmora-e2e', '1'));
  await page.reload();
  await firstRunUnlock(page);
  const dir = join(app.root, 'home', '.velmora', 'recordings', 'flood');
  mkdirSync(dir, { recursive: true });
  const lines = ['{"version":3,"term":{"cols":120,"rows":30,"type":"xterm-256color"},"timestamp":1765000000,"title":"flood"}'];
  const filler = 'x'.repeat(1000);
  for (let i = 0; i < EVENTS; i++) lines.push(JSON.stringify([0.01, 'o', `\x1b[3${i % 8}m<L${i}>\x1b[0m ${filler}\r\n`]));
  const file = join(dir, 'flood.cast');
  writeFileSync(file, lines.join('\n') + '\n');
  console.log(`recording: ${EVENTS} events, ${(statSync(file).size / 1e6).toFixed(1)} MB, ${(EVENTS / 100).toFixed(0)} s long`);

  // The bottom panel (with its "录像" tab) sits under a terminal.
  await page.getByTestId('shell-picker').click();
  await page.getByTestId('shell-picker-item').first().click();
  await page.locator('[data-testid=terminal-tab][data-active=true][data-status=connected]').waitFor();
  await page.getByTestId('bottom-tab-recordings').click();

  const waitFor = (fn, arg, timeout = 300000) => page.waitForFunction(fn, arg, { timeout, polling: 10 });
  const first = [], loaded = [], seeks = [];
  let keyframes = 0;
  for (let round = 0; round < ROUNDS; round++) {
    await page.getByTestId('recording-refresh').click();
    const item = page.locator(`[data-testid=recording-item][data-path="${file}"]`);
    const t0 = performance.now();
    await item.getByTestId('recording-play').click();
    await page.getByTestId('recording-player').waitFor();
    first.push(performance.now() - t0);
    await waitFor(() => window.__velmoraPlayer?.state().loaded === true);
    loaded.push(performance.now() - t0);
    keyframes = await page.evaluate(() => window.__velmoraPlayer.state().keyframes);
    // Event i happens at (i+1)/100 s; each position lies between two events.
    for (const t of [EVENTS / 200 + 0.005, 1.005, EVENTS / 100 - 5 + 0.005]) {
      const s0 = performance.now();
      await page.getByTestId('player-seek').evaluate((el, v) => {
        el.value = String(v);
        el.dispatchEvent(new Event('input', { bubbles: true }));
      }, t);
      await waitFor(() => {
        const s = window.__velmoraPlayer?.state();
        return s && !s.busy && s.current === s.target;
      });
      seeks.push(performance.now() - s0);
    }
    await page.getByTestId('player-close').click();
    await page.getByTestId('recording-player').waitFor({ state: 'detached' });
  }
  const ms = (x) => `${x.toFixed(0)} ms`;
  console.log(`play to the player open: median ${ms(median(first))} (${first.map(ms).join(', ')})`);
  console.log(`play to whole file read: median ${ms(median(loaded))} (${loaded.map(ms).join(', ')}); ${keyframes} keyframes`);
  console.log(`seek until the view shows the moment: median ${ms(median(seeks))}, worst ${ms(Math.max(...seeks))} (${seeks.length} seeks)`);
} finally {
  await app.stop();
}
