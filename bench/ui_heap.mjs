// What the page holds for one idle tab: the JavaScript heap of the UI in headless Chromium
// (through the DevTools protocol) against `velmora --serve`, at the lock screen and with one
// local tab open, with the heap snapshot's self sizes grouped by kind and by constructor.
// Chromium's V8 stands in for WebKit's JavaScriptCore here: the figures differ, what
// dominates is the same code and data.
//
// Usage (from the repository): VELMORA_BIN=build/release/src/velmora node bench/ui_heap.mjs
// (playwright-core comes from tests/e2e/node_modules).
import { startApp, firstRunUnlock } from '../tests/e2e/harness.mjs';

const MB = (n) => (n / 1048576).toFixed(1).padStart(7) + ' MB';

async function snapshot(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const chunks = [];
  const onChunk = (e) => chunks.push(e.chunk);
  cdp.on('HeapProfiler.addHeapSnapshotChunk', onChunk);
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  cdp.off('HeapProfiler.addHeapSnapshotChunk', onChunk);
  const snap = JSON.parse(chunks.join(''));
  const f = snap.snapshot.meta.node_fields;
  const types = snap.snapshot.meta.node_types[0];
  const width = f.length;
  const [iType, iName, iSize] = ['type', 'name', 'self_size'].map((k) => f.indexOf(k));
  const byType = new Map();
  const byName = new Map();
  let total = 0;
  for (let i = 0; i < snap.nodes.length; i += width) {
    const type = types[snap.nodes[i + iType]];
    const size = snap.nodes[i + iSize];
    total += size;
    byType.set(type, (byType.get(type) ?? 0) + size);
    const name = type === 'object' || type === 'closure' || type === 'native'
      ? `${type} ${snap.strings[snap.nodes[i + iName]].slice(0, 60)}`
      : `(${type})`;
    byName.set(name, (byName.get(name) ?? 0) + size);
  }
  return { total, byType, byName };
}

async function report(label, page, cdp) {
  const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
  const s = await snapshot(cdp);
  console.log(`\n${label}: JS heap ${MB(m.JSHeapUsedSize)} used of ${MB(m.JSHeapTotalSize)}, ` +
    `${m.Nodes} DOM nodes, ${m.JSEventListeners} listeners, snapshot ${MB(s.total)}`);
  console.log('  by kind:');
  for (const [k, v] of [...s.byType].sort((a, b) => b[1] - a[1]).slice(0, 8)) console.log(`    ${MB(v)}  ${k}`);
  console.log('  largest groups:');
  for (const [k, v] of [...s.byName].sort((a, b) => b[1] - a[1]).slice(0, 15)) console.log(`    ${MB(v)}  ${k}`);
}

const app = await startApp();
try {
  const { page } = app;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.getByTestId('unlock-screen').waitFor();
  const scripts = await page.evaluate(() =>
    performance.getEntriesByType('resource').filter((r) => r.name.endsWith('.js'))
      .map((r) => `${new URL(r.name).pathname} ${(r.decodedBodySize / 1024).toFixed(0)} kB`));
  console.log('scripts loaded at start:', scripts.join(', '));
  await report('lock screen', page, cdp);

  await firstRunUnlock(page);
  await page.keyboard.press('Control+Shift+L');
  await page.waitForFunction(() => Object.keys(window.__velmoraTerminals ?? {}).length === 1 ||
    document.querySelectorAll('.xterm').length === 1);
  await page.waitForFunction(() => /[#$] *$/.test(document.querySelector('.xterm-rows')?.textContent?.trimEnd() + ' '));
  const loaded = await page.evaluate(() => performance.getEntriesByType('resource')
    .filter((r) => r.name.endsWith('.js')).length);
  console.log(`\nscripts loaded with one tab: ${loaded}`);
  await report('one idle local tab', page, cdp);
} finally {
  await app.stop();
}
