// Starts a private Velmora (`--serve`, temporary data and home directories, fixed token) and a
// headless Chromium page opened at the printed address, whose fragment (`/#token=…`) hands the
// page its token. Each test file gets its own app and browser.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createHash, createPrivateKey, createPublicKey, sign } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const BIN = process.env.VELMORA_BIN || new URL('../../build/dev/src/velmora', import.meta.url).pathname;
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const SSHD_FIXTURE = new URL('../fixtures/sshd/', import.meta.url).pathname;

// Starts the private sshd fixture's servers `only` (default "main") in `dir`; answers its
// KEY=value lines as an object, or null when it cannot run here (then `skipped` names what the
// file leaves out). Under VELMORA_REQUIRE_SSHD=1 a failed start throws instead.
/**
 * The host form of the fixture's main server under `name` (its password, or its key where it
 * has no password), with `extra` fields on top.
 */
export function fixtureHost(sshd, name, extra = {}) {
  const login = sshd.VELMORA_SSHD_PASSWORD
    ? { authType: 'password', password: sshd.VELMORA_SSHD_PASSWORD }
    : { authType: 'private_key', privateKey: readFileSync(sshd.VELMORA_SSHD_KEY_ED25519, 'utf8') };
  return {
    name, type: 'ssh', address: '127.0.0.1', port: Number(sshd.VELMORA_SSHD_PORT_MAIN),
    username: sshd.VELMORA_SSHD_USER, ...extra, ...login,
  };
}

export function startSshd(dir, skipped, only = 'main') {
  try {
    const out = execFileSync(join(SSHD_FIXTURE, 'start.sh'), [dir], {
      env: { ...process.env, VELMORA_SSHD_ONLY: only },
      encoding: 'utf8',
    });
    return Object.fromEntries(out.trim().split('\n').map((l) => l.split(/=(.*)/s).slice(0, 2)));
  } catch (err) {
    if (process.env.VELMORA_REQUIRE_SSHD === '1') throw err;
    console.warn(`sshd fixture unavailable, ${skipped} skipped:`, String(err).slice(0, 300));
    return null;
  }
}

export function stopSshd(dir) {
  try { execFileSync(join(SSHD_FIXTURE, 'stop.sh'), [dir]); } catch { /* already gone */ }
}

export async function startApp({ env = {}, dataDir } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'velmora-e2e-'));
  const data = dataDir || join(root, 'data');
  const token = 'e2e-' + Math.random().toString(16).slice(2) + Math.random().toString(16).slice(2);
  const child = spawn(BIN, ['--serve', '--listen', '127.0.0.1:0'], {
    env: {
      ...process.env,
      HOME: join(root, 'home'),
      VELMORA_DATA_DIR: data,
      VELMORA_SERVE_TOKEN: token,
      ASAN_OPTIONS: 'detect_leaks=0',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('velmora did not start:\n' + output)), 60000);
    const onData = (chunk) => {
      output += chunk.toString();
      const m = output.match(/http:\/\/127\.0\.0\.1:(\d+)\/#token=\S+/);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (c) => (output += c.toString()));
    child.on('exit', (code) => reject(new Error(`velmora exited with ${code}:\n${output}`)));
  });
  const origin = new URL(url).origin;
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  await page.goto(url);

  // Calls the backend the way scripts do: bearer token over HTTP.
  async function call(name, ...args) {
    const res = await fetch(origin + '/bridge/call', {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, args }),
    });
    const body = await res.json();
    if (!body.ok) throw Object.assign(new Error(body.error || '未知错误'), { code: body.code, detail: body.detail });
    return body.result;
  }

  async function stop() {
    await browser.close().catch(() => {});
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(t);
    }
    rmSync(root, { recursive: true, force: true });
  }

  return { url, origin, token, page, context, browser, call, stop, root, data, consoleErrors, output: () => output, child };
}

// Sets up the master password through the first-run screen and waits for the main layout.
export async function firstRunUnlock(page, password = 'correct horse battery') {
  await page.getByTestId('unlock-password').fill(password);
  await page.getByTestId('unlock-confirm').fill(password);
  await page.getByTestId('unlock-submit').click();
  await page.getByTestId('status-bar').waitFor();
}

// The signature line the release script writes beside a manifest ("<key id> <base64>"), made
// with the build's test release key, which test builds trust.
export function signManifest(body) {
  const pem = readFileSync(process.env.VELMORA_TEST_RELEASE_KEY_FILE, 'utf8');
  const key = createPrivateKey(pem);
  const raw = createPublicKey(key).export({ format: 'der', type: 'spki' }).subarray(-32);
  const id = createHash('sha256').update(raw).digest('hex').slice(0, 16);
  return `${id} ${sign(null, Buffer.from(body), key).toString('base64')}\n`;
}
