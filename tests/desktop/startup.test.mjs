// Start-up of the real window: its geometry and title, the page from the program's own scheme
// with every file under its right type, the bridge's answers, and the first start's files.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { App, ARTIFACT_DIR, BINARY, display, stopDisplay, tempDir, windowsNamed } from './lib/app.mjs';
import { alive, childrenOf, descendants, threadNames } from './lib/proc.mjs';
import { endWithTest, waitFor } from './lib/webdriver.mjs';

const TITLE = 'Tovrin Download Manager';

// The program as a user starts it (no automation), on the test's display and with `home`.
async function userEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, DISPLAY: await display(), GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1', ...extra };
  for (const key of ['WAYLAND_DISPLAY', 'XDG_RUNTIME_DIR', 'DBUS_SESSION_BUS_ADDRESS']) if (!(key in extra)) delete env[key];
  return env;
}

// A private session bus for one test: { address, stop }.
async function startSessionBus() {
  const child = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  endWithTest(child.pid);
  const address = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    child.once('exit', (code) => reject(new Error(`dbus-daemon ended (${code})`)));
  });
  return { address, stop: () => child.kill('SIGTERM') };
}

const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');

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

  it('paints the page on the CPU, with no GPU painting thread in its web process', () => {
    // On software GL those threads crashed inside the driver now and then, and the page with them.
    const web = childrenOf(app.pid).find((p) => p.comm.startsWith('WebKitWebProces'));
    assert.ok(web, 'the web process');
    const threads = threadNames(web.pid);
    assert.ok(threads.includes('SkiaCPUWorker'), threads.join(', '));
    assert.deepEqual(threads.filter((name) => name.startsWith('SkiaGPU')), []);
  });

  it('keeps the window at least 820 x 560', async () => {
    const rect = await app.driver.cmd('POST', '/window/rect', { width: 600, height: 400 });
    assert.deepEqual([rect.width, rect.height], [820, 560]);
    await app.driver.cmd('POST', '/window/rect', { width: 1120, height: 780 });
  });

  it('serves every file of the page with its content type and runs the page in the shell', async () => {
    const files = fs.readdirSync(UI, { recursive: true }).filter((f) => fs.statSync(path.join(UI, f)).isFile());
    assert.ok(files.some((f) => f.startsWith('js/')), 'the page modules under js/');
    const served = await app.driver.execute(`
      return Promise.all(arguments[0].map((f) => fetch(f).then(async (r) =>
        [f, r.status, r.headers.get('content-type'), (await r.arrayBuffer()).byteLength])));`, files);
    const types = { html: 'text/html', css: 'text/css', js: 'text/javascript', svg: 'image/svg+xml', png: 'image/png' };
    for (const [file, status, type, size] of served) {
      assert.equal(status, 200, file);
      assert.equal(type, types[file.split('.').pop()] || 'application/octet-stream', file);
      assert.equal(size, fs.statSync(path.join(UI, file)).size, file);
    }
    // The whole module graph ran: the page found the bridge and drew its icons.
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

  it('refuses a second start on the same data folder when no session bus can raise the first', async () => {
    const second = spawnSync(BINARY, [], { env: await userEnv(home), encoding: 'utf8', timeout: 60000 });
    assert.equal(second.status, 1, `the second start ran on (stderr: ${second.stderr})`);
    assert.equal(second.stderr, `${TITLE} is already running on the data folder ${path.join(home, '.tovrin-downloads')}\n`);
    assert.equal((await windowsNamed(TITLE)).length, 1);
    // The first one goes on undisturbed.
    assert.deepEqual((await app.invoke('get_state')).value.downloads, []);
  });

  it('with a session bus, a second start raises the running window and ends', async () => {
    const bus = await startSessionBus();
    const other = tempDir('tdm-home-');
    const env = await userEnv(other, { DBUS_SESSION_BUS_ADDRESS: bus.address });
    const first = spawn(BINARY, [], { env, stdio: 'ignore' });
    endWithTest(first.pid);
    try {
      await waitFor(async () => (await windowsNamed(TITLE)).length === 2, 'the first window on the bus');
      const second = spawnSync(BINARY, [], { env, encoding: 'utf8', timeout: 60000 });
      assert.equal(second.status, 0, second.stderr);
      assert.equal(second.stderr, '');
      assert.equal((await windowsNamed(TITLE)).length, 2, 'no third window');
      assert.ok(alive(first.pid));
    } finally {
      // Its web and network processes outlive it for a moment and may still write into its home.
      const helpers = descendants(first.pid).map((p) => p.pid);
      first.kill('SIGKILL');
      await waitFor(() => first.exitCode !== null || first.signalCode !== null, 'the first start to end');
      await waitFor(() => !helpers.some(alive), "the first start's helper processes to end");
      bus.stop();
      fs.rmSync(other, { recursive: true, force: true });
    }
  });

  it('fits the top bar on one line and the settings labels, at 1120 and 820 px with a proxy set', async () => {
    const settings = (await app.invoke('get_state')).value.settings;
    await app.invoke('set_settings', { settings: { ...settings, interface: 'lo' } });
    const proxy = { enabled: true, scheme: 'socks5', host: '192.168.100.200', port: 65535, username: 'usuario', password: 'clave' };
    assert.deepEqual(await app.invoke('set_proxy', { config: proxy }), { value: null });
    // The pills follow the back end's state at the next synchronisation.
    await app.reload();
    await waitFor(() => app.driver.execute("return document.getElementById('proxyPillText').textContent === 'SOCKS5 · 192.168.100.200:65535'"), 'the proxy pill');
    const layout = `
      const top = (el) => el.getBoundingClientRect().top;
      const bar = document.getElementById('topbar');
      const items = [bar.querySelector('.brand'), ...bar.querySelectorAll('.topbar-right > :not(.hidden)')];
      const cut = [...document.querySelectorAll('#proxyPanel .field-label')]
        .filter((l) => l.scrollWidth > l.clientWidth + 1).map((l) => l.textContent);
      const middles = items.map((el) => { const r = el.getBoundingClientRect(); return r.top + r.height / 2; });
      return { oneLine: Math.max(...middles) - Math.min(...middles) < 2, height: bar.getBoundingClientRect().height, cut };`;
    try {
      for (const width of [1120, 820]) {
        await app.driver.cmd('POST', '/window/rect', { width, height: 780 });
        await waitFor(async () => (await app.driver.execute('return window.innerWidth')) === width, `a ${width} px wide page`);
        await app.driver.screenshot(path.join(ARTIFACT_DIR, `main-${width}-proxy.png`));
        await app.driver.clickWhenReady('#toggleProxyBtn');
        await waitFor(() => app.driver.execute("return !document.getElementById('proxyPanel').classList.contains('hidden')"), 'the settings panel');
        await app.driver.screenshot(path.join(ARTIFACT_DIR, `settings-${width}-proxy.png`));
        const found = await app.driver.execute(layout);
        assert.equal(found.oneLine, true, `the top bar wraps at ${width} px (${found.height} px high)`);
        assert.deepEqual(found.cut, [], `cut labels at ${width} px`);
        await app.driver.execute("document.getElementById('closeProxyBtn').click()");
      }
    } finally {
      await app.driver.cmd('POST', '/window/rect', { width: 1120, height: 780 });
      await app.invoke('set_proxy', { config: null });
      await app.invoke('set_settings', { settings });
    }
  });

  it('ends with status 101 and says why when the window cannot be built', () => {
    const noDisplay = tempDir('tdm-home-');
    try {
      const env = { ...process.env, HOME: noDisplay };
      for (const key of ['DISPLAY', 'WAYLAND_DISPLAY']) delete env[key];
      const run = spawnSync(BINARY, [], { env, encoding: 'utf8', timeout: 60000 });
      assert.equal(run.status, 101);
      assert.match(run.stderr, /^error while building the application: cannot open the display$/m);
    } finally {
      fs.rmSync(noDisplay, { recursive: true, force: true });
    }
  });
});
