// A download whose folder is no longer where it was: showing a completed one's folder opens
// nothing and says why, and resuming a paused one fails without making the folder again (which
// would start it over from nothing at the old place).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { App, stopDisplay, tempDir } from './lib/app.mjs';
import { installFakeOpener } from './lib/opener.mjs';
import { serveRandomFiles } from './lib/nginx.mjs';
import { clickCardButton, startFromPage, waitState } from './lib/page.mjs';
import { waitFor } from './lib/webdriver.mjs';

describe('a download whose folder is gone', () => {
  let server;
  let home;
  let opener;
  let app;

  before(async () => {
    server = await serveRandomFiles({ 'ok/done.bin': 256 * 1024, 'crawl/held.bin': 16 * 1024 * 1024 });
    home = tempDir('tdm-home-');
    opener = installFakeOpener(home);
    app = await App.launch(home, { name: 'folder-gone', env: { PATH: `${opener.bin}:${process.env.PATH}` } });
    // Toasts go away after a few seconds: keep every one the page shows, and the last
    // DownloadInfo the page got for each download.
    await app.driver.execute(`window.__toasts = [];
      new MutationObserver((changes) => {
        for (const change of changes) for (const node of change.addedNodes) {
          const msg = node instanceof Element && node.querySelector('.toast-msg');
          if (msg) window.__toasts.push(msg.textContent);
        }
      }).observe(document.getElementById('toasts'), { childList: true });
      window.__last = {};
      return shellBridge.event.listen('download-updated', (e) => { window.__last[e.payload.id] = e.payload; });`);
    await app.driver.clickWhenReady('#optsToggle');
  });

  after(async () => {
    if (app) await app.close();
    if (server) await server.stop();
    await stopDisplay();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  // Starts `name` into `folder`, typed into the add form's folder field.
  async function startInto(folder, name) {
    // The options row slides open: the field takes input once it is at rest.
    await app.driver.clickWhenReady('#destInput');
    const input = await app.driver.find('#destInput');
    await app.driver.cmd('POST', `/element/${input}/clear`, {});
    await app.driver.type(input, folder);
    await waitFor(() => app.driver.execute("return document.getElementById('destInput').value === arguments[0]", folder), 'the folder in the form');
    return startFromPage(app, server.url(name));
  }

  const last = (id) => app.driver.execute('return window.__last[arguments[0]] || null', id);

  it('shows no folder for a completed download whose folder was moved, and says why', async () => {
    const folder = path.join(home, 'Vídeos');
    fs.mkdirSync(folder);
    const id = await startInto(folder, 'ok/done.bin');
    await waitState(app, id, 'completed');
    assert.ok(fs.existsSync(path.join(folder, 'done.bin')), 'the file in its folder');

    fs.renameSync(folder, `${folder}-renamed`);
    await clickCardButton(app, id, 'Mostrar en Finder');
    const expected =
      `la carpeta de destino ${folder} ya no está en su lugar: se movió, se eliminó o está en un disco que no está conectado, ` +
      'y con ella el archivo descargado. Devuélvela a su lugar o conecta el disco para volver a usarlo desde aquí, o elimina la descarga';
    let toasts;
    try {
      await waitFor(async () => (toasts = await app.driver.execute('return window.__toasts')).includes(expected), 'the toast saying the folder is gone');
    } catch (e) {
      throw new Error(`${e.message}: the toasts were ${JSON.stringify(toasts)}; the opener was asked for ${JSON.stringify(opener.shown())}`);
    }
    assert.deepEqual(opener.shown(), [], 'the opener was not run');
    assert.ok(!fs.existsSync(folder), 'the folder was not made again');
  });

  it('fails to resume a paused download whose folder was deleted, and does not make it again', async () => {
    const folder = path.join(home, 'en pausa');
    fs.mkdirSync(folder);
    const id = await startInto(folder, 'crawl/held.bin');
    await waitFor(async () => ((await last(id)) || {}).received > 0, 'some bytes of the slow download');
    await clickCardButton(app, id, 'Pausar');
    await waitState(app, id, 'paused');

    fs.rmSync(folder, { recursive: true });
    await clickCardButton(app, id, 'Reanudar');
    const expected =
      `la carpeta de destino ${folder} ya no está en su lugar: se movió, se eliminó o está en un disco que no está conectado. ` +
      'Devuélvela a su lugar o conecta el disco para reanudar la descarga; vuelve a crearla para descargarla desde el principio; o elimina la descarga';
    const errorLine = () =>
      app.driver.execute('const e = document.querySelector(`.dl[data-id="${arguments[0]}"] .dl-error`); return e && e.textContent;', id);
    let shown;
    let info;
    try {
      await waitFor(
        async () => (shown = await errorLine()) === expected && (info = await last(id)).state === 'failed',
        'the card to fail with the folder gone',
      );
    } catch (e) {
      throw new Error(`${e.message}: the card shows ${JSON.stringify(shown)}, the page got ${JSON.stringify(await last(id))}`);
    }
    await waitState(app, id, 'failed');
    assert.equal(info.error, expected);
    assert.equal(info.received, 0, 'no bytes held');
    const view = (await app.invoke('get_state')).value.downloads.find((d) => d.id === id);
    assert.equal(view.state, 'failed');
    assert.equal(view.received, 0);
    assert.ok(!fs.existsSync(folder), 'the folder was not made again');
  });
});
