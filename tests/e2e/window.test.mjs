// The desktop window under a virtual display: it opens, its page makes its first bridge call,
// and Runtime.WindowClose ends the process cleanly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN } from './harness.mjs';

function haveXvfb() {
  try {
    execFileSync('which', ['xvfb-run']);
    return true;
  } catch {
    return false;
  }
}

test('the window loads the page and closes through the runtime', { skip: !haveXvfb() && 'xvfb-run missing', timeout: 120000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'velmora-window-'));
  const port = 20000 + Math.floor(Math.random() * 20000);
  const token = 'window-smoke-token';
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1600x1000x24', BIN, '--listen', `127.0.0.1:${port}`], {
    env: { ...process.env, HOME: join(root, 'home'), VELMORA_DATA_DIR: join(root, 'data'),
      VELMORA_SERVE_TOKEN: token, VELMORA_LOG_LEVEL: 'debug', ASAN_OPTIONS: 'detect_leaks=0',
      WEBKIT_DISABLE_COMPOSITING_MODE: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (out += c));
  const exited = new Promise((r) => child.once('exit', (code) => r(code)));
  // The log goes to its file only (debug level records each bridge call by name).
  const logFile = join(root, 'home', '.velmora', 'logs', 'velmora.log');
  const log = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
  try {
    // The page's first call: it asks whether it runs in the window.
    const deadline = Date.now() + 90000;
    while (!/"msg":"bridge call","name":"Runtime\.Environment"/.test(log())) {
      assert.ok(Date.now() < deadline, 'the page made no bridge call:\n' + out.slice(-4000) + log().slice(-4000));
      await new Promise((r) => setTimeout(r, 200));
    }
    const res = await fetch(`http://127.0.0.1:${port}/bridge/call`, {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'Runtime.WindowClose', args: [] }),
    });
    assert.equal((await res.json()).ok, true);
    const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), 30000))]);
    assert.equal(code, 0, out.slice(-4000));
    assert.match(log(), /Velmora shutdown/);
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
    rmSync(root, { recursive: true, force: true });
  }
});
