// Agent endpoint figures with the official MCP TypeScript client against the real binary in
// serve mode: tools/call latency of list_terminals (p50/p99 over 1,000 calls), and `true` run
// through exec beside the same command typed through TerminalBind.SendInput (time until the
// shell's prompt is back on the event stream). Prints figures; asserts nothing.
//
//   node bench/mcp_bench.mjs [path/to/velmora]      (default: build/release/src/velmora)
// Needs tests/e2e/node_modules (npm ci there).
import { spawn } from 'node:child_process';
import http from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';

const e2e = new URL('../tests/e2e/', import.meta.url).pathname;
const require = createRequire(join(e2e, 'package.json'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StreamableHTTPClientTransport } = await import(require.resolve('@modelcontextprotocol/sdk/client/streamableHttp.js'));

const BIN = process.argv[2] || new URL('../build/release/src/velmora', import.meta.url).pathname;
const CALLS = 1000;
const RUNS = 10;

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
const ms = (v) => v.toFixed(3) + ' ms';

const root = mkdtempSync(join(tmpdir(), 'velmora-mcp-bench-'));
const token = 'bench-' + Math.random().toString(16).slice(2);
const child = spawn(BIN, ['--serve', '--listen', '127.0.0.1:0'], {
  env: {
    ...process.env, HOME: join(root, 'home'), VELMORA_DATA_DIR: join(root, 'data'), VELMORA_SERVE_TOKEN: token,
    ASAN_OPTIONS: 'detect_leaks=0',
  },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const origin = await new Promise((resolve, reject) => {
  let out = '';
  child.stdout.on('data', (c) => {
    out += c;
    const m = out.match(/http:\/\/127\.0\.0\.1:\d+/);
    if (m) resolve(m[0]);
  });
  child.on('exit', (code) => reject(new Error('velmora exited ' + code)));
});

async function call(name, ...args) {
  const res = await fetch(origin + '/bridge/call', {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, args }),
  });
  const body = await res.json();
  if (!body.ok) throw new Error(body.error);
  return body.result;
}

// The page's event stream: terminal output of every session, as text per session.
const output = new Map();
const waiters = new Set();
const events = await fetch(origin + '/bridge/events', { headers: { Authorization: 'Bearer ' + token } });
(async () => {
  const decoder = new TextDecoder();
  let buf = '';
  for await (const chunk of events.body) {
    buf += decoder.decode(chunk, { stream: true });
    let i;
    while ((i = buf.indexOf('\n\n')) >= 0) {
      const msg = buf.slice(0, i);
      buf = buf.slice(i + 2);
      const data = msg.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('');
      if (!data) continue;
      for (const ev of JSON.parse(data)) {
        if (ev.name.startsWith('terminal:output:') && ev.data.type === 'data') {
          output.set(ev.data.sessionId, (output.get(ev.data.sessionId) || '') + ev.data.data);
        }
      }
      for (const w of waiters) w();
    }
  }
})().catch(() => {});
function until(check) {
  return new Promise((resolve) => {
    const w = () => {
      if (check()) {
        waiters.delete(w);
        resolve();
      }
    };
    waiters.add(w);
    w();
  });
}

try {
  await call('McpBind.SetMcpPort', await freePort());
  await call('McpBind.SetMcpEnabled', true);
  await call('McpBind.SetMcpRiskPolicy', 'auto');
  const status = await call('McpBind.GetMcpStatus');
  const client = new Client({ name: 'velmora-bench', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(status.endpoint), {
    requestInit: { headers: { Authorization: 'Bearer ' + status.token } },
  });
  await client.connect(transport);

  const opened = await client.callTool({ name: 'open_terminal', arguments: { kind: 'local', hostId: '' } });
  const sid = opened.structuredContent.sessionId;

  for (let i = 0; i < 50; i++) await client.callTool({ name: 'list_terminals', arguments: {} }); // warm-up
  const lat = [];
  const t0 = performance.now();
  for (let i = 0; i < CALLS; i++) {
    const s = performance.now();
    await client.callTool({ name: 'list_terminals', arguments: {} });
    lat.push(performance.now() - s);
  }
  const total = performance.now() - t0;
  lat.sort((a, b) => a - b);
  console.log(`list_terminals over ${CALLS} calls (SDK client, one session): p50 ${ms(pct(lat, 50))}  p99 ${ms(pct(lat, 99))}  max ${ms(lat[lat.length - 1])}  ${(CALLS / (total / 1000)).toFixed(0)} calls/s`);

  // The same call as bare HTTP on one kept-alive connection: the endpoint's own share.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const url = new URL(status.endpoint);
  const post = (id) => new Promise((resolve, reject) => {
    const body = JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'list_terminals', arguments: {} } });
    const req = http.request({
      agent, host: url.hostname, port: url.port, path: url.pathname, method: 'POST',
      headers: {
        Authorization: 'Bearer ' + status.token, 'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream', 'Mcp-Session-Id': transport.sessionId,
        'MCP-Protocol-Version': transport.protocolVersion ?? '2025-06-18', 'Content-Length': Buffer.byteLength(body),
      },
    }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error('HTTP ' + res.statusCode))));
    });
    req.on('error', reject);
    req.end(body);
  });
  for (let i = 0; i < 50; i++) await post(i);
  const raw = [];
  for (let i = 0; i < CALLS; i++) {
    const s = performance.now();
    await post(100 + i);
    raw.push(performance.now() - s);
  }
  raw.sort((a, b) => a - b);
  console.log(`list_terminals over ${CALLS} calls (bare HTTP, kept alive):  p50 ${ms(pct(raw, 50))}  p99 ${ms(pct(raw, 99))}  max ${ms(raw[raw.length - 1])}`);
  agent.destroy();

  let prompt = '';
  const execLat = [];
  for (let i = 0; i < RUNS; i++) {
    const s = performance.now();
    const r = await client.callTool({ name: 'exec', arguments: { sessionId: sid, command: 'true' } });
    execLat.push(performance.now() - s);
    if (r.isError) throw new Error(r.content[0].text);
    // The shell's prompt: what follows the last line break of what the run saw.
    prompt = r.structuredContent.output.split(/[\r\n]/).pop();
  }
  if (!prompt) throw new Error('no prompt seen after exec');
  execLat.sort((a, b) => a - b);

  // The same command typed as the page types it: done when the prompt is back.
  await call('TerminalBind.SendInput', sid, '\r');
  await until(() => (output.get(sid) || '').endsWith(prompt));
  const typedLat = [];
  for (let i = 0; i < RUNS; i++) {
    const mark = (output.get(sid) || '').length;
    const s = performance.now();
    await call('TerminalBind.SendInput', sid, 'true\r');
    await until(() => {
      const out = (output.get(sid) || '').slice(mark);
      return out.includes('true') && out.endsWith(prompt);
    });
    typedLat.push(performance.now() - s);
  }
  typedLat.sort((a, b) => a - b);
  console.log(`exec "true" (local terminal, ${RUNS} runs):       p50 ${ms(pct(execLat, 50))}  max ${ms(execLat[execLat.length - 1])}   (ends after the 1.5 s quiet period of visible runs)`);
  console.log(`typed "true" via TerminalBind.SendInput (${RUNS} runs): p50 ${ms(pct(typedLat, 50))}  max ${ms(typedLat[typedLat.length - 1])}   (prompt back on the event stream)`);
  await client.close();
} catch (e) {
  console.error('bench failed:', e.message);
} finally {
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  rmSync(root, { recursive: true, force: true });
  process.exit(0);
}
