// The window's own services as the page reaches them through the bridge (clipboard, the native
// folder dialog and where it opens, confirm, app-icon progress) and the lock-down: the view never leaves the
// program's own page, and outside links go to the desktop's browser.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { App, stopDisplay, tempDir, windowsNamed, xdotool } from './lib/app.mjs';
import { startNginx } from './lib/nginx.mjs';
import { waitFor } from './lib/webdriver.mjs';

// A stand-in for the desktop's browser: it writes down every address it is asked to open.
function installFakeBrowser(home) {
  const opened = path.join(home, 'opened.txt');
  const script = path.join(home, 'fake-browser.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const apps = path.join(home, '.local/share/applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(
    path.join(apps, 'tdm-fake-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${script} %u\nNoDisplay=true\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n',
  );
  fs.mkdirSync(path.join(home, '.config'), { recursive: true });
  fs.writeFileSync(
    path.join(home, '.config/mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=tdm-fake-browser.desktop\n' +
      'x-scheme-handler/https=tdm-fake-browser.desktop\n',
  );
  return () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
}

// Clicks the page's folder button and waits for the native dialog; a dialog that never comes
// says what the page's toasts said.
async function openFolderDialog(app) {
  await app.driver.clickWhenReady('#destPickBtn');
  try {
    return await waitFor(() => windowsNamed('Elegir carpeta de destino').then((w) => w.length && w), 'the folder dialog');
  } catch (e) {
    throw new Error(`${e.message}; the page's toasts: ${JSON.stringify(await app.toasts())}`);
  }
}

describe('bridge and lock-down', () => {
  let app;
  let home;
  let www;
  let nginx;
  let openedInBrowser;

  before(async () => {
    home = tempDir('tdm-home-');
    www = tempDir('tdm-www-');
    fs.writeFileSync(path.join(www, 'page.html'), '<!doctype html><title>far</title><p id="far">far away</p>');
    nginx = await startNginx(www);
    openedInBrowser = installFakeBrowser(home);
    app = await App.launch(home, { name: 'bridge' });
  });

  after(async () => {
    if (app) await app.close();
    if (nginx) await nginx.stop();
    await stopDisplay();
    for (const dir of [home, www]) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('writes the clipboard through the bridge and pastes it with the page button', async () => {
    const text = 'https://127.0.0.1:1/ñandú.bin';
    assert.deepEqual(await app.invoke('clipboard_write_text', { text }), { value: null });
    assert.deepEqual(await app.invoke('clipboard_read_text'), { value: text });
    await app.driver.clickWhenReady('#pasteBtn');
    await waitFor(() => app.driver.execute("return document.getElementById('urlInput').value === arguments[0]", text), 'the pasted URL');
    assert.deepEqual(await app.invoke('clipboard_write_text', {}), {
      error: 'invalid args `text` for command `clipboard_write_text`: command clipboard_write_text missing required key text',
    });
  });

  it('opens the native folder dialog and gives the chosen folder to the page', async () => {
    const folder = tempDir('tdm-pick-');
    try {
      await app.driver.clickWhenReady('#optsToggle');
      const [dialog] = await openFolderDialog(app);
      await xdotool('windowfocus', '--sync', dialog);
      await xdotool('key', '--clearmodifiers', 'ctrl+l');
      await xdotool('type', '--delay', '5', `${folder}/`);
      await xdotool('key', 'Return');
      await waitFor(() => app.driver.execute("return document.getElementById('destInput').value === arguments[0]", folder), 'the chosen folder in the page');
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });

  it('opens the folder dialog in the home folder\'s subfolder that a "~/" folder names', async () => {
    // A relative name typed into the dialog is found only if it opened in ~/Música.
    const chosen = path.join(home, 'Música', 'elegida');
    fs.mkdirSync(chosen, { recursive: true });
    await app.driver.execute(`if (!document.getElementById('optsRow').classList.contains('open')) document.getElementById('optsToggle').click();
      document.getElementById('destInput').value = '~/Música';`);
    const [dialog] = await openFolderDialog(app);
    await xdotool('windowfocus', '--sync', dialog);
    await xdotool('key', '--clearmodifiers', 'ctrl+l');
    await xdotool('type', '--delay', '5', 'elegida/');
    await xdotool('key', 'Return');
    let shown;
    await waitFor(
      async () => (shown = await app.driver.execute("return document.getElementById('destInput').value")) === chosen,
      'the folder chosen inside ~/Música',
    ).catch((e) => assert.fail(`${e.message}: the page has ${JSON.stringify(shown)}`));
  });

  it('answers confirm with the native dialog', async () => {
    const before = await windowsNamed('Tovrin Download Manager');
    await app.driver.execute("window.__answer = 'pending'; setTimeout(() => { window.__answer = confirm('¿Seguro?'); })");
    const dialog = await waitFor(async () => (await windowsNamed('Tovrin Download Manager')).find((w) => !before.includes(w)), 'the confirm dialog');
    await xdotool('windowfocus', '--sync', dialog);
    await xdotool('key', 'Return');
    await waitFor(() => app.driver.execute('return window.__answer === true'), 'confirm to answer true');
  });

  it('takes app-icon progress from 0 to 100 or null and refuses anything else', async () => {
    const setProgress = (value) =>
      app.driver.execute('return shellBridge.window.setProgress(arguments[0]).then(() => "ok", (e) => e)', value);
    for (const value of [0, 42, 100, null]) assert.equal(await setProgress(value), 'ok', String(value));
    for (const value of [101, -1, 2.5, 'x']) {
      assert.equal(await setProgress(value), 'setProgress takes a whole number from 0 to 100, or null', String(value));
    }
  });

  it('keeps the view on its own page and sends web links to the desktop browser', async () => {
    const far = nginx.url('page.html');
    const httpsLink = 'https://127.0.0.1:9443/docs';
    await app.driver.execute(`
      const add = (id, href) => {
        const a = document.createElement('a');
        Object.assign(a, { id, href, textContent: id });
        a.style.cssText = 'position:fixed;top:0;left:' + (document.querySelectorAll('a.t').length * 80) + 'px;z-index:99999';
        a.className = 't';
        document.body.appendChild(a);
      };
      add('http', arguments[0]);
      add('https', arguments[1]);
      add('file', 'file:///etc/hostname');`, far, httpsLink);
    for (const id of ['http', 'https', 'file']) await app.driver.clickWhenReady(`#${id}`);
    // Script navigations, new windows and frames of another origin go nowhere.
    await app.driver.execute(`
      window.open(arguments[0]);
      const frame = document.createElement('iframe');
      frame.src = arguments[0];
      document.body.appendChild(frame);
      location.href = arguments[0];`, far);
    await waitFor(() => openedInBrowser().length === 2, 'the links in the browser');
    assert.deepEqual(openedInBrowser().sort(), [far, httpsLink].sort());
    assert.equal(await app.driver.url(), 'app://localhost/index.html');
    assert.equal(await app.driver.execute('return typeof window.shellBridge.core.invoke'), 'function');
    assert.doesNotMatch(nginx.accessLog(), /page\.html/);
  });
});
