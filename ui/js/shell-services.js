// What the page asks of the window besides commands: clipboard, open dialog and app-icon progress.
// Outside the window the browser stands in (its clipboard, a text prompt), and the app-icon
// progress is not used.

import { inShell, shell, invoke } from './bridge.js';
import { toast } from './toast.js';

// Last whole percentage sent to the app-icon progress, so that only changes are sent.
let lastDockPct = null;

function legacyCopy(text) {
  return new Promise((resolve, reject) => {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.style.position = 'fixed';
    ta.style.opacity = '0';
    document.body.appendChild(ta);
    ta.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (_) {
      ok = false;
    }
    ta.remove();
    if (ok) resolve();
    else reject(new Error('copy'));
  });
}

function browserCopy(text) {
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    return navigator.clipboard.writeText(text).catch(() => legacyCopy(text));
  }
  return legacyCopy(text);
}

function copyText(text, okMessage, failMessage) {
  const okMsg = okMessage || 'Copiado al portapapeles';
  const failMsg = failMessage || 'No se pudo copiar';
  const value = text === null || text === undefined ? '' : String(text);
  const done = inShell
    ? invoke('clipboard_write_text', { text: value }).catch(() => browserCopy(value))
    : browserCopy(value);
  return done.then(
    () => {
      toast(okMsg, 'ok');
    },
    () => {
      toast(failMsg, 'err');
    }
  );
}

export const copyHash = (hash) => copyText(hash, 'Hash copiado al portapapeles', 'No se pudo copiar el hash');
export const copyUrl = (url) => copyText(url, 'URL copiada al portapapeles', 'No se pudo copiar la URL');

function browserReadClipboard() {
  if (navigator.clipboard && typeof navigator.clipboard.readText === 'function') {
    return navigator.clipboard.readText();
  }
  return Promise.reject(new Error('portapapeles no disponible'));
}

export function readClipboardText() {
  if (!inShell) return browserReadClipboard();
  return invoke('clipboard_read_text', {}).then(
    (text) => (typeof text === 'string' ? text : browserReadClipboard()),
    () => browserReadClipboard()
  );
}

// The native open dialog inside the shell; the browser's text prompt in the demo.
export function openDialog(opts) {
  if (inShell) {
    const args = { directory: !!opts.directory, title: opts.title };
    if (opts.directory) args.canCreateDirectories = true;
    if (opts.defaultPath) args.defaultPath = opts.defaultPath;
    return invoke('dialog_open', args).then((r) => (Array.isArray(r) ? r[0] : r));
  }
  return new Promise((resolve) => {
    const question = opts.directory
      ? '(demo) Navegador nativo de carpetas — escribe una ruta de destino:'
      : '(demo) Escribe la ruta del archivo:';
    resolve(window.prompt(question, opts.defaultPath || ''));
  });
}

export function updateDockProgress(p) {
  if (!inShell) return;
  const whole = p === null || p === undefined ? null : Math.round(p);
  if (whole !== null && !Number.isFinite(whole)) return;
  if (whole === lastDockPct) return;
  lastDockPct = whole;
  const win = shell.window;
  Promise.resolve()
    .then(() => {
      if (!win || typeof win.setProgress !== 'function') throw new Error('setProgress no disponible');
      return win.setProgress(whole === null ? null : Math.max(0, Math.min(100, whole)));
    })
    .catch((e) => console.error('[dock progress]', e));
}
