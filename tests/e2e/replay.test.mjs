// Replaying recordings in the app: a shell's session recorded from the pane menu opens from the
// "录像" list in the player, plays to its end, seeks back with the slider, and text search jumps
// to the moment a line was printed (forward and, wrapping, backward). A flood of several
// megabytes reads in pieces, leaves keyframes and seeks to the middle showing exactly the lines
// printed by then; a malformed file is refused with its line number. The list shows each
// recording's duration.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, firstRunUnlock } from './harness.mjs';

let app;
let page;

before(async () => {
  app = await startApp();
  page = app.page;
  await page.evaluate(() => localStorage.setItem('velmora-e2e', '1'));
  await page.reload();
  await firstRunUnlock(page);
});

after(async () => {
  await app?.stop();
});

const waitFor = (fn, arg, timeout = 30000) => page.waitForFunction(fn, arg, { timeout, polling: 50 });
const view = (id) => page.locator(`[data-testid=terminal-view][data-session-id="${id}"]`);
const playerText = () => page.evaluate(() => window.__velmoraPlayer?.readBuffer() ?? '');
const playerState = () => page.evaluate(() => window.__velmoraPlayer?.state());
const waitPlayerText = (text) => waitFor((t) => (window.__velmoraPlayer?.readBuffer() ?? '').includes(t), text);
const waitLoaded = (timeout) => waitFor(() => window.__velmoraPlayer?.state().loaded === true, null, timeout);

async function seekTo(seconds) {
  await page.getByTestId('player-seek').evaluate((el, s) => {
    el.value = String(s);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, seconds);
  // The view has caught up when it stands at the event the position asks for.
  await waitFor(() => {
    const s = window.__velmoraPlayer?.state();
    return s && !s.busy && s.current === s.target;
  });
}

async function openPlayer(path) {
  await page.getByTestId('recording-refresh').click();
  const item = page.locator(`[data-testid=recording-item][data-path="${path}"]`);
  await item.getByTestId('recording-play').click();
  await page.getByTestId('recording-player').waitFor();
}

async function closePlayer() {
  await page.getByTestId('player-close').click();
  await page.getByTestId('recording-player').waitFor({ state: 'detached' });
}

test('record a session, then play, seek and search it in the player', async () => {
  await page.getByTestId('shell-picker').click();
  await page.getByTestId('shell-picker-item').first().click();
  await page.locator('[data-testid=terminal-tab][data-active=true][data-status=connected]').waitFor();
  const id = await page.locator('[data-testid=terminal-tab][data-active=true]').getAttribute('data-session-id');
  const shellHas = (t) => waitFor(([i, t]) => (window.__velmoraTerminals?.[i]?.readBuffer() ?? '').includes(t), [id, t]);
  await view(id).click({ button: 'right' });
  await page.getByTestId('terminal-menu-recordToggle').click();
  await page.getByTestId('recording-badge').waitFor();
  // $((..)) is computed by the shell: the marker appears only in the output, never in the echo.
  await view(id).click();
  await page.keyboard.type('echo alpha-$((1+1))\n');
  await shellHas('alpha-2');
  await page.keyboard.type('echo omega-$((3+4))\n');
  await shellHas('omega-7');
  await view(id).click({ button: 'right' });
  await page.getByTestId('terminal-menu-recordToggle').click();
  await page.getByTestId('recording-badge').waitFor({ state: 'detached' });
  const [rec] = await app.call('RecordingBind.ListRecordings');

  await page.getByTestId('bottom-tab-recordings').click();
  await openPlayer(rec.path);
  await waitLoaded();
  // Play to the end: the output arrives, the player stops by itself.
  await page.getByTestId('player-toggle').click();
  await waitPlayerText('omega-7');
  await page.locator('[data-testid=player-toggle][data-playing=false]').waitFor();
  assert.ok((await playerText()).includes('alpha-2'));

  // Back to the start: nothing of the session's output is shown.
  await seekTo(0);
  assert.ok(!(await playerText()).includes('alpha-2'));

  // Search jumps to the moment a line was printed: forward to omega, then on and round to alpha,
  // where omega is not printed yet.
  await page.getByTestId('player-search').fill('omega-7');
  await page.getByTestId('player-search').press('Enter');
  await waitPlayerText('omega-7');
  const atOmega = await playerState();
  assert.ok(atOmega.position > 0 && atOmega.position <= atOmega.duration);
  await page.getByTestId('player-search').fill('alpha-2');
  await page.getByTestId('player-search').press('Enter');
  await waitFor(() => {
    const t = window.__velmoraPlayer?.readBuffer() ?? '';
    return t.includes('alpha-2') && !t.includes('omega-7');
  });
  assert.ok((await playerState()).position < atOmega.position);
  await page.getByTestId('player-search').fill('never-printed');
  await page.getByTestId('player-search').press('Enter');
  await page.getByTestId('player-search-result').filter({ hasText: '无结果' }).waitFor();
  await closePlayer();
  assert.deepEqual(app.consoleErrors, []);
});

test('a flood seeks through keyframes; a malformed file is refused', async () => {
  const dir = join(app.root, 'home', '.velmora', 'recordings', 'flood');
  mkdirSync(dir, { recursive: true });
  // 6,000 events of about 1 KiB, one every 20 ms: a two-minute flood of about 6 MB.
  const lines = ['{"version":3,"term":{"cols":120,"rows":30,"type":"xterm-256color"},"timestamp":1765000000,"title":"flood"}'];
  const filler = 'x'.repeat(1000);
  for (let i = 0; i < 6000; i++) lines.push(JSON.stringify([0.02, 'o', `\x1b[3${i % 8}m<L${i}>\x1b[0m ${filler}\r\n`]));
  const flood = join(dir, 'flood.cast');
  writeFileSync(flood, lines.join('\n') + '\n');
  writeFileSync(join(dir, 'bad.cast'), lines[0] + '\n[0.5, "o", "fine"]\n[0.5, "o"\n[0.5, "o", "after"]\n');
  writeFileSync(join(dir, 'junk.cast'), 'not a recording\n');

  // The list shows how long each lasted, from its events; a file that is no recording says so.
  await page.getByTestId('recording-refresh').click();
  const duration = (name) =>
    page.locator(`[data-testid=recording-item][data-path="${join(dir, name)}"] [data-testid=recording-duration]`);
  await duration('flood.cast').filter({ hasText: '2:00' }).waitFor();
  await duration('junk.cast').filter({ hasText: '—' }).waitFor();

  await openPlayer(flood);
  await waitLoaded(120000);
  const s = await playerState();
  assert.ok(s.keyframes >= 4, `keyframes: ${s.keyframes}`);
  assert.ok(Math.abs(s.duration - 120) < 0.001, `duration ${s.duration}`);
  // Event i happens at (i+1)/50 s; the slider moves in steps of 10 ms, half-way between events.
  const cases = [
    [30.01, 1499], // into the middle
    [1.01, 49], // back before the first keyframe
    [119.01, 5949], // forward to near the end
  ];
  for (const [t, last] of cases) {
    await seekTo(t);
    const text = await playerText();
    assert.ok(text.includes(`<L${last}>`) && !text.includes(`<L${last + 1}>`), `${t}: ${text.slice(-200)}`);
  }
  await closePlayer();

  await openPlayer(join(dir, 'bad.cast'));
  await page.getByTestId('player-error').filter({ hasText: '录像格式无效（第 3 行）' }).waitFor();
  await closePlayer();
  assert.deepEqual(app.consoleErrors, []);
});
