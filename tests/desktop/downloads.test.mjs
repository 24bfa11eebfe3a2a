// Downloads through the page in the real window, from a real nginx: a URL typed and sent with
// Enter runs to completion with its file, sidecar, history entry and digest; a card pauses,
// resumes and cancels (which removes the part files).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { App, ARTIFACT_DIR, stopDisplay, tempDir } from './lib/app.mjs';
import { serveRandomFiles } from './lib/nginx.mjs';
import { clickCardButton, startFromPage, waitState } from './lib/page.mjs';
import { waitFor } from './lib/webdriver.mjs';

const MiB = 1024 * 1024;

const partFiles = (dir, name) => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.startsWith(`${name}.part`)) : []);

describe('downloads through the page', () => {
  let server;
  let home;
  let app;

  before(async () => {
    server = await serveRandomFiles({ 'slow/small.bin': 2 * MiB, 'crawl/large.bin': 16 * MiB }, { slowRate: '128k' });
    home = tempDir('tdm-home-');
    app = await App.launch(home, { name: 'downloads' });
  });

  after(async () => {
    if (app) await app.close();
    if (server) await server.stop();
    await stopDisplay();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  it('runs a typed URL to completion with its file, sidecar, history entry and digest', async () => {
    const url = server.url('slow/small.bin');
    // A listener of our own beside the page's: events come in order, each once.
    await app.driver.execute(`window.__updates = [];
      return shellBridge.event.listen('download-updated', (e) => window.__updates.push([e.event, e.payload.id, e.payload.state]));`);
    const id = await startFromPage(app, url);
    await waitState(app, id, 'running');
    await app.driver.screenshot(path.join(ARTIFACT_DIR, 'running-card.png'));
    await waitState(app, id, 'completed');

    const original = fs.readFileSync(server.file('slow/small.bin'));
    const digest = crypto.createHash('sha256').update(original).digest('hex');
    const shown = await waitFor(
      () => app.driver.execute('const h = document.querySelector(`.dl[data-id="${arguments[0]}"] .dl-hash[data-hash]`); return h && h.dataset.hash;', id),
      'the digest on the card',
    );
    assert.equal(shown, digest);
    await app.driver.screenshot(path.join(ARTIFACT_DIR, 'completed-card.png'));

    const updates = (await app.driver.execute('return window.__updates')).filter(([, of]) => of === id);
    assert.ok(updates.every(([event]) => event === 'download-updated'));
    const states = updates.map(([, , state]) => state);
    assert.ok(states.lastIndexOf('running') < states.indexOf('completed'), states.join(' '));
    assert.equal(states.at(-1), 'completed');

    const file = path.join(home, 'Downloads', 'small.bin');
    assert.ok(fs.readFileSync(file).equals(original));
    const sidecar = JSON.parse(fs.readFileSync(`${file}.tovrin.json`, 'utf8'));
    assert.equal(sidecar.state, 'completed');
    assert.equal(sidecar.sha256, digest);

    await app.driver.clickWhenReady('#toggleHistoryBtn');
    await app.driver.waitFind(`#historyList .history-item[data-url="${url}"]`);
    await app.driver.clickWhenReady('#closeHistoryBtn');
  });

  it('pauses and resumes from the card, and cancelling removes the part files', async () => {
    const id = await startFromPage(app, server.url('crawl/large.bin'));
    const downloads = path.join(home, 'Downloads');
    await waitState(app, id, 'running');
    await waitFor(() => partFiles(downloads, 'large.bin').length > 0, 'part files on disk');

    await clickCardButton(app, id, 'Pausar');
    await waitState(app, id, 'paused');
    assert.ok(partFiles(downloads, 'large.bin').length > 0, 'a pause keeps the part files');

    await clickCardButton(app, id, 'Reanudar');
    await waitState(app, id, 'running');

    await clickCardButton(app, id, 'Cancelar');
    await waitState(app, id, 'cancelled');
    await waitFor(() => partFiles(downloads, 'large.bin').length === 0, 'the part files to go');
  });
});
