// The window with 100 downloads running, all started through the page from one local nginx:
// the main thread's CPU time per event delivered to the page, the CPU of the window (the program
// and its web process), and how fast a card answers a click on its pause button (to the next
// frame, and to the card showing "paused"). Not a test: it prints the figures.
import fs from 'node:fs';
import path from 'node:path';
import { App, stopDisplay, tempDir } from '../../tests/desktop/lib/app.mjs';
import { startNginx } from '../../tests/desktop/lib/nginx.mjs';
import { clickCardButton, startFromPage, waitState } from '../../tests/desktop/lib/page.mjs';
import { childrenOf, cpuTicks, TICKS_PER_SECOND } from '../../tests/desktop/lib/proc.mjs';
import { waitFor } from '../../tests/desktop/lib/webdriver.mjs';

const COUNT = Number(process.env.DOWNLOADS || 100);
const SECONDS = Number(process.env.SECONDS || 10);
const CLICKS = 10;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const www = tempDir('tdm-bench-www-');
fs.mkdirSync(path.join(www, 'slow'));
const names = Array.from({ length: COUNT }, (_, i) => `file-${String(i).padStart(3, '0')}.bin`);
// Sparse files: nginx sends them at the limited rate without using the disk.
for (const name of names) {
  fs.writeFileSync(path.join(www, 'slow', name), '');
  fs.truncateSync(path.join(www, 'slow', name), 1 << 30);
}
const nginx = await startNginx(www, { slowRate: '32k', connections: 4096 });
const home = tempDir('tdm-bench-home-');
const app = await App.launch(home, { name: 'bench-load' });
try {
  const ids = [];
  const starting = Date.now();
  for (const name of names) { ids.push(await startFromPage(app, nginx.url(`slow/${name}`))); process.stderr.write('.'); }
  for (const id of ids) await waitState(app, id, 'running', 120000);
  // Typing each URL competes with the page drawing the downloads already running.
  const started = (Date.now() - starting) / 1000;
  await app.driver.execute("window.__events = 0; return shellBridge.event.listen('download-updated', () => { window.__events++; })");

  const web = childrenOf(app.pid).find((p) => p.comm.startsWith('WebKitWebProces'));
  const sample = async () => ({
    at: Date.now(),
    main: cpuTicks(app.pid, app.pid),
    program: cpuTicks(app.pid),
    web: web ? cpuTicks(web.pid) : 0,
    events: await app.driver.execute('return window.__events'),
  });
  const before = await sample();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const after = await sample();
  const wall = (after.at - before.at) / 1000;
  const events = after.events - before.events;
  const mainMs = ((after.main - before.main) / TICKS_PER_SECOND) * 1000;
  const pct = (ticks) => ((ticks / TICKS_PER_SECOND / wall) * 100).toFixed(0);

  // Clicks on pause buttons: time to the next frame, and to the card showing "paused".
  await app.driver.execute(`
    window.__clicks = {};
    document.addEventListener('click', (e) => {
      const card = e.target.closest('.dl[data-id]');
      if (!card) return;
      const paused = '.dl[data-id="' + card.dataset.id + '"][data-state="paused"]';
      const entry = (window.__clicks[card.dataset.id] = { at: e.timeStamp });
      requestAnimationFrame(() => { entry.frame = performance.now() - entry.at; });
      new MutationObserver((_, observer) => {
        if (document.querySelector(paused)) {
          entry.paused = performance.now() - entry.at;
          observer.disconnect();
        }
      }).observe(document.getElementById('list'), { attributes: true, subtree: true, attributeFilter: ['data-state'] });
    }, true);`);
  const clicked = ids.slice(0, CLICKS);
  for (const id of clicked) {
    await clickCardButton(app, id, 'Pausar');
    await waitState(app, id, 'paused');
  }
  const clicks = await waitFor(async () => {
    const all = await app.driver.execute('return Object.values(window.__clicks)');
    return all.length === clicked.length && all.every((c) => c.frame !== undefined && c.paused !== undefined) && all;
  }, 'click timings');

  console.log(`downloads running: ${COUNT} (typed into the page and running after ${started.toFixed(0)} s); measured over ${wall.toFixed(1)} s`);
  console.log(`events delivered to the page: ${events} (${(events / wall).toFixed(0)}/s)`);
  console.log(`main thread: ${(mainMs / Math.max(events, 1)).toFixed(3)} ms CPU per delivered event (${pct(after.main - before.main)}% of one core)`);
  console.log(`window CPU: program ${pct(after.program - before.program)}%, web process ${pct(after.web - before.web)}% of one core`);
  console.log(`click on a card's pause button: next frame median ${median(clicks.map((c) => c.frame)).toFixed(0)} ms ` +
    `(max ${Math.max(...clicks.map((c) => c.frame)).toFixed(0)}); card paused median ${median(clicks.map((c) => c.paused)).toFixed(0)} ms ` +
    `(max ${Math.max(...clicks.map((c) => c.paused)).toFixed(0)})`);
} finally {
  // A failure above stays the one reported.
  await app.close().catch((e) => console.error(`closing the window: ${e.message}`));
  await nginx.stop();
  await stopDisplay();
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(www, { recursive: true, force: true });
}
