// Measures how long the page takes to handle one "download-updated" event with 200 downloads,
// 50 of them running (about 170 events per second in the real program). Not a test: it prints
// the figures. Run: node bench/page/update-bench.mjs   (after tests/page/run-tests.sh or
// `npm ci` in tests/page, which provides playwright-core).
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const TESTS = path.resolve(HERE, '../../tests/page');
const require = createRequire(path.join(TESTS, 'package.json'));
const { chromium } = require('playwright-core');
const { startServer } = await import(path.join(TESTS, 'lib/server.mjs'));
const { fakeBridgeInit, defaultResponses, snapshot, info, IFACES, MiB } = await import(path.join(TESTS, 'lib/helpers.mjs'));

const TOTAL = 200;
const RUNNING = 50;
const EVENTS = Number(process.env.EVENTS || 3000);

function sampleDownloads() {
  const states = ['paused', 'completed', 'failed', 'cancelled', 'queued'];
  const list = [];
  for (let i = 0; i < TOTAL; i++) {
    const running = i < RUNNING;
    const segs = 8;
    const total = (200 + i) * MiB;
    const received = Math.round(total * 0.3);
    list.push(
      info({
        id: 'dl-' + i,
        filename: `archivo-${i}.iso`,
        url: `https://mirror.example.test/pool/${i}/archivo-${i}.iso`,
        total,
        received,
        segments: segs,
        connections: 4,
        seg_progress: Array.from({ length: segs }, () => Math.round(received / segs)),
        state: running ? 'running' : states[i % states.length],
        speed_bps: running ? 4 * MiB : 0,
        created_at: 1700000000 + i,
        bound_ifaces: running ? ['eth0', 'wlan0'] : [],
        bound_iface: running ? 'eth0' : null,
        src_ips: running ? ['192.168.1.45', '10.0.0.8'] : [],
        iface_speeds: running ? [{ name: 'eth0', speed_bps: 3 * MiB }, { name: 'wlan0', speed_bps: MiB }] : [],
        sha256: !running && i % 5 === 1 ? 'ab'.repeat(32) : null,
      })
    );
  }
  return list;
}

const server = await startServer();
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1120, height: 780 } });
  const downloads = sampleDownloads();
  await context.addInitScript(fakeBridgeInit, { responses: defaultResponses({ get_state: snapshot({ downloads }), list_interfaces: IFACES }) });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForFunction((n) => document.querySelectorAll('#list .dl').length === n && window.__fake.handlers.length > 0, TOTAL);

  const result = await page.evaluate(
    async ({ downloads, running, events }) => {
      const handler = window.__fake.handlers.find((h) => h.name === 'download-updated').fn;
      const views = downloads.slice(0, running).map((d) => JSON.parse(JSON.stringify(d)));
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const measure = async (withLayout) => {
        const times = [];
        for (let k = 0; k < events; k++) {
          const base = views[k % running];
          const step = 1 + Math.floor(k / running);
          const received = Math.min(base.total, base.received + step * 1200 * 1024);
          const seg = base.seg_progress.map((s, i) => (i === step % base.segments ? s + step * 1200 * 1024 : s));
          const payload = { ...base, received, seg_progress: seg, speed_bps: base.speed_bps + (k % 7) * 1000 };
          const t0 = performance.now();
          handler({ event: 'download-updated', payload });
          if (withLayout) void document.body.offsetHeight;
          times.push(performance.now() - t0);
          // Let frames happen now and then, as ~170 events/s would between two frames.
          if (k % 3 === 2) await frame();
        }
        times.sort((a, b) => a - b);
        const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
        return { median: q(0.5), p95: q(0.95), p99: q(0.99), max: times[times.length - 1] };
      };
      const script = await measure(false);
      const withLayout = await measure(true);
      return { script, withLayout };
    },
    { downloads, running: RUNNING, events: EVENTS }
  );
  const fmt = (r) => `median ${r.median.toFixed(3)} ms, p95 ${r.p95.toFixed(3)} ms, p99 ${r.p99.toFixed(3)} ms, max ${r.max.toFixed(3)} ms`;
  console.log(`download-updated handling, ${TOTAL} downloads (${RUNNING} running), ${EVENTS} events, headless Chromium:`);
  console.log(`  handler (script + DOM writes):          ${fmt(result.script)}`);
  console.log(`  handler + forced style/layout:          ${fmt(result.withLayout)}`);
  console.log(`  target: median under 1 ms -> ${result.script.median < 1 ? 'met' : 'NOT met'}`);
} finally {
  await browser.close();
  await server.close();
}
