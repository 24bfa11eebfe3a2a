// Closing the window while a download runs saves it as paused; the next start restores it as
// paused, and with resume_on_start it resumes by itself and the page says so.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { App, stopDisplay, tempDir } from './lib/app.mjs';
import { alive, childrenOf } from './lib/proc.mjs';
import { serveRandomFiles } from './lib/nginx.mjs';
import { waitFor } from './lib/webdriver.mjs';
import { clickCardButton, startFromPage, waitState } from './lib/page.mjs';

describe('closing and starting again', () => {
  let server;
  let home;
  let app;

  before(async () => {
    server = await serveRandomFiles({
      'crawl/kept.bin': 16 * 1024 * 1024,
      'crawl/a.bin': 16 * 1024 * 1024,
      'crawl/b.bin': 16 * 1024 * 1024,
    });
    home = tempDir('tdm-home-');
  });

  after(async () => {
    if (app) await app.close();
    if (server) await server.stop();
    await stopDisplay();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  it('saves a running download as paused on close and restores it, resuming it when asked', async () => {
    app = await App.launch(home, { name: 'restart-1' });
    const id = await startFromPage(app, server.url('crawl/kept.bin'));
    await waitState(app, id, 'running');
    await app.close();
    app = null;

    const record = JSON.parse(fs.readFileSync(path.join(home, '.tovrin-downloads', `${id}.json`), 'utf8'));
    assert.equal(record.state, 'paused');

    app = await App.launch(home, { name: 'restart-2' });
    await waitState(app, id, 'paused');
    const settings = (await app.invoke('get_state')).value.settings;
    assert.deepEqual(await app.invoke('set_settings', { settings: { ...settings, resume_on_start: true } }), { value: null });
    await app.close();
    app = null;

    app = await App.launch(home, { name: 'restart-3' });
    await waitFor(
      () => app.driver.execute("return [...document.querySelectorAll('#toasts .toast')].some((t) => t.textContent.includes('Se reanudó automáticamente: “kept.bin”'))"),
      'the auto-resume notice',
    );
    await waitState(app, id, 'running');
    await clickCardButton(app, id, 'Cancelar');
    await waitState(app, id, 'cancelled');
  });

  it('ends, saving its running downloads as paused, when the web process of the page dies', async () => {
    const crashHome = tempDir('tdm-home-');
    const crashed = await App.launch(crashHome, { name: 'restart-web-process-dies' });
    try {
      const ids = [await startFromPage(crashed, server.url('crawl/a.bin')), await startFromPage(crashed, server.url('crawl/b.bin'))];
      for (const id of ids) await waitState(crashed, id, 'running');
      const web = childrenOf(crashed.pid).find((p) => p.comm.startsWith('WebKitWebProces'));
      assert.ok(web, 'the web process');
      process.kill(web.pid, 'SIGKILL');
      // The driver's session died with the page: nothing but the program itself can close it.
      await waitFor(() => !alive(crashed.pid), 'the program to end', 60000);
      for (const id of ids) {
        const record = JSON.parse(fs.readFileSync(path.join(crashHome, '.tovrin-downloads', `${id}.json`), 'utf8'));
        assert.equal(record.state, 'paused', id);
      }
    } finally {
      crashed.driver.session = null;
      await crashed.driver.stop();
      fs.rmSync(crashHome, { recursive: true, force: true });
    }
  });
});
