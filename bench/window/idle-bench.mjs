// The idle window: ten downloads finished through the page, then nothing happening. The CPU the
// program and its web process use while the window only shows them. Not a test: it prints the
// figures. DOWNLOADS=0 gives the empty window for comparison.
import fs from 'node:fs';
import { App, stopDisplay, tempDir } from '../../tests/desktop/lib/app.mjs';
import { serveRandomFiles } from '../../tests/desktop/lib/nginx.mjs';
import { startFromPage, waitState } from '../../tests/desktop/lib/page.mjs';
import { childrenOf, cpuTicks, TICKS_PER_SECOND } from '../../tests/desktop/lib/proc.mjs';

const COUNT = Number(process.env.DOWNLOADS ?? 10);
const SECONDS = Number(process.env.SECONDS || 10);

const sizes = {};
for (let i = 0; i < COUNT; i++) sizes[`idle-${i}.bin`] = 64 * 1024;
const server = await serveRandomFiles(sizes);
const home = tempDir('tdm-bench-idle-');
const app = await App.launch(home, { name: 'bench-idle' });
try {
  const ids = [];
  for (const name of Object.keys(sizes)) ids.push(await startFromPage(app, server.url(name)));
  for (const id of ids) await waitState(app, id, 'completed');
  // Entrance animations and the last toasts end first.
  await new Promise((r) => setTimeout(r, 5000));

  await app.driver.execute("window.__events = 0; return shellBridge.event.listen('download-updated', () => { window.__events++; })");
  const web = childrenOf(app.pid).find((p) => p.comm.startsWith('WebKitWebProces'));
  const sample = () => ({ at: Date.now(), program: cpuTicks(app.pid), web: web ? cpuTicks(web.pid) : 0 });
  const before = sample();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const after = sample();
  const wall = (after.at - before.at) / 1000;
  const pct = (ticks) => ((ticks / TICKS_PER_SECOND / wall) * 100).toFixed(1);
  const animations = await app.driver.execute(
    "return document.getAnimations().filter((a) => a.playState === 'running').map((a) => a.animationName || a.transitionProperty || 'script')",
  );
  const events = await app.driver.execute('return window.__events');
  console.log(`animations running: ${animations.length ? animations.join(', ') : 'none'}; updates received: ${events}`);
  console.log(`idle window with ${COUNT} finished downloads, over ${wall.toFixed(1)} s: ` +
    `program ${pct(after.program - before.program)}%, web process ${pct(after.web - before.web)}% of one core`);
} finally {
  await app.close().catch((e) => console.error(`closing the window: ${e.message}`));
  await server.stop();
  await stopDisplay();
  fs.rmSync(home, { recursive: true, force: true });
}
