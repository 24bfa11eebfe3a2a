// The settings panel (proxy, performance, resuming at start) and the two pills of the top bar.

import { $, val, setVal, show, setText } from './dom.js';
import { SEP, errText } from './format.js';
import { state, DEFAULT_SETTINGS } from './state.js';
import { invoke } from './bridge.js';
import { toast } from './toast.js';
import { clampInt } from './stepper.js';

// Proxy scheme chosen in the panel's segmented control.
let scheme = 'http';

export const clampConnections = (v) => clampInt(v, clampInt(state.settingsState.max_connections, 4, 1, 16), 1, 16);
export const clampResumeBatch = (v) => clampInt(v, 3, 0, 16);

function setScheme(word) {
  scheme = word === 'socks5' ? 'socks5' : 'http';
  const box = $('proxyScheme');
  if (!box) return;
  for (const b of box.querySelectorAll('.seg-btn')) {
    const active = b.dataset.scheme === scheme;
    b.classList.toggle('active', active);
    b.setAttribute('aria-pressed', active ? 'true' : 'false');
  }
}

export function hydrateProxyForm() {
  const p = state.proxyState;
  const sw = $('proxyEnabled');
  if (sw) sw.checked = !!(p && p.enabled);
  setVal('proxyHost', p && p.host ? p.host : '');
  setVal('proxyPort', p && p.port ? String(p.port) : '');
  setVal('proxyUser', p && p.username ? p.username : '');
  setVal('proxyPass', p && p.password ? p.password : '');
  setScheme(p && p.scheme ? p.scheme : 'http');
}

export function hydratePerfForm() {
  const s = state.settingsState || DEFAULT_SETTINGS;
  setVal('connInput', String(s.max_connections === undefined || s.max_connections === null ? 4 : s.max_connections));
  setVal('speedInput', String(s.max_speed_kbps || 0));
  const sel = $('netIfSelect');
  if (sel) {
    const name = s.interface || '';
    if (name && !Array.from(sel.options).some((o) => o.value === name)) {
      const opt = document.createElement('option');
      opt.value = name;
      opt.textContent = name + ' (no disponible)';
      sel.appendChild(opt);
    }
    sel.value = name;
  }
  const sw = $('resumeOnStart');
  if (sw) sw.checked = !!s.resume_on_start;
  setVal('resumeInput', String(s.max_auto_resume === undefined || s.max_auto_resume === null ? 3 : s.max_auto_resume));
  show($('resumeBatch'), !!s.resume_on_start);
}

// What keeps the proxy form from naming a proxy, or nothing when it names one.
function proxyFormProblem(host, portText, port) {
  if (!host && !String(portText).trim()) return 'Faltan el host y el puerto del proxy';
  if (!host) return 'Falta el host del proxy';
  if (!String(portText).trim()) return 'Falta el puerto del proxy';
  if (!(port >= 1 && port <= 65535)) return 'El puerto del proxy debe estar entre 1 y 65535';
  return '';
}

export function saveProxy() {
  const enabled = !!($('proxyEnabled') && $('proxyEnabled').checked);
  const host = val('proxyHost').trim();
  const portNum = parseInt(val('proxyPort'), 10);
  const port = Number.isNaN(portNum) ? 0 : portNum;
  let config = null;
  if (enabled) {
    // A switched-on proxy that cannot be used is not saved, and the one in use stays.
    const missing = proxyFormProblem(host, val('proxyPort'), port);
    if (missing) {
      toast(missing, 'err');
      return Promise.resolve();
    }
    const user = val('proxyUser').trim();
    const pass = val('proxyPass').trim();
    config = { enabled: true, scheme: scheme, host: host, port: port, username: user || null, password: pass || null };
  }
  return invoke('set_proxy', { config: config }).then(
    () => {
      state.proxyState = config;
      renderProxyPill();
      toast(config ? 'Proxy guardado y activo' : 'Proxy desactivado', 'ok');
    },
    (err) => toast(errText(err), 'err')
  );
}

export function savePerf() {
  const speedNum = parseInt(val('speedInput'), 10);
  const sel = $('netIfSelect');
  const settings = {
    max_connections: clampConnections(val('connInput')),
    max_speed_kbps: Number.isNaN(speedNum) ? 0 : Math.max(speedNum, 0),
    interface: sel && sel.value ? sel.value : null,
    resume_on_start: !!($('resumeOnStart') && $('resumeOnStart').checked),
    max_auto_resume: clampResumeBatch(val('resumeInput')),
  };
  return invoke('set_settings', { settings: settings }).then(
    () => {
      state.settingsState = settings;
      renderIfPill();
      let text = 'Rendimiento guardado (' + settings.max_connections + ' conex., ';
      text += settings.max_speed_kbps ? settings.max_speed_kbps + ' KB/s' : 'sin límite';
      if (settings.interface) text += ', vía ' + settings.interface;
      if (settings.resume_on_start) {
        text += ', reanudar al abrir';
        if (settings.max_auto_resume !== 0) text += ' (máx ' + settings.max_auto_resume + ' a la vez)';
      }
      toast(text + ')', 'ok');
    },
    (err) => toast(errText(err), 'err')
  );
}

// The top bar stays on one line: when the pills and buttons do not fit beside the brand, the
// buttons show only their icons (their titles still name them), and then the pills give way.
export function fitTopBar() {
  const bar = $('topbar');
  if (!bar) return;
  bar.classList.remove('compact');
  if (bar.scrollWidth > bar.clientWidth) bar.classList.add('compact');
}

export function renderProxyPill() {
  const pill = $('proxyPill');
  const p = state.proxyState;
  const active = !!(p && p.enabled);
  if (pill) pill.classList.toggle('on', active);
  setText($('proxyPillText'), active ? String(p.scheme).toUpperCase() + SEP + p.host + ':' + p.port : 'Sin proxy');
  fitTopBar();
}

export function renderIfPill() {
  const pill = $('ifPill');
  const name = state.settingsState && state.settingsState.interface ? String(state.settingsState.interface).trim() : '';
  if (pill) {
    pill.classList.toggle('on', !!name);
    pill.classList.toggle('net', !!name);
    show(pill, !!name);
  }
  setText($('ifPillText'), name ? 'vía ' + name : '');
  fitTopBar();
}

export function onSchemeClick(e) {
  const b = e.target.closest('.seg-btn');
  if (b) setScheme(b.dataset.scheme);
}

// The batch stepper shows only while resuming at start is on.
export function showResumeBatch() {
  show($('resumeBatch'), !!$('resumeOnStart').checked);
}
