// Starts the real program in its real engine: one Xvfb per test file, and per program start a
// fresh WebKitWebDriver (it launches the program) with the test's temporary HOME.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { alive, childrenOf } from './proc.mjs';
import { Driver, endWithTest, startXvfb, waitFor } from './webdriver.mjs';

export const BINARY = process.env.TDM_BINARY;
export const ARTIFACT_DIR = process.env.ARTIFACT_DIR || path.join(os.tmpdir(), 'tdm-desktop-artifacts');
fs.mkdirSync(ARTIFACT_DIR, { recursive: true });

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(dir, 0o755);
  return dir;
}

export function logFile(name) {
  return path.join(ARTIFACT_DIR, `${name}.log`);
}

let xvfb = null;
export async function display() {
  if (!xvfb) xvfb = await startXvfb(logFile(`xvfb-${process.pid}`));
  return xvfb.display;
}
export async function stopDisplay() {
  if (xvfb) await xvfb.stop();
  xvfb = null;
}

// xdotool on the test's display: the tests answer the program's native dialogs with it.
export async function xdotool(...args) {
  const env = { ...process.env, DISPLAY: await display() };
  return execFileSync('xdotool', args, { env, encoding: 'utf8' }).trim();
}

// Mapped X windows whose title is `title`; none is an empty list.
export async function windowsNamed(title) {
  try {
    return (await xdotool('search', '--onlyvisible', '--name', `^${title}$`)).split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// The environment of the driver, and so of the program: only the test's own home and display.
function programEnv(home, displayName, extra) {
  const env = { ...process.env, ...extra };
  for (const key of ['WAYLAND_DISPLAY', 'XDG_RUNTIME_DIR', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME']) {
    delete env[key];
  }
  return { ...env, HOME: home, DISPLAY: displayName, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1', GSETTINGS_BACKEND: 'memory' };
}


export class App {
  // Starts the program with `home` as HOME and waits until its page has loaded.
  static async launch(home, { name = 'app', env = {} } = {}) {
    const driver = await Driver.start({
      env: programEnv(home, await display(), env),
      logFile: logFile(`${name}-driver`),
    });
    const app = new App(driver, home);
    try {
      await driver.newSession(BINARY);
      const program = childrenOf(driver.child.pid).find((p) => p.comm.startsWith('tovrin'));
      app.pid = program ? program.pid : null;
      if (app.pid) endWithTest(app.pid);
      await app.ready();
    } catch (e) {
      await app.close().catch(() => {});
      throw e;
    }
    return app;
  }

  constructor(driver, home) {
    this.driver = driver;
    this.home = home;
    this.pid = null;
  }

  // The page ran its start-up: it marks its root once every control has its handler and it hears
  // the back end's events. The page's elements exist long before that, so they say nothing.
  async ready() {
    try {
      await waitFor(() => this.driver.execute("return document.documentElement.dataset.ready === 'true'"), 'the page in the window');
    } catch (e) {
      throw new Error(`${e.message}; the page's toasts: ${JSON.stringify(await this.toasts())}`);
    }
  }

  // What the page's toasts say, for a failure to tell what the page showed its user.
  toasts() {
    return this.driver
      .execute("return [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent)")
      .catch((e) => `unreadable: ${e.message}`);
  }

  // Loads the page again and waits for its start-up. WebDriver's refresh returns once the new
  // document has loaded, so the old one, marked ready too, cannot answer for it.
  async reload() {
    await this.driver.cmd('POST', '/refresh', {});
    await this.ready();
  }

  invoke(command, args = {}) {
    return this.driver.execute(
      'return window.shellBridge.core.invoke(arguments[0], arguments[1]).then((value) => ({ value }), (error) => ({ error }));',
      command,
      args,
    );
  }

  // Closes the window as the user would and waits for the program to end.
  async close() {
    try {
      await this.driver.deleteSession();
      if (this.pid) await waitFor(() => !alive(this.pid), 'the program to end', 30000);
    } finally {
      await this.driver.stop();
    }
  }
}
