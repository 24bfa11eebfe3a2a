// A small W3C WebDriver client on node's own fetch, for WebKitWebDriver driving the real window.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls `probe` until it returns a truthy value; the deadline only ends a hung wait.
export async function waitFor(probe, what, timeoutMs = 30000, everyMs = 50) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// Every process a test started, ended when the test process ends however it ends.
const started = new Set();
export function endWithTest(pid) {
  started.add(pid);
}
process.on('exit', () => {
  for (const pid of started) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
});

// A child process that is ended with the test, and whose output is kept in a file.
export function startProcess(command, args, { env, logFile, fd3 = false } = {}) {
  const out = fs.openSync(logFile, 'a');
  const stdio = ['ignore', out, out];
  if (fd3) stdio.push('pipe');
  const child = spawn(command, args, { env, stdio });
  fs.closeSync(out);
  endWithTest(child.pid);
  child.once('exit', () => started.delete(child.pid));
  return child;
}

export function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
}

// One X server for a test file: picks a free display and tells its number on fd 3.
export async function startXvfb(logFile) {
  const child = startProcess(
    'Xvfb',
    ['-displayfd', '3', '-nolock', '-nolisten', 'tcp', '-nolisten', 'unix', '-screen', '0', '1280x1024x24'],
    { logFile, fd3: true },
  );
  const display = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(':' + text.trim());
    });
    child.once('exit', (code) => reject(new Error(`Xvfb ended (${code}); see ${logFile}`)));
  });
  return { display, stop: () => stopProcess(child) };
}

export class WebDriverError extends Error {}

// Page script text that defines `frame()` and `atRest(el)`: the latter resolves once nothing
// that can move `el` still runs. That is every finite animation (an entrance animation of a
// section shifts what follows it) and every transition of a property that lays boxes out (an
// options row opening moves what is inside it and below it), or of a transform of `el` or a box
// around it. Endless animations, transitions of colours, shadows or opacity, and transforms of
// other boxes (progress fills) move nothing else.
export const AT_REST = `
  const frame = () => new Promise((done) => requestAnimationFrame(done));
  const paintOnly = /^(opacity|color|background(-color)?|border(-[a-z]+)?-color|box-shadow|outline(-color)?|filter|fill|stroke)$/;
  const transformOnly = /^(transform|translate|rotate|scale)$/;
  const moves = (el, a) => {
    if (a.playState !== 'running' || !a.effect || a.effect.getComputedTiming().iterations === Infinity) return false;
    if (!(a instanceof CSSTransition)) return true;
    if (paintOnly.test(a.transitionProperty)) return false;
    return !transformOnly.test(a.transitionProperty) || !!(a.effect.target && a.effect.target.contains(el));
  };
  const atRest = async (el) => {
    while (document.getAnimations().some((a) => moves(el, a))) await frame();
  };`;

// One WebKitWebDriver and at most one session at a time.
export class Driver {
  static async start({ env, logFile }) {
    const port = await freePort();
    const child = startProcess('WebKitWebDriver', [`--port=${port}`], { env, logFile });
    const driver = new Driver(port, child);
    await waitFor(() => driver.request('GET', '/status').then((s) => s.ready), 'WebKitWebDriver', 20000);
    return driver;
  }

  constructor(port, child) {
    this.base = `http://127.0.0.1:${port}`;
    this.child = child;
    this.session = null;
  }

  async request(method, path, body) {
    const response = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await response.json();
    if (!response.ok) {
      const v = json.value || {};
      throw new WebDriverError(`${method} ${path}: ${v.error}: ${v.message}`);
    }
    return json.value;
  }

  async newSession(binary, args = ['--automation']) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    this.session = value.sessionId;
    return value;
  }

  // Ends the session, which closes the window as a user would; the program then exits.
  async deleteSession() {
    if (!this.session) return;
    const id = this.session;
    this.session = null;
    await this.request('DELETE', `/session/${id}`);
  }

  async stop() {
    try {
      await this.deleteSession();
    } finally {
      await stopProcess(this.child);
    }
  }

  cmd(method, path, body) {
    return this.request(method, `/session/${this.session}${path}`, body);
  }

  // Runs `script` (a function body) in the page; a returned Promise is awaited.
  execute(script, ...args) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  async find(css) {
    const value = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return value[ELEMENT];
  }

  async findAll(css) {
    const values = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return values.map((v) => v[ELEMENT]);
  }

  waitFind(css, timeoutMs) {
    return waitFor(() => this.find(css), css, timeoutMs);
  }

  click(element) {
    return this.cmd('POST', `/element/${element}/click`, {});
  }

  // Clicks the element once it can take the click, and fails if the page did not get it there.
  // It waits in the page until the element is at rest (see AT_REST) and, scrolled into view as
  // WebDriver would scroll it, is what a click at its centre reaches: not clipped by a row still
  // opening, nor covered. Scrolling a box whose size still changes moves the element again
  // between the press and the release, and the click then goes nowhere or elsewhere.
  async clickWhenReady(css, timeoutMs) {
    await waitFor(
      () =>
        this.execute(
          `return (async () => {
             const el = document.querySelector(arguments[0]);
             if (!el) return false;
             ${AT_REST}
             await atRest(el);
             el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
             const where = () => JSON.stringify([el.getBoundingClientRect(), scrollX, scrollY]);
             const before = where();
             await frame();
             await frame();
             const r = el.getBoundingClientRect();
             if (where() !== before || !el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))) return false;
             if (window.__clickWatch) window.__clickWatch.stop();
             const name = (t) => t instanceof Element ? [t.localName + (t.id ? '#' + t.id : ''), ...(t.getAttribute('class') || '').split(' ').filter(Boolean)].join('.') : String(t);
             const seen = { press: null, release: null, took: false };
             const note = (e) => {
               if (e.type === 'mousedown') seen.press = name(e.target);
               else if (e.type === 'mouseup') seen.release = name(e.target);
               else if (el.contains(e.target)) seen.took = true;
             };
             const types = ['mousedown', 'mouseup', 'click'];
             for (const type of types) window.addEventListener(type, note, true);
             window.__clickWatch = { seen, stop: () => types.forEach((type) => window.removeEventListener(type, note, true)) };
             return true;
           })();`,
          css,
        ),
      `${css} at rest and in view`,
      timeoutMs,
    );
    await this.click(await this.find(css));
    const seen = await this.execute('window.__clickWatch.stop(); return window.__clickWatch.seen;');
    if (!seen.took) throw new Error(`the page did not get the click on ${css}: pressed on ${seen.press}, released on ${seen.release}`);
  }

  type(element, text) {
    return this.cmd('POST', `/element/${element}/value`, { text });
  }

  text(element) {
    return this.cmd('GET', `/element/${element}/text`);
  }

  title() {
    return this.cmd('GET', '/title');
  }

  url() {
    return this.cmd('GET', '/url');
  }

  windowRect() {
    return this.cmd('GET', '/window/rect');
  }

  // Waits two frames first: a screenshot right after input shows the old frame otherwise.
  async screenshot(file) {
    await this.execute('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
    const png = await this.cmd('GET', '/screenshot');
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
  }
}

// Enter, for `type`.
export const KEY_ENTER = '\uE007';
