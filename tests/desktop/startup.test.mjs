// Start-up of the real window: its geometry and title, the page from the program's own scheme
// with every file under its right type, the bridge's answers, and the first start's files.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { App, ARTIFACT_DIR, stopDisplay, tempDir } from './lib/app.mjs';

describe('start-up', () => {
  let app;
  let home;

  before(async () => {
    home = tempDir('tdm-home-');
    app = await App.launch(home, { name: 'startup' });
  });

  after(async () => {
    if (app) await app.close();
    await stopDisplay();
    fs.rmSync(home, { recursive: true, force: true });
  });

  it('opens one centred 1120 x 780 window on the page of the app scheme', async () => {
    assert.equal(await app.driver.title(), 'Tovrin Download Manager');
    assert.equal(await app.driver.url(), 'app://localhost/index.html');
    const rect = await app.driver.windowRect();
    assert.deepEqual([rect.width, rect.height], [1120, 780]);
    assert.deepEqual([rect.x, rect.y], [(1280 - 1120) / 2, (1024 - 780) / 2]);
    await app.driver.screenshot(path.join(ARTIFACT_DIR, 'main-view.png'));
  });

  it('serves every page file with its content type and runs the page in the shell', async () => {
    const types = await app.driver.execute(`
      const files = ['index.html', 'styles.css', 'app.js', 'icon.svg', 'icon.png',
        ...[...document.querySelectorAll('script[src]')].map((s) => s.getAttribute('src'))];
      return Promise.all(files.map((f) => fetch(f).then((r) => [f, r.status, r.headers.get('content-type')])));`);
    const expected = { html: 'text/html', css: 'text/css', js: 'text/javascript', svg: 'image/svg+xml', png: 'image/png' };
    for (const [file, status, type] of types) {
      assert.equal(status, 200, file);
      assert.equal(type, expected[file.split('.').pop()], file);
    }
    // The page's module graph loaded: it found the bridge and drew its icons.
    const shell = await app.driver.execute(
      "return [document.body.classList.contains('shell'), document.querySelectorAll('[data-icon] svg').length > 0]");
    assert.deepEqual(shell, [true, true]);
  });

  it('answers get_state, and rejects an unknown command with its text', async () => {
    const state = await app.invoke('get_state');
    assert.deepEqual(state.value.downloads, []);
    assert.equal(state.value.default_dir, path.join(home, 'Downloads'));
    assert.deepEqual(await app.invoke('Get_State'), { error: 'Command Get_State not found' });
  });

  it('creates the data folder with only history.json on the first start', () => {
    assert.deepEqual(fs.readdirSync(path.join(home, '.tovrin-downloads')), ['history.json']);
    assert.equal(fs.readFileSync(path.join(home, '.tovrin-downloads', 'history.json'), 'utf8'), '[]');
  });
});
