// Two downloads named alike in the real window: the first fails and stays listed, so it keeps its
// name and the second gets one of its own; removing the failed card leaves the completed file.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { App, stopDisplay, tempDir } from './lib/app.mjs';
import { serveRandomFiles } from './lib/nginx.mjs';
import { cardState, clickCardButton, waitState } from './lib/page.mjs';
import { KEY_ENTER, waitFor } from './lib/webdriver.mjs';

const MiB = 1024 * 1024;

const cardIds = (app) => app.driver.execute("return [...document.querySelectorAll('.dl[data-id]')].map((c) => c.dataset.id)");

// Types a URL into the page and returns the id of the card it adds (cards of the same name are
// already there, so the new one is told by its id).
async function startNew(app, url) {
  const before = new Set(await cardIds(app));
  const input = await app.driver.waitFind('#urlInput');
  await app.driver.click(input);
  await app.driver.type(input, url + KEY_ENTER);
  return waitFor(async () => (await cardIds(app)).find((id) => !before.has(id)), `a new card for ${url}`);
}

describe('one destination, one download', () => {
  let server;
  let home;
  let app;

  before(async () => {
    server = await serveRandomFiles({ 'ok/x.bin': MiB });
    home = tempDir('tdm-home-');
    app = await App.launch(home, { name: 'ownership' });
  });

  after(async () => {
    if (app) await app.close();
    if (server) await server.stop();
    await stopDisplay();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  it('removing a failed download leaves the completed one named alike', async () => {
    const downloads = path.join(home, 'Downloads');
    const failed = await startNew(app, server.url('gone/x.bin'));
    await waitState(app, failed, 'failed');
    const done = await startNew(app, server.url('ok/x.bin'));
    await waitState(app, done, 'completed');

    const original = fs.readFileSync(server.file('ok/x.bin'));
    const completed = fs
      .readdirSync(downloads)
      .map((name) => path.join(downloads, name))
      .filter((file) => fs.statSync(file).isFile() && fs.readFileSync(file).equals(original));
    assert.equal(completed.length, 1, 'one completed file');

    await clickCardButton(app, failed, 'Quitar');
    await waitFor(async () => (await cardState(app, failed)) == null, 'the failed card to go');
    assert.ok(fs.readFileSync(completed[0]).equals(original), 'the completed file is whole');
    assert.ok(fs.existsSync(`${completed[0]}.tovrin.json`), 'its sidecar stays');
    assert.equal(await cardState(app, done), 'completed');
  });
});
