// Cards agree with the back end once it is quiet, whatever order the page hears things in: the
// overview's resume-all re-reads `get_state` while a resumed download may already be failing
// again, so a reply taken before the failure can reach the page after the failure's update.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { App, ARTIFACT_DIR, stopDisplay, tempDir } from './lib/app.mjs';
import { serveRandomFiles } from './lib/nginx.mjs';
import { clickCardButton, startFromPage, waitState } from './lib/page.mjs';
import { waitFor } from './lib/webdriver.mjs';

const MiB = 1024 * 1024;
const ROUNDS = 25;

// What the page shows next to what `get_state` says, once both have stopped changing: each
// card's state, the "Activas" chip and the overview's running count.
const COMPARE = `return shellBridge.core.invoke('get_state', {}).then((s) => new Promise((done) =>
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const cards = {};
    for (const c of document.querySelectorAll('.dl[data-id]')) cards[c.dataset.id] = c.dataset.state;
    const states = {};
    for (const d of s.downloads) states[d.id] = d.state;
    const running = s.downloads.filter((d) => d.state === 'running' || d.state === 'queued').length;
    done({
      page: { cards, active: document.querySelector('#chip-active .count').textContent, stat: document.getElementById('statActive').textContent },
      back: { cards: states, active: String(running), stat: String(s.downloads.filter((d) => d.state === 'running').length) },
    });
  }))));`;

describe('cards after resume-all', () => {
  let server;
  let home;
  let app;

  before(async () => {
    server = await serveRandomFiles({ 'crawl/held.bin': 8 * MiB });
    home = tempDir('tdm-home-');
    app = await App.launch(home, { name: 'ordering' });
  });

  after(async () => {
    if (app) await app.close();
    if (server) await server.stop();
    await stopDisplay();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  it('show what get_state says once the back end is quiet, round after round', async () => {
    const held = await startFromPage(app, server.url('crawl/held.bin'));
    await waitState(app, held, 'running');
    await clickCardButton(app, held, 'Pausar');
    await waitState(app, held, 'paused');
    const missing = await startFromPage(app, server.url('missing.bin'));
    await waitState(app, missing, 'failed');

    const settled = async (heldState) => {
      // Quiet: the held download is where the button put it and the missing one failed again.
      await waitFor(async () => {
        const s = (await app.invoke('get_state')).value;
        const of = (id) => s.downloads.find((d) => d.id === id).state;
        return of(held) === heldState && of(missing) === 'failed';
      }, `the back end to settle with ${heldState}`);
      let last;
      try {
        await waitFor(async () => {
          last = await app.driver.execute(COMPARE);
          return JSON.stringify(last.page) === JSON.stringify(last.back);
        }, 'the page to agree with get_state', 10000);
      } catch (e) {
        await app.driver.screenshot(path.join(ARTIFACT_DIR, 'ordering-disagrees.png')).catch(() => {});
        assert.deepEqual(last.page, last.back, e.message);
      }
    };

    for (let round = 0; round < ROUNDS; round++) {
      // Resume-all: the paused download runs on, the missing one runs and fails at once.
      await app.driver.clickWhenReady('#gpToggleBtn.resume');
      await settled('running');
      // Pause-all: only the held download is active.
      await app.driver.clickWhenReady('#gpToggleBtn:not(.resume)');
      await settled('paused');
    }
  });
});
