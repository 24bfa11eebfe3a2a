// Shared helpers for the page tests: waiting for toasts, a fake window bridge, sample views.

// Waits until a toast with exactly this message is on screen.
export async function waitToast(page, text, timeout = 5000) {
  await page.waitForFunction(
    (t) => Array.from(document.querySelectorAll('#toasts .toast-msg')).some((e) => e.textContent === t),
    text,
    { timeout }
  );
}

export function toastTexts(page) {
  return page.$$eval('#toasts .toast-msg', (els) => els.map((e) => e.textContent));
}

export async function waitText(page, selector, text, timeout = 5000) {
  await page.waitForFunction(
    ([s, t]) => {
      const el = document.querySelector(s);
      return !!el && el.textContent === t;
    },
    [selector, text],
    { timeout }
  );
}

export const MiB = 1048576;

// A full DownloadInfo (28 keys) with overrides.
export function info(overrides = {}) {
  return {
    id: 'id-1',
    url: 'https://example.test/files/a.iso',
    filename: 'a.iso',
    dest_path: '/home/u/Downloads/a.iso',
    total: 1000 * MiB,
    received: 0,
    speed_bps: 0,
    segments: 1,
    connections: 1,
    max_connections: null,
    max_speed_kbps: null,
    interface: null,
    bound_iface: null,
    bound_ifaces: [],
    seg_progress: [],
    state: 'running',
    error: null,
    created_at: 1700000000,
    completed_at: null,
    sha256: null,
    expected_sha256: null,
    hash_valid: null,
    hashing: false,
    src_ips: [],
    iface_speeds: [],
    iface_avg_speeds: [],
    range_fallback: false,
    revision: 1,
    ...overrides,
  };
}

export const IFACES = [
  { name: 'eth0', ips: ['192.168.1.45', '2001:db8::5'], mac: '0A:1B:2C:3D:4E:5F' },
  { name: 'wlan0', ips: ['10.0.0.8'], mac: null },
];

export function snapshot(overrides = {}) {
  return {
    downloads: [],
    proxy: null,
    settings: { max_connections: 4, max_speed_kbps: 0, interface: null, resume_on_start: false, max_auto_resume: 3 },
    default_dir: '/home/u/Downloads',
    ...overrides,
  };
}

// Runs in the page before its own script: a window bridge that records every call and answers
// from a table. A response {__reject: text} rejects with the text, {__pending: true} never
// settles, {__held: true} settles when the test calls release(), {__seq: [a, b]} answers a, then
// b for every later call.
export function fakeBridgeInit(config) {
  const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const fake = { calls: [], progress: [], handlers: [], held: [], responses: config.responses || {} };
  fake.respond = (cmd) => {
    let r = fake.responses[cmd];
    if (r && r.__seq) r = r.__seq.length > 1 ? r.__seq.shift() : r.__seq[0];
    if (r && typeof r === 'object' && '__reject' in r) return Promise.reject(r.__reject);
    if (r && r.__pending) return new Promise(() => {});
    if (r && r.__held) return new Promise((resolve) => fake.held.push({ cmd, resolve }));
    return Promise.resolve(clone(r === undefined ? null : r));
  };
  fake.emit = (payload) => {
    for (const h of fake.handlers) if (h.name === 'download-updated') h.fn({ event: 'download-updated', payload: clone(payload) });
  };
  window.__fake = fake;
  window.shellBridge = Object.freeze({
    core: Object.freeze({
      invoke(cmd, args) {
        fake.calls.push({ cmd, args: clone(args) });
        return fake.respond(cmd);
      },
    }),
    event: Object.freeze({
      listen(name, fn) {
        fake.handlers.push({ name, fn });
        return Promise.resolve();
      },
    }),
    window: Object.freeze({
      setProgress(p) {
        fake.progress.push(p);
        return Promise.resolve();
      },
    }),
  });
}

export function defaultResponses(extra = {}) {
  return {
    get_state: snapshot(),
    list_interfaces: IFACES,
    take_auto_resume_notice: [],
    get_history: [],
    ...extra,
  };
}

export const calls = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd);

export async function waitCalls(page, cmd, n = 1, timeout = 5000) {
  await page.waitForFunction(([c, k]) => window.__fake.calls.filter((x) => x.cmd === c).length >= k, [cmd, n], { timeout });
  return calls(page, cmd);
}

// Answers the oldest held call of `cmd` with `value`.
export const release = (page, cmd, value) =>
  page.evaluate(([c, v]) => {
    const at = window.__fake.held.findIndex((h) => h.cmd === c);
    if (at < 0) throw new Error('no held call of ' + c);
    window.__fake.held.splice(at, 1)[0].resolve(v);
  }, [cmd, value]);

export const setResponse = (page, cmd, value) => page.evaluate(([c, v]) => (window.__fake.responses[c] = v), [cmd, value]);

export async function ready(page) {
  await page.waitForFunction(() => window.__fake && window.__fake.handlers.length > 0);
}

// Sends one update and resolves once the page shows it (it applies updates in batches).
export const emit = (page, payload) =>
  page.evaluate(async (p) => {
    window.__fake.emit(p);
    const sync = await import(new URL('js/sync.js', document.baseURI).href);
    await sync.drawn();
  }, payload);
