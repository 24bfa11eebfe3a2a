/*
 * Tovrin Download Manager: the page script.
 *
 * One function, run once when the script loads: nothing is declared in the global scope.
 * Inside the program's window the injected `shellBridge` carries commands and events; in any
 * other browser the built-in demo back end (`demoApi`) answers instead, so that every control
 * can be tried without the native side.
 */
(function () {
  'use strict';

  // ---------------------------------------------------------------------------------------------
  // Fixed tables
  // ---------------------------------------------------------------------------------------------

  const SEP = ' · ';

  const STATE_META = {
    queued: { label: 'En cola', cls: 'queued' },
    running: { label: 'Descargando', cls: 'running' },
    paused: { label: 'Pausada', cls: 'paused' },
    completed: { label: 'Completada', cls: 'completed' },
    failed: { label: 'Error', cls: 'failed' },
    cancelled: { label: 'Cancelada', cls: 'cancelled' },
  };

  const TERMINAL = new Set(['completed', 'failed', 'cancelled']);
  const ACTIVE = new Set(['running', 'queued']);

  const FILTERS = [
    { key: 'all', label: 'Todas' },
    { key: 'active', label: 'Activas' },
    { key: 'paused', label: 'Pausadas' },
    { key: 'completed', label: 'Completadas' },
    { key: 'failed', label: 'Errores' },
  ];
  const FILTER_KEYS = new Set(FILTERS.map((f) => f.key));
  const FILTER_STORAGE_KEY = 'tdm_filter';

  const svg = (body, extra) =>
    '<svg class="icon' + (extra ? ' ' + extra : '') + '" viewBox="0 0 24 24" width="24" height="24" fill="none" ' +
    'stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' +
    body + '</svg>';

  const ICON = {
    history: svg('<path d="M3 12a9 9 0 1 0 3-6.7"/><path d="M3 4v5h5"/><path d="M12 7v5l3 2"/>'),
    compare: svg('<rect x="3" y="3" width="18" height="18" rx="2"/><path d="M12 3v18"/><path d="M7 9l-2 3 2 3"/><path d="M17 9l2 3-2 3"/>'),
    settings: svg('<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/>'),
    paste: svg('<rect x="8" y="2" width="8" height="4" rx="1"/><path d="M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2"/>'),
    download: svg('<path d="M12 3v12"/><path d="M7 10l5 5 5-5"/><path d="M4 15v4a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-4"/>'),
    folder: svg('<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>'),
    refresh: svg('<path d="M21 12a9 9 0 0 1-15.5 6.2L3 16"/><path d="M3 21v-5h5"/><path d="M3 12a9 9 0 0 1 15.5-6.2L21 8"/><path d="M21 3v5h-5"/>'),
    pause: svg('<rect x="6" y="5" width="4" height="14" rx="1"/><rect x="14" y="5" width="4" height="14" rx="1"/>'),
    play: svg('<path d="M7 4.5v15l12-7.5z"/>'),
    x: svg('<path d="M18 6L6 18"/><path d="M6 6l12 12"/>'),
    trash: svg('<path d="M3 6h18"/><path d="M8 6V4a1 1 0 0 1 1-1h6a1 1 0 0 1 1 1v2"/><path d="M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6"/><path d="M10 11v6"/><path d="M14 11v6"/>'),
    link: svg('<path d="M10 13a5 5 0 0 0 7.5.5l3-3a5 5 0 0 0-7-7l-1.7 1.7"/><path d="M14 11a5 5 0 0 0-7.5-.5l-3 3a5 5 0 0 0 7 7l1.7-1.7"/>'),
    copy: svg('<rect x="9" y="9" width="12" height="12" rx="2"/><path d="M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1"/>'),
    search: svg('<circle cx="11" cy="11" r="7"/><path d="M21 21l-4.3-4.3"/>'),
    globe: svg('<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3a14 14 0 0 1 0 18"/><path d="M12 3a14 14 0 0 0 0 18"/>'),
    check: svg('<path d="M20 6L9 17l-5-5"/>'),
    wifi: svg('<path d="M5 12.5a10 10 0 0 1 14 0"/><path d="M8.5 16a5 5 0 0 1 7 0"/><path d="M2 9a15 15 0 0 1 20 0"/><circle cx="12" cy="19.5" r="0.8"/>'),
    mapPin: svg('<path d="M20 10c0 6-8 12-8 12s-8-6-8-12a8 8 0 0 1 16 0z"/><circle cx="12" cy="10" r="3"/>'),
    spinner: svg('<path d="M21 12a9 9 0 1 1-6.2-8.6"/>', 'spin'),
  };

  const DEFAULT_SETTINGS = {
    max_connections: 4,
    max_speed_kbps: 0,
    interface: null,
    resume_on_start: false,
    max_auto_resume: 3,
  };

  // ---------------------------------------------------------------------------------------------
  // Page state (in memory, lost on reload; only the filter key is stored)
  // ---------------------------------------------------------------------------------------------

  let downloads = new Map();
  let proxyState = null;
  let settingsState = Object.assign({}, DEFAULT_SETTINGS);
  let scheme = 'http';
  let filter = 'all';
  let interfaces = [];
  let dlIfaces = [];
  let lastDockPct = null;

  // Live cards by download id: the element, the view it shows and the nodes an update touches.
  const cards = new Map();
  let openPanelId = null;
  let ctxItems = [];
  let ctxScroll = null;

  // ---------------------------------------------------------------------------------------------
  // Small helpers
  // ---------------------------------------------------------------------------------------------

  function $(id) {
    return document.getElementById(id);
  }

  function on(id, eventName, handler) {
    const el = $(id);
    if (el) el.addEventListener(eventName, handler);
  }

  function val(id, fallback) {
    const el = $(id);
    if (!el) return fallback === undefined ? '' : fallback;
    return el.value;
  }

  function setVal(id, value) {
    const el = $(id);
    if (el) el.value = value;
  }

  function show(el, visible) {
    if (el) el.classList.toggle('hidden', !visible);
  }

  function setText(el, text) {
    if (el && el.textContent !== text) el.textContent = text;
  }

  const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

  function esc(value) {
    if (value === null || value === undefined) return '';
    return String(value).replace(/[&<>"']/g, (c) => ESC_MAP[c]);
  }

  function errText(err) {
    if (err instanceof Error) return err.message;
    if (err === null || err === undefined) return '';
    if (typeof err === 'object') {
      try {
        return JSON.stringify(err);
      } catch (_) {
        return String(err);
      }
    }
    return String(err);
  }

  function isNum(n) {
    return typeof n === 'number' && !Number.isNaN(n);
  }

  function fmtBytes(bytes) {
    if (bytes === null || bytes === undefined || !isNum(bytes)) return '—';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let v = bytes;
    let u = 0;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u++;
    }
    const num = v >= 100 || u === 0 ? String(Math.round(v)) : v.toFixed(1);
    return num + ' ' + units[u];
  }

  function fmtSpeed(bps) {
    return bps > 0 ? fmtBytes(bps) + '/s' : '—';
  }

  function secsText(s) {
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const sec = s % 60;
    if (h > 0) return h + 'h ' + m + 'm';
    if (m > 0) return m + 'm ' + sec + 's';
    return sec + 's';
  }

  function fmtSecs(seconds) {
    const s = Math.round(seconds);
    if (!(s > 0)) return '—';
    return secsText(s);
  }

  function fmtEta(total, received, speed) {
    if (total === null || total === undefined || !speed) return '—';
    const s = Math.round(Math.max(total - (received || 0), 0) / speed);
    if (s === 0) return '0s';
    return secsText(s);
  }

  function pct(total, received) {
    if (!total) return 0;
    return Math.min(Math.round(((received || 0) / total) * 100), 100);
  }

  function shortHash(digest) {
    const s = digest ? String(digest) : '';
    if (s.length <= 16) return s;
    return s.slice(0, 8) + '…' + s.slice(-8);
  }

  const pad2 = (n) => (n < 10 ? '0' : '') + n;

  function fmtDate(unixSecs) {
    if (!unixSecs) return '';
    const d = new Date(unixSecs * 1000);
    const now = new Date();
    const time = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
    if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
      return 'hoy ' + time;
    }
    return pad2(d.getDate()) + '/' + pad2(d.getMonth() + 1) + '/' + d.getFullYear() + ' ' + time;
  }

  function firstIpv4(info) {
    const ips = (info && info.ips) || [];
    for (const ip of ips) if (String(ip).indexOf(':') < 0) return String(ip);
    return '';
  }

  function ifaceLabel(name) {
    if (!name) return '';
    const info = interfaces.find((i) => i && i.name === name);
    const ip = firstIpv4(info);
    return ip ? name + SEP + ip : String(name);
  }

  function ifaceDescription(info) {
    return [info.name, firstIpv4(info), info.mac].filter((x) => x).join(SEP);
  }

  function basename(path) {
    const s = path === null || path === undefined ? '' : String(path);
    const cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    const tail = s.slice(cut + 1);
    return tail === '' ? s : tail;
  }

  function stateLabel(state) {
    return STATE_META[state] || { label: String(state), cls: 'queued' };
  }

  function isFtpUrl(url) {
    return /^ftps?:\/\//i.test(String(url || '').trim());
  }

  function plural(n, word) {
    return n + ' ' + word + (n === 1 ? '' : 's');
  }

  // ---------------------------------------------------------------------------------------------
  // Toasts
  // ---------------------------------------------------------------------------------------------

  function toast(message, kind, action) {
    const box = $('toasts');
    if (!box) return null;
    const t = document.createElement('div');
    t.className = 'toast' + (kind ? ' ' + kind : '');
    const msg = document.createElement('div');
    msg.className = 'toast-msg';
    msg.textContent = String(message);
    t.appendChild(msg);
    if (typeof action === 'function') {
      t.classList.add('clickable');
      t.setAttribute('role', 'button');
      t.tabIndex = 0;
      const act = document.createElement('div');
      act.className = 'toast-action';
      act.textContent = 'Ver activas →';
      t.appendChild(act);
      const run = () => {
        t.remove();
        action();
      };
      t.addEventListener('click', run);
      t.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          run();
        }
      });
    }
    box.appendChild(t);
    setTimeout(() => t.remove(), 3800);
    return t;
  }

  // ---------------------------------------------------------------------------------------------
  // Bridge: the window shell, or the demo back end outside it
  // ---------------------------------------------------------------------------------------------

  const shell = window.shellBridge;
  const inShell = !!(
    shell &&
    shell.core &&
    typeof shell.core.invoke === 'function' &&
    shell.event &&
    typeof shell.event.listen === 'function'
  );

  const api = inShell
    ? {
        invoke: (command, args) => Promise.resolve().then(() => shell.core.invoke(command, args || {})),
        listen: (eventName, handler) => Promise.resolve().then(() => shell.event.listen(eventName, handler)),
      }
    : createDemoApi();

  function invoke(command, args) {
    return api.invoke(command, args || {});
  }

  function listen(eventName, handler) {
    return api.listen(eventName, handler);
  }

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

  const copyHash = (hash) => copyText(hash, 'Hash copiado al portapapeles', 'No se pudo copiar el hash');
  const copyUrl = (url) => copyText(url, 'URL copiada al portapapeles', 'No se pudo copiar la URL');

  function browserReadClipboard() {
    if (navigator.clipboard && typeof navigator.clipboard.readText === 'function') {
      return navigator.clipboard.readText();
    }
    return Promise.reject(new Error('portapapeles no disponible'));
  }

  function readClipboardText() {
    if (!inShell) return browserReadClipboard();
    return invoke('clipboard_read_text', {}).then(
      (text) => (typeof text === 'string' ? text : browserReadClipboard()),
      () => browserReadClipboard()
    );
  }

  // The native open dialog inside the shell; the browser's text prompt in the demo.
  function openDialog(opts) {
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

  function updateDockProgress(p) {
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

  // ---------------------------------------------------------------------------------------------
  // Panels
  // ---------------------------------------------------------------------------------------------

  const PANELS = {
    proxyPanel: 'toggleProxyBtn',
    historyPanel: 'toggleHistoryBtn',
    comparePanel: 'toggleCompareBtn',
  };

  function setPanelVisible(id, visible) {
    show($(id), visible);
    const btn = $(PANELS[id]);
    if (btn) btn.setAttribute('aria-expanded', visible ? 'true' : 'false');
  }

  function openPanel(id, fromToggle) {
    for (const other of Object.keys(PANELS)) if (other !== id) setPanelVisible(other, false);
    setPanelVisible(id, true);
    show($('backdrop'), true);
    openPanelId = id;
    closeContextMenu();
    if (id === 'proxyPanel') {
      const sw = $('proxyEnabled');
      if (sw) sw.focus();
    } else if (id === 'comparePanel') {
      show($('cmpResult'), false);
      const a = $('cmpA');
      const b = $('cmpB');
      if (a && !a.value) a.focus();
      else if (b && !b.value) b.focus();
      else if (a) a.focus();
    } else if (id === 'historyPanel' && fromToggle) {
      loadHistory();
    }
  }

  function closePanel(id) {
    setPanelVisible(id, false);
    if (openPanelId === id) openPanelId = null;
    if (!openPanelId) show($('backdrop'), false);
  }

  function closeAllPanels() {
    for (const id of Object.keys(PANELS)) setPanelVisible(id, false);
    openPanelId = null;
    show($('backdrop'), false);
  }

  function togglePanel(id) {
    if (openPanelId === id) closePanel(id);
    else openPanel(id, true);
  }

  // ---------------------------------------------------------------------------------------------
  // Context menu
  // ---------------------------------------------------------------------------------------------

  function ctxItem(label, icon, action, opts) {
    return Object.assign({ label: label, icon: icon, action: action }, opts || {});
  }

  const CTX_SEP = { separator: true };

  function enabledMenuItems() {
    const menu = $('ctxMenu');
    return menu ? Array.from(menu.querySelectorAll('.ctx-item:not([disabled])')) : [];
  }

  function showContextMenu(x, y, items, title) {
    const menu = $('ctxMenu');
    if (!menu) return;
    ctxItems = items;
    let html = title ? '<div class="ctx-head">' + esc(title) + '</div>' : '';
    items.forEach((it, i) => {
      if (it.separator) {
        html += '<div class="ctx-sep" role="separator"></div>';
        return;
      }
      const disabled = it.disabled || typeof it.action !== 'function';
      html +=
        '<button type="button" class="ctx-item' + (it.danger ? ' danger' : '') + '" role="menuitem" tabindex="-1" data-idx="' + i + '"' +
        (disabled ? ' disabled' : '') + '>' +
        (it.icon && ICON[it.icon] ? '<span class="ctx-icon">' + ICON[it.icon] + '</span>' : '<span class="ctx-icon"></span>') +
        '<span class="ctx-label">' + esc(it.label) + '</span></button>';
    });
    menu.innerHTML = html;
    menu.hidden = false;
    menu.setAttribute('aria-hidden', 'false');
    menu.style.left = '0px';
    menu.style.top = '0px';
    const w = menu.offsetWidth;
    const h = menu.offsetHeight;
    const left = Math.max(8, Math.min(x, window.innerWidth - w - 8));
    const top = Math.max(8, Math.min(y, window.innerHeight - h - 8));
    menu.style.left = left + 'px';
    menu.style.top = top + 'px';
    const first = enabledMenuItems()[0];
    if (first) first.focus();
    ctxScroll = scrollPositions();
  }

  // Scroll events arrive a frame late: one caused by bringing the clicked element into view just
  // before the menu opened must not close it. Only a scroll that moved something since counts.
  function scrollPositions() {
    const els = ['historyList', 'proxyPanel', 'historyPanel', 'comparePanel'].map($).filter((e) => e);
    return {
      x: window.scrollX,
      y: window.scrollY,
      els: new Map(els.map((e) => [e, e.scrollTop + ',' + e.scrollLeft])),
    };
  }

  function onScrollWhileMenuOpen(e) {
    const menu = $('ctxMenu');
    if (!menu || menu.hidden) return;
    const t = e.target;
    if (ctxScroll) {
      if ((t === document || t === document.documentElement) && window.scrollX === ctxScroll.x && window.scrollY === ctxScroll.y) return;
      if (ctxScroll.els.has(t) && ctxScroll.els.get(t) === t.scrollTop + ',' + t.scrollLeft) return;
    }
    closeContextMenu();
  }

  function closeContextMenu() {
    const menu = $('ctxMenu');
    if (!menu || menu.hidden) return;
    menu.hidden = true;
    menu.setAttribute('aria-hidden', 'true');
    menu.innerHTML = '';
    ctxItems = [];
  }

  function activateMenuItem(btn) {
    const item = ctxItems[Number(btn.dataset.idx)];
    if (!item || typeof item.action !== 'function' || btn.disabled) return;
    let result;
    try {
      result = item.action();
    } catch (e) {
      toast(errText(e), 'err');
    }
    closeContextMenu();
    if (result && typeof result.then === 'function') {
      result.then(null, (e) => toast(errText(e), 'err'));
    }
  }

  function wireContextMenu() {
    const menu = $('ctxMenu');
    if (!menu) return;
    menu.addEventListener('click', (e) => {
      const btn = e.target.closest('.ctx-item');
      if (btn && menu.contains(btn)) activateMenuItem(btn);
    });
    menu.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      e.stopPropagation();
    });
    menu.addEventListener('keydown', (e) => {
      const items = enabledMenuItems();
      if (!items.length) return;
      const idx = items.indexOf(document.activeElement);
      let next = null;
      if (e.key === 'ArrowDown') next = items[(idx + 1) % items.length];
      else if (e.key === 'ArrowUp') next = items[idx <= 0 ? items.length - 1 : idx - 1];
      else if (e.key === 'Home') next = items[0];
      else if (e.key === 'End') next = items[items.length - 1];
      else if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        if (idx >= 0) activateMenuItem(items[idx]);
        return;
      } else return;
      e.preventDefault();
      next.focus();
    });
    // A right-click outside the menu closes it before any new menu opens.
    document.addEventListener(
      'contextmenu',
      (e) => {
        if (!menu.hidden && !menu.contains(e.target)) closeContextMenu();
      },
      true
    );
    document.addEventListener(
      'pointerdown',
      (e) => {
        if (!menu.hidden && !menu.contains(e.target)) closeContextMenu();
      },
      true
    );
    document.addEventListener('scroll', onScrollWhileMenuOpen, true);
    window.addEventListener('resize', closeContextMenu);
    window.addEventListener('blur', closeContextMenu);
  }

  // ---------------------------------------------------------------------------------------------
  // Filters, list and overview
  // ---------------------------------------------------------------------------------------------

  function matchesFilter(d, key) {
    switch (key) {
      case 'active':
        return ACTIVE.has(d.state);
      case 'paused':
        return d.state === 'paused';
      case 'completed':
        return d.state === 'completed';
      case 'failed':
        return d.state === 'failed' || d.state === 'cancelled';
      default:
        return true;
    }
  }

  function createFilterChips() {
    const box = $('filterChips');
    if (!box) return;
    box.innerHTML = FILTERS.map(
      (f) =>
        '<button type="button" class="chip" id="chip-' + f.key + '" role="tab" data-filter="' + f.key + '" aria-selected="false">' +
        '<span class="chip-label">' + f.label + '</span><span class="count">0</span></button>'
    ).join('');
    box.addEventListener('click', (e) => {
      const chip = e.target.closest('.chip');
      if (chip) setFilter(chip.dataset.filter);
    });
  }

  function setFilter(key) {
    filter = FILTER_KEYS.has(key) ? key : 'all';
    try {
      window.localStorage.setItem(FILTER_STORAGE_KEY, filter);
    } catch (_) {
      // Storage can be unavailable (private mode, disabled); the filter still works for this page.
    }
    renderChipCounts();
    renderList();
  }

  function renderChipCounts() {
    const counts = { all: 0, active: 0, paused: 0, completed: 0, failed: 0 };
    for (const d of downloads.values()) {
      counts.all++;
      if (ACTIVE.has(d.state)) counts.active++;
      else if (d.state === 'paused') counts.paused++;
      else if (d.state === 'completed') counts.completed++;
      else if (d.state === 'failed' || d.state === 'cancelled') counts.failed++;
    }
    for (const f of FILTERS) {
      const chip = $('chip-' + f.key);
      if (!chip) continue;
      const active = f.key === filter;
      if (chip.classList.contains('active') !== active) {
        chip.classList.toggle('active', active);
        chip.setAttribute('aria-selected', active ? 'true' : 'false');
      }
      const count = chip.querySelector('.count');
      setText(count, String(counts[f.key]));
    }
  }

  function byNewest(a, b) {
    return (b.created_at || 0) - (a.created_at || 0);
  }

  function renderList() {
    const list = $('list');
    const wanted = [];
    let finished = false;
    for (const d of downloads.values()) {
      if (matchesFilter(d, filter)) wanted.push(d);
      if (TERMINAL.has(d.state)) finished = true;
    }
    wanted.sort(byNewest);
    if (list) {
      if (cards.size) {
        const keep = new Set();
        for (const d of wanted) keep.add(d.id);
        for (const [id, c] of cards) {
          if (!keep.has(id)) {
            c.el.remove();
            cards.delete(id);
          }
        }
      }
      const children = list.children;
      for (let i = 0; i < wanted.length; i++) {
        const d = wanted[i];
        const at = children[i] || null;
        const c = cards.get(d.id);
        if (!c) {
          const el = renderCard(d);
          el.style.animationDelay = Math.min(i, 8) * 55 + 'ms';
          list.insertBefore(el, at);
        } else {
          if (c.el !== at) list.insertBefore(c.el, at);
          updateCard(c, d);
        }
      }
    }
    const any = downloads.size > 0;
    show($('toolbar'), any);
    const clearBtn = $('clearDoneBtn');
    if (clearBtn && clearBtn.disabled === finished) clearBtn.disabled = !finished;
    show($('empty'), !any);
    show($('emptyFilter'), any && wanted.length === 0);
  }

  function renderStats() {
    let running = 0;
    let done = 0;
    let speed = 0;
    let bytes = 0;
    let eta = 0;
    for (const d of downloads.values()) {
      if (d.state === 'running') {
        running++;
        if (d.total !== null && d.total !== undefined && d.speed_bps > 0) {
          eta = Math.max(eta, Math.max(d.total - (d.received || 0), 0) / d.speed_bps);
        }
      } else if (d.state === 'completed') done++;
      speed += d.speed_bps || 0;
      bytes += d.received || 0;
    }
    setText($('statActive'), String(running));
    setText($('statDone'), String(done));
    setText($('statSpeed'), fmtSpeed(speed));
    setText($('statBytes'), fmtBytes(bytes));
    setText($('statEta'), fmtSecs(eta));
    renderGlobalProgress();
    renderChipCounts();
  }

  function hasTotal(d) {
    return d.total !== null && d.total !== undefined;
  }

  function renderGlobalProgress() {
    const section = $('globalProgress');
    let n = 0;
    let m = 0;
    let f = 0;
    let anyRunning = false;
    let activeKnown = false;
    let resumableKnown = false;
    for (const d of downloads.values()) {
      const known = hasTotal(d);
      if (ACTIVE.has(d.state)) {
        n++;
        if (d.state === 'running') anyRunning = true;
        if (known) activeKnown = true;
      } else if (d.state === 'paused') {
        m++;
        if (known) resumableKnown = true;
      } else if (d.state === 'failed') {
        f++;
        if (known) resumableKnown = true;
      }
    }
    if (!activeKnown && !resumableKnown) {
      show(section, false);
      updateDockProgress(null);
      return;
    }
    show(section, true);
    let total = 0;
    let received = 0;
    for (const d of downloads.values()) {
      if (!hasTotal(d)) continue;
      const inPool = activeKnown
        ? ACTIVE.has(d.state) || d.state === 'paused'
        : d.state === 'paused' || d.state === 'failed';
      if (!inPool) continue;
      total += d.total;
      received += Math.min(d.received || 0, d.total);
    }
    const p = total > 0 ? Math.min(Math.round((received / total) * 100), 100) : 0;
    const fill = $('gpFill');
    if (fill) {
      const w = p + '%';
      if (fill.style.width !== w) fill.style.width = w;
      if (fill.classList.contains('running') !== anyRunning) fill.classList.toggle('running', anyRunning);
    }
    setText($('gpPct'), p + '%');
    const track = $('gpTrack');
    if (track && track.getAttribute('aria-valuenow') !== String(p)) track.setAttribute('aria-valuenow', String(p));
    updateDockProgress(p);

    const bytesText = fmtBytes(received) + ' de ' + fmtBytes(total);
    let sub;
    if (n > 0) {
      const parts = [n + ' ' + (n === 1 ? 'descarga activa' : 'descargas activas')];
      if (m > 0) parts.push(m + ' ' + (m === 1 ? 'pausada' : 'pausadas'));
      if (f > 0) parts.push(f + ' ' + (f === 1 ? 'fallida' : 'fallidas'));
      sub = parts.join(SEP) + SEP + bytesText;
    } else {
      const k = m + f;
      sub = k + ' ' + (k === 1 ? 'pausada/fallida' : 'pausadas/fallidas') + SEP + bytesText;
    }
    setText($('gpSub'), sub);

    const btn = $('gpToggleBtn');
    if (btn) {
      const pausing = n > 0;
      const mode = pausing ? 'pause' : 'resume';
      if (btn.dataset.mode !== mode) {
        btn.dataset.mode = mode;
        const label = pausing ? 'Pausar todas las descargas activas' : 'Reanudar todas las descargas';
        btn.innerHTML = pausing ? ICON.pause : ICON.play;
        btn.title = label;
        btn.setAttribute('aria-label', label);
        btn.classList.toggle('resume', !pausing);
      }
    }
  }

  function refreshState() {
    return invoke('get_state', {}).then((snap) => {
      const s = snap || {};
      const next = new Map();
      for (const d of Array.isArray(s.downloads) ? s.downloads : []) {
        if (d && d.id !== undefined) next.set(String(d.id), d);
      }
      downloads = next;
      proxyState = s.proxy || null;
      if (s.settings) settingsState = s.settings;
      renderProxyPill();
      renderIfPill();
      hydrateProxyForm();
      return loadInterfaces().then(() => {
        hydratePerfForm();
        renderList();
        renderStats();
        const dest = $('destInput');
        if (next.size === 0 && dest && !dest.value.trim() && s.default_dir) dest.value = s.default_dir;
      });
    });
  }

  function onDownloadUpdated(event) {
    const d = event && event.payload;
    if (!d || d.id === undefined || d.id === null) return;
    const id = String(d.id);
    const prev = downloads.get(id);
    downloads.set(id, d);
    if (d.hash_valid !== null && d.hash_valid !== undefined && (!prev || prev.hash_valid === null || prev.hash_valid === undefined)) {
      if (d.hash_valid === true) toast('✓ Hash SHA-256 correcto en “' + d.filename + '”', 'ok');
      else toast('✗ Hash SHA-256 incorrecto en “' + d.filename + '” — se marcó como error', 'err');
    }
    renderList();
    renderStats();
  }

  function toggleAllDownloads() {
    const all = Array.from(downloads.values());
    let targets = all.filter((d) => d.state === 'running' || d.state === 'queued');
    let command = 'pause_download';
    let word = 'Pausadas';
    if (!targets.length) {
      targets = all.filter((d) => d.state === 'paused' || d.state === 'failed');
      command = 'resume_download';
      word = 'Reanudadas';
    }
    if (!targets.length) return Promise.resolve();
    return Promise.resolve()
      .then(() => Promise.allSettled(targets.map((d) => invoke(command, { id: d.id }))))
      .then((results) => {
        const ok = results.filter((r) => r.status === 'fulfilled').length;
        if (ok > 0) toast(word + ' ' + ok + ' descarga' + (ok === 1 ? '' : 's'), 'ok');
        else toast('No se pudo aplicar la acción a ninguna descarga', 'err');
        return refreshState();
      })
      .catch((e) => {
        console.error('[toggleAll]', e);
        toast('No se pudo completar la acción: ' + errText(e), 'err');
      });
  }

  function clearFinished() {
    return invoke('clear_finished', {})
      .then((count) => {
        const n = Number(count) || 0;
        if (n > 0) {
          toast(n + ' descarga' + (n === 1 ? '' : 's') + ' eliminada' + (n === 1 ? '' : 's'), 'ok');
          return refreshState();
        }
        return undefined;
      })
      .catch((e) => toast(errText(e), 'err'));
  }

  // ---------------------------------------------------------------------------------------------
  // Download card
  // ---------------------------------------------------------------------------------------------

  function hasSegStrip(d) {
    return !!d.total && d.segments > 1 && Array.isArray(d.seg_progress) && d.seg_progress.length > 0;
  }

  function protoChip(url) {
    const m = /^(ftps?):\/\//i.exec(String(url || ''));
    if (!m) return '';
    return '<span class="proto">' + (m[1].toLowerCase() === 'ftps' ? 'FTPS' : 'FTP') + '</span>';
  }

  function sizeHtml(d) {
    const got = '<b>' + esc(fmtBytes(d.received || 0)) + '</b>';
    return hasTotal(d) ? got + ' / ' + esc(fmtBytes(d.total)) : got + ' · tamaño desconocido';
  }

  function speedText(d) {
    return d.state === 'running' ? fmtSpeed(d.speed_bps) : '—';
  }

  function etaText(d) {
    return 'ETA ' + (d.state === 'running' ? fmtEta(d.total, d.received, d.speed_bps) : '—');
  }

  function segConnText(d) {
    return d.segments + ' seg. · ' + (d.connections ? d.connections : d.segments) + ' conex.';
  }

  function pctText(d) {
    return d.total ? pct(d.total, d.received) + '%' : '';
  }

  function segBar(d, i, span) {
    const done = (d.seg_progress && d.seg_progress[i]) || 0;
    const p = Math.min(Math.round((done / span) * 100), 100);
    let cls = '';
    if (p >= 100) cls = 'done';
    else if (d.state === 'running' && p > 0) cls = 'active';
    else if (p > 0) cls = 'partial';
    return {
      height: Math.max(p, 4) + '%',
      cls: cls,
      title: 'Parte ' + (i + 1) + ': ' + fmtBytes(done) + ' / ' + fmtBytes(Math.round(span)) + ' (' + p + '%)',
    };
  }

  function renderSegStrip(d) {
    const span = d.total / d.segments;
    let html = '<div class="dl-segs" title="Progreso por parte">';
    for (let i = 0; i < d.segments; i++) {
      const b = segBar(d, i, span);
      html += '<span class="seg' + (b.cls ? ' ' + b.cls : '') + '" style="height:' + b.height + '" title="' + esc(b.title) + '"></span>';
    }
    return html + '</div>';
  }

  function ifaceNames(d) {
    if (Array.isArray(d.bound_ifaces) && d.bound_ifaces.length) return d.bound_ifaces.map(String);
    if (d.bound_iface) return [String(d.bound_iface)];
    if (d.interface) return [String(d.interface)];
    return [];
  }

  function ifaceChipHtml(d) {
    const names = ifaceNames(d);
    if (!names.length) return '';
    const speeds = (d.state === 'running' ? d.iface_speeds : d.iface_avg_speeds) || [];
    const parts = names.map((name) => {
      const hit = speeds.find((s) => s && s.name === name);
      const bps = hit ? hit.speed_bps : 0;
      return esc(ifaceLabel(name)) + (bps > 0 ? ' <b class="iface-speed">' + esc(fmtSpeed(bps)) + '</b>' : '');
    });
    return ICON.wifi + ' vía ' + parts.join(SEP);
  }

  function srcChipHtml(d) {
    return ICON.mapPin + ' ' + (d.src_ips || []).map(esc).join(', ');
  }

  const FLAG_HTML =
    '<span class="dl-flag" title="El servidor ignora las peticiones de rango (responde 200 en vez de 206), por lo que se descargó en un solo flujo">1 flujo · servidor sin rangos</span>';
  const IFACE_TITLE = 'Interfaz por la que sale el tráfico y su velocidad (en vivo o media)';
  const SRC_TITLE = 'IP de origen real del socket (no solo la de la interfaz)';

  function limitHtml(d) {
    const items = [];
    if (d.max_connections) items.push('máx ' + esc(d.max_connections) + ' conex.');
    if (d.max_speed_kbps) items.push('máx ' + esc(d.max_speed_kbps) + ' KB/s');
    return items.length ? '<span class="dl-limit">' + ICON.settings + ' ' + items.join(SEP) + '</span>' : '';
  }

  function hashRowInner(hash, valid, local) {
    let verdict;
    if (local) {
      verdict = local.match
        ? '<span class="hash-chip ok">✓ Coincide</span>'
        : '<span class="hash-chip bad">✗ No coincide</span>';
    } else if (valid === true) verdict = '<span class="hash-chip ok">✓ Hash coincide</span>';
    else if (valid === false) verdict = '<span class="hash-chip bad">✗ Hash NO coincide</span>';
    else {
      verdict =
        '<button type="button" class="hash-hint" title="No se proporcionó un hash esperado al descargar. Pulsa para pegar el hash del original y comparar.">sin hash esperado · comparar</button>';
    }
    const verifyTitle = local ? 'Comparar de nuevo' : 'Comparar con el hash del original';
    return (
      '<span class="hash-label">SHA-256</span>' +
      '<span class="dl-hash-val" title="' + esc(hash) + '">' + esc(shortHash(hash)) + '</span>' +
      verdict +
      '<span class="hash-btns">' +
      '<button type="button" class="hash-btn hash-copy" title="Copiar hash completo" aria-label="Copiar hash">' + ICON.copy + '</button>' +
      '<button type="button" class="hash-btn hash-recalc" title="Recalcular el hash del archivo en disco (por si cambió)" aria-label="Recalcular hash">' + ICON.refresh + '</button>' +
      '<button type="button" class="hash-btn hash-verify" title="' + verifyTitle + '" aria-label="Comparar hash">' + ICON.search + '</button>' +
      '</span>'
    );
  }

  function hashRowHtml(d) {
    if (d.sha256) {
      let attrs = ' data-hash="' + esc(d.sha256) + '"';
      if (d.expected_sha256) attrs += ' data-expected="' + esc(d.expected_sha256) + '"';
      if (d.hash_valid === true || d.hash_valid === false) attrs += ' data-valid="' + (d.hash_valid ? 'true' : 'false') + '"';
      return '<div class="dl-hash"' + attrs + '>' + hashRowInner(d.sha256, d.hash_valid === undefined ? null : d.hash_valid) + '</div>';
    }
    if (d.hashing) {
      const validating = !!d.expected_sha256;
      const title = validating
        ? 'Comparando el archivo descargado con el hash SHA-256 esperado…'
        : 'Calculando el hash SHA-256 del archivo descargado…';
      return (
        '<div class="dl-hash hashing" title="' + title + '">' + ICON.spinner + '<span class="hash-label">SHA-256</span>' +
        '<span class="hash-msg">' + (validating ? 'Validando hash SHA-256…' : 'Calculando hash SHA-256…') + '</span></div>'
      );
    }
    return '';
  }

  function cardMarkup(d) {
    const meta = stateLabel(d.state);
    const running = d.state === 'running';
    const p = pct(d.total, d.received);
    let html =
      '<div class="dl-head">' +
      '<div class="dl-title">' +
      '<div class="dl-name" title="' + esc(d.filename) + '">' + esc(d.filename) + '</div>' +
      '<div class="dl-url" title="' + esc(d.url) + '">' +
      '<span class="dl-url-text">' + protoChip(d.url) + '<span class="dl-url-str">' + esc(d.url) + '</span></span>' +
      '<button type="button" class="url-copy" title="Copiar URL de la descarga" aria-label="Copiar URL" data-url="' + esc(d.url) + '">' + ICON.link + '</button>' +
      '</div></div>' +
      '<span class="dl-pct' + (running ? ' live' : '') + '">' + esc(pctText(d)) + '</span>' +
      '<span class="badge ' + esc(meta.cls) + '"><span class="badge-dot"></span>' + esc(meta.label) + '</span>' +
      '<div class="dl-actions"></div>' +
      '</div>' +
      '<div class="dl-progress"><div class="fill' + (running ? ' running' : '') + '" style="width:' + p + '%"></div></div>';
    if (hasSegStrip(d)) html += renderSegStrip(d);
    html +=
      '<div class="dl-meta">' +
      '<span class="dl-m">' + sizeHtml(d) + '</span>' +
      '<span class="dl-m">' + esc(speedText(d)) + '</span>' +
      '<span class="dl-m">' + esc(etaText(d)) + '</span>' +
      '<span class="dl-m">' + esc(segConnText(d)) + '</span>';
    if (d.range_fallback === true) html += FLAG_HTML;
    if (d.completed_at) html += '<span class="dl-date">' + ICON.check + ' ' + esc(fmtDate(d.completed_at)) + '</span>';
    const ifaceHtml = ifaceChipHtml(d);
    if (ifaceHtml) html += '<span class="dl-iface" title="' + IFACE_TITLE + '">' + ifaceHtml + '</span>';
    if (Array.isArray(d.src_ips) && d.src_ips.length) html += '<span class="dl-src" title="' + SRC_TITLE + '">' + srcChipHtml(d) + '</span>';
    html += limitHtml(d);
    html += '</div>';
    html += hashRowHtml(d);
    if (d.error) html += '<div class="dl-error">' + esc(d.error) + '</div>';
    return html;
  }

  function actionButtons(d) {
    const btns = [];
    const st = d.state;
    if (st === 'running') {
      btns.push({ icon: 'pause', label: 'Pausar', command: 'pause_download' });
      btns.push({ icon: 'x', label: 'Cancelar', command: 'cancel_download' });
    } else if (st === 'paused' || st === 'failed') {
      btns.push({ icon: 'play', label: 'Reanudar', command: 'resume_download' });
      if (!isFtpUrl(d.url)) btns.push({ icon: 'globe', label: 'Cambiar interfaces (solo en pausa)', kind: 'iface' });
      btns.push({ icon: 'x', label: 'Cancelar', command: 'cancel_download' });
    } else if (st === 'completed') {
      btns.push({ icon: 'folder', label: 'Mostrar en Finder', command: 'reveal_in_finder' });
      btns.push({ icon: 'compare', label: 'Comparar con otro archivo', kind: 'compare' });
    }
    if (TERMINAL.has(st)) btns.push({ icon: 'trash', label: 'Quitar', command: 'remove_download', danger: true });
    return btns;
  }

  function runCardCommand(command, id) {
    return invoke(command, { id: id }).then(() => (command === 'remove_download' ? refreshState() : undefined));
  }

  function mountActions(c, d) {
    const box = c.el.querySelector('.dl-actions');
    if (!box) return;
    for (const action of actionButtons(d)) {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'icon-btn act-btn' + (action.danger ? ' danger' : '') + (action.kind === 'iface' ? ' act-iface' : '');
      btn.title = action.label;
      btn.setAttribute('aria-label', action.label);
      btn.innerHTML = ICON[action.icon];
      btn.addEventListener('click', (e) => {
        e.stopPropagation();
        if (action.kind === 'iface') {
          toggleIfaceEditor(c);
          return;
        }
        btn.disabled = true;
        if (action.kind === 'compare') {
          openCompareWith(d.dest_path);
          return;
        }
        runCardCommand(action.command, d.id).catch((err) => toast(errText(err), 'err'));
      });
      box.appendChild(btn);
    }
  }

  function collectRefs(c, d) {
    const el = c.el;
    const meta = el.querySelector('.dl-meta');
    const segsEl = el.querySelector('.dl-segs');
    c.refs = {
      pct: el.querySelector('.dl-pct'),
      fill: el.querySelector('.dl-progress .fill'),
      bars: segsEl ? Array.from(segsEl.children) : null,
      meta: meta,
      items: meta ? Array.from(meta.children).slice(0, 4) : [],
      flag: meta ? meta.querySelector('.dl-flag') : null,
      iface: meta ? meta.querySelector('.dl-iface') : null,
      src: meta ? meta.querySelector('.dl-src') : null,
      limit: meta ? meta.querySelector('.dl-limit') : null,
      hash: el.querySelector('.dl-hash'),
    };
    // Last texts written, so that an update writes only what changed.
    c.last = {
      pct: pctText(d),
      live: d.state === 'running',
      width: pct(d.total, d.received) + '%',
      items: [sizeHtml(d), esc(speedText(d)), esc(etaText(d)), esc(segConnText(d))],
      iface: c.refs.iface ? ifaceChipHtml(d) : '',
      src: c.refs.src ? srcChipHtml(d) : '',
      bars: c.refs.bars ? c.refs.bars.map(() => null) : null,
    };
  }

  function rebuildCard(c, d) {
    c.el.innerHTML = cardMarkup(d);
    mountActions(c, d);
    c.view = d;
    c.built = d;
    c.state = d.state;
    collectRefs(c, d);
  }

  function renderCard(d) {
    const el = document.createElement('div');
    const meta = stateLabel(d.state);
    el.className = 'dl ' + meta.cls;
    el.dataset.id = String(d.id);
    el.dataset.state = String(d.state);
    const c = { el: el };
    cards.set(String(d.id), c);
    rebuildCard(c, d);
    return el;
  }

  function updateCard(c, d) {
    if (c.view === d) return;
    c.view = d;
    const el = c.el;
    if (c.state !== d.state) {
      c.state = d.state;
      el.dataset.state = String(d.state);
      el.className = 'dl ' + stateLabel(d.state).cls;
      rebuildCard(c, d);
      return;
    }
    const refs = c.refs;
    const row = refs.hash;
    const computing = !!row && row.classList.contains('hashing');
    if ((hasSegStrip(d) && !refs.bars) || (d.sha256 && (!row || computing)) || (d.hashing && !d.sha256 && !computing)) {
      rebuildCard(c, d);
      return;
    }
    const last = c.last;
    const running = d.state === 'running';

    const pt = pctText(d);
    if (pt !== last.pct) {
      last.pct = pt;
      refs.pct.textContent = pt;
    }
    if (running !== last.live) {
      last.live = running;
      refs.pct.classList.toggle('live', running);
      refs.fill.classList.toggle('running', running);
    }
    const width = pct(d.total, d.received) + '%';
    if (width !== last.width) {
      last.width = width;
      refs.fill.style.width = width;
    }

    if (refs.bars && d.total) {
      const span = d.total / d.segments;
      for (let i = 0; i < refs.bars.length; i++) {
        const b = segBar(d, i, span);
        const key = b.height + '|' + b.cls + '|' + b.title;
        if (last.bars[i] === key) continue;
        last.bars[i] = key;
        const bar = refs.bars[i];
        bar.style.height = b.height;
        bar.className = 'seg' + (b.cls ? ' ' + b.cls : '');
        bar.title = b.title;
      }
    }

    const texts = [sizeHtml(d), esc(speedText(d)), esc(etaText(d)), esc(segConnText(d))];
    for (let i = 0; i < 4; i++) {
      if (texts[i] !== last.items[i] && refs.items[i]) {
        last.items[i] = texts[i];
        refs.items[i].innerHTML = texts[i];
      }
    }

    if (d.range_fallback === true && !refs.flag && refs.items[3]) {
      refs.items[3].insertAdjacentHTML('afterend', FLAG_HTML);
      refs.flag = refs.items[3].nextElementSibling;
    } else if (d.range_fallback !== true && refs.flag) {
      refs.flag.remove();
      refs.flag = null;
    }

    const ifaceHtml = ifaceChipHtml(d);
    if (ifaceHtml && !refs.iface && refs.meta) {
      const chip = document.createElement('span');
      chip.className = 'dl-iface';
      chip.title = IFACE_TITLE;
      chip.innerHTML = ifaceHtml;
      refs.meta.insertBefore(chip, refs.src || refs.limit || null);
      refs.iface = chip;
      last.iface = ifaceHtml;
    } else if (refs.iface && ifaceHtml !== last.iface) {
      last.iface = ifaceHtml;
      refs.iface.innerHTML = ifaceHtml;
    }

    const hasSrc = Array.isArray(d.src_ips) && d.src_ips.length > 0;
    if (hasSrc && !refs.src && refs.meta) {
      const chip = document.createElement('span');
      chip.className = 'dl-src';
      chip.title = SRC_TITLE;
      chip.innerHTML = srcChipHtml(d);
      refs.meta.insertBefore(chip, refs.limit || null);
      refs.src = chip;
      last.src = chip.innerHTML;
    } else if (!hasSrc && refs.src) {
      refs.src.remove();
      refs.src = null;
      last.src = '';
    } else if (hasSrc) {
      const html = srcChipHtml(d);
      if (html !== last.src) {
        last.src = html;
        refs.src.innerHTML = html;
      }
    }
  }

  function cardContextItems(d) {
    const items = [ctxItem('Copiar URL', 'link', () => copyUrl(d.url))];
    const cmd = (command) => () => runCardCommand(command, d.id);
    if (d.state === 'running') {
      items.push(CTX_SEP, ctxItem('Pausar', 'pause', cmd('pause_download')), ctxItem('Cancelar', 'x', cmd('cancel_download')));
    } else if (d.state === 'paused' || d.state === 'failed') {
      items.push(CTX_SEP, ctxItem('Reanudar', 'play', cmd('resume_download')), ctxItem('Cancelar', 'x', cmd('cancel_download')));
    } else if (d.state === 'completed') {
      items.push(
        CTX_SEP,
        ctxItem('Mostrar en Finder', 'folder', cmd('reveal_in_finder')),
        ctxItem('Comparar con otro archivo', 'compare', () => openCompareWith(d.dest_path))
      );
    }
    if (TERMINAL.has(d.state)) items.push(CTX_SEP, ctxItem('Quitar', 'trash', cmd('remove_download'), { danger: true }));
    return items;
  }

  // SHA-256 row: verify against a pasted digest, reset, recalculate.

  function parseValid(text) {
    if (text === 'true') return true;
    if (text === 'false') return false;
    return null;
  }

  function openHashVerify(row) {
    row.classList.remove('hashing');
    row.classList.add('verifying');
    row.innerHTML =
      '<span class="hash-label">SHA-256</span>' +
      '<input type="text" class="input mono hash-input" placeholder="Pega el hash del original…" aria-label="Hash original" autocomplete="off" spellcheck="false">' +
      '<button type="button" class="hash-btn hash-go" title="Comparar" aria-label="Comparar">' + ICON.check + '</button>' +
      '<button type="button" class="hash-btn hash-cancel" title="Cancelar" aria-label="Cancelar">' + ICON.x + '</button>';
    const input = row.querySelector('.hash-input');
    if (input) input.focus();
  }

  function runHashCompare(row) {
    const input = row.querySelector('.hash-input');
    const expected = String(row.dataset.hash || '').trim().toLowerCase();
    const given = String(input ? input.value : '')
      .trim()
      .replace(/^sha-?256:?\s*/i, '')
      .toLowerCase();
    const match = expected !== '' && expected === given;
    row.classList.remove('verifying');
    row.innerHTML = hashRowInner(row.dataset.hash || '', null, { match: match });
    if (match) toast('✓ El hash coincide con el del original', 'ok');
    else toast('✗ El hash NO coincide con el del original', 'err');
  }

  function resetHashRow(row) {
    row.classList.remove('verifying');
    row.classList.remove('hashing');
    row.innerHTML = hashRowInner(row.dataset.hash || '', parseValid(row.dataset.valid));
  }

  function recalcHash(row) {
    const card = row.closest('.dl');
    const id = card && card.dataset.id;
    if (!id) return;
    row.classList.remove('verifying');
    row.classList.add('hashing');
    row.innerHTML = ICON.spinner + '<span class="hash-label">SHA-256</span><span class="hash-msg">Recalculando SHA-256…</span>';
    invoke('rehash_download', { id: id }).then(
      (r) => {
        if (!r || !r.sha256) toast('No se pudo leer el archivo en disco', 'err');
        else if (r.changed === true && r.hash_valid === false) toast('✗ El archivo en disco cambió y ya NO coincide con el hash esperado', 'err');
        else if (r.changed === true) toast('✓ El archivo en disco cambió: hash recalculado', 'ok');
        else if (r.hash_valid === false) toast('✗ El hash NO coincide con el esperado', 'err');
        else if (r.hash_valid === true) toast('✓ El hash coincide con el esperado y el archivo no cambió', 'ok');
        else toast('✓ El hash es el mismo que el de la descarga', 'ok');
      },
      (err) => {
        if (row.isConnected) resetHashRow(row);
        toast(errText(err), 'err');
      }
    );
  }

  // Interface editor of a paused or failed card.

  function ifaceChipsHtml(selected) {
    if (!interfaces.length) return '<span class="muted-note">Sin interfaces detectadas</span>';
    return interfaces
      .map((info) => {
        const onState = selected.indexOf(info.name) >= 0;
        return (
          '<button type="button" class="iface-chip' + (onState ? ' on' : '') + '" data-name="' + esc(info.name) + '" aria-pressed="' +
          (onState ? 'true' : 'false') + '" title="' + esc(ifaceDescription(info)) + '">' + esc(info.name) + '</button>'
        );
      })
      .join('');
  }

  function toggleName(list, name) {
    const i = list.indexOf(name);
    if (i >= 0) list.splice(i, 1);
    else list.push(name);
  }

  function toggleIfaceEditor(c) {
    const existing = c.el.querySelector('.dl-iface-edit');
    if (existing) {
      existing.remove();
      return;
    }
    const d = c.built;
    const selected = [];
    for (const n of ifaceNames(d)) if (selected.indexOf(n) < 0) selected.push(n);
    const ready = interfaces.length ? Promise.resolve() : loadInterfaces();
    ready.then(() => {
      if (c.el.querySelector('.dl-iface-edit') || !c.el.isConnected || c.built !== d) return;
      const ed = document.createElement('div');
      ed.className = 'dl-iface-edit';
      ed.innerHTML =
        '<div class="iface-edit-head">Interfaces para reanudar <span class="hint">(vacío = la de Ajustes)</span></div>' +
        '<div class="iface-chips">' + ifaceChipsHtml(selected) + '</div>' +
        '<div class="iface-edit-actions">' +
        '<button type="button" class="btn btn-primary btn-sm iface-save">Guardar</button>' +
        '<button type="button" class="btn btn-ghost btn-sm iface-cancel">Cancelar</button></div>';
      const meta = c.el.querySelector('.dl-meta');
      if (meta) meta.insertAdjacentElement('afterend', ed);
      else c.el.appendChild(ed);
      ed.addEventListener('click', (e) => {
        e.stopPropagation();
        const chip = e.target.closest('.iface-chip');
        if (chip) {
          toggleName(selected, chip.dataset.name);
          ed.querySelector('.iface-chips').innerHTML = ifaceChipsHtml(selected);
          return;
        }
        if (e.target.closest('.iface-cancel')) {
          ed.remove();
          return;
        }
        if (e.target.closest('.iface-save')) {
          const names = selected.slice();
          invoke('set_download_interfaces', { id: d.id, interfaces: names }).then(
            () => {
              ed.remove();
              toast(names.length ? 'Interfaces actualizadas: ' + names.join(', ') : 'Usará la interfaz de Ajustes', 'ok');
              return refreshState().catch((err) => toast(errText(err), 'err'));
            },
            (err) => toast(errText(err), 'err')
          );
        }
      });
    });
  }

  function wireList() {
    const list = $('list');
    if (!list) return;
    list.addEventListener('click', (e) => {
      const t = e.target;
      const copyBtn = t.closest('.url-copy');
      if (copyBtn) {
        copyUrl(copyBtn.dataset.url || '');
        return;
      }
      const row = t.closest('.dl-hash');
      if (!row) return;
      if (t.closest('.hash-copy')) copyHash(row.dataset.hash || '');
      else if (t.closest('.hash-recalc')) recalcHash(row);
      else if (t.closest('.hash-hint') || t.closest('.hash-verify')) openHashVerify(row);
      else if (t.closest('.hash-go')) runHashCompare(row);
      else if (t.closest('.hash-cancel')) resetHashRow(row);
    });
    list.addEventListener('keydown', (e) => {
      if (!e.target.classList || !e.target.classList.contains('hash-input')) return;
      const row = e.target.closest('.dl-hash');
      if (!row) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        runHashCompare(row);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        resetHashRow(row);
      }
    });
    list.addEventListener('contextmenu', (e) => {
      const card = e.target.closest('.dl');
      if (!card) return;
      const d = downloads.get(card.dataset.id);
      if (!d) return;
      e.preventDefault();
      showContextMenu(e.clientX, e.clientY, cardContextItems(d), d.filename);
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Add form, settings panel and pills
  // ---------------------------------------------------------------------------------------------

  function clampInt(value, fallback, min, max) {
    const n = parseInt(String(value), 10);
    if (Number.isNaN(n)) return fallback;
    return Math.min(Math.max(n, min), max);
  }

  const clampSegments = (v) => clampInt(v, 8, 1, 16);
  const clampDlConnections = (v) => clampInt(v, 0, 0, 16);
  const clampDlSpeed = (v) => clampInt(v, 0, 0, Number.MAX_SAFE_INTEGER);
  const clampConnections = (v) => clampInt(v, clampInt(settingsState.max_connections, 4, 1, 16), 1, 16);
  const clampResumeBatch = (v) => clampInt(v, 3, 0, 16);

  function wireStepper(inputId, minusId, plusId, clamp) {
    const step = (delta) => {
      const n = parseInt(val(inputId), 10);
      setVal(inputId, String(clamp(Number.isNaN(n) ? NaN : n + delta)));
    };
    on(minusId, 'click', () => step(-1));
    on(plusId, 'click', () => step(1));
    on(inputId, 'change', () => setVal(inputId, String(clamp(val(inputId)))));
  }

  function setStartBusy(busy) {
    const btn = $('startBtn');
    if (!btn) return;
    btn.disabled = busy;
    btn.innerHTML = busy ? ICON.spinner + '<span>Iniciando…</span>' : ICON.download + '<span>Descargar</span>';
  }

  function startDownload() {
    const url = val('urlInput').trim();
    if (!url) {
      toast('Escribe una URL primero', 'err');
      return Promise.resolve();
    }
    const connections = clampDlConnections(val('dlConnInput'));
    const speed = clampDlSpeed(val('dlSpeedInput'));
    const name = val('nameInput').trim();
    const dest = val('destInput').trim();
    const hash = val('hashInput').trim();
    const meta = {
      url: url,
      segments: clampSegments(val('segInput')),
      connections: connections === 0 ? null : connections,
      max_speed_kbps: speed === 0 ? null : speed,
      interfaces: dlIfaces.slice(),
      interface: dlIfaces.length === 1 ? dlIfaces[0] : null,
      filename: name || null,
      dest_dir: dest || null,
      expected_sha256: hash || null,
    };
    setStartBusy(true);
    return invoke('start_download', { meta: meta })
      .then(
        () => {
          setVal('urlInput', '');
          toast('Descarga iniciada', 'ok');
        },
        (err) => {
          console.error('[startDownload]', err);
          toast('No se pudo iniciar: ' + errText(err), 'err');
        }
      )
      .then(() => setStartBusy(false));
  }

  function pasteUrl() {
    return readClipboardText().then(
      (text) => {
        const t = String(text === null || text === undefined ? '' : text).trim();
        if (t) {
          const input = $('urlInput');
          if (input) {
            input.value = t;
            input.focus();
          }
          toast('URL pegada desde el portapapeles', 'ok');
        } else {
          toast('El portapapeles está vacío', 'err');
        }
      },
      () => toast('No se pudo acceder al portapapeles', 'err')
    );
  }

  function pickDestFolder() {
    const current = val('destInput').trim();
    return openDialog({ directory: true, title: 'Elegir carpeta de destino', defaultPath: current || undefined }).then(
      (path) => {
        const p = typeof path === 'string' ? path.trim() : '';
        if (!p) return;
        setVal('destInput', p);
        toast('Carpeta de destino: ' + p, 'ok');
      },
      (err) => toast('No se pudo abrir el navegador de carpetas: ' + errText(err), 'err')
    );
  }

  function renderDlIfChips() {
    const box = $('dlIfChips');
    if (box) box.innerHTML = ifaceChipsHtml(dlIfaces);
  }

  function loadInterfaces() {
    return invoke('list_interfaces', {}).then(
      (list) => {
        interfaces = Array.isArray(list) ? list.filter((i) => i && typeof i.name === 'string') : [];
        const sel = $('netIfSelect');
        if (sel) {
          const remembered = sel.value;
          let html = '<option value="">Automática (predeterminada)</option>';
          for (const info of interfaces) html += '<option value="' + esc(info.name) + '">' + esc(ifaceDescription(info)) + '</option>';
          if (remembered && !interfaces.some((i) => i.name === remembered)) {
            html += '<option value="' + esc(remembered) + '">' + esc(remembered + ' (no disponible)') + '</option>';
          }
          sel.innerHTML = html;
          sel.value = remembered;
        }
        dlIfaces = dlIfaces.filter((n) => interfaces.some((i) => i.name === n));
        renderDlIfChips();
      },
      (err) => toast('No se pudieron listar las interfaces: ' + errText(err), 'err')
    );
  }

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

  function hydrateProxyForm() {
    const p = proxyState;
    const sw = $('proxyEnabled');
    if (sw) sw.checked = !!(p && p.enabled);
    setVal('proxyHost', p && p.host ? p.host : '');
    setVal('proxyPort', p && p.port ? String(p.port) : '');
    setVal('proxyUser', p && p.username ? p.username : '');
    setVal('proxyPass', p && p.password ? p.password : '');
    setScheme(p && p.scheme ? p.scheme : 'http');
  }

  function hydratePerfForm() {
    const s = settingsState || DEFAULT_SETTINGS;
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

  function saveProxy() {
    const enabled = !!($('proxyEnabled') && $('proxyEnabled').checked);
    const host = val('proxyHost').trim();
    const portNum = parseInt(val('proxyPort'), 10);
    const port = Number.isNaN(portNum) ? 0 : portNum;
    let config = null;
    if (enabled && host && port >= 1 && port <= 65535) {
      const user = val('proxyUser').trim();
      const pass = val('proxyPass').trim();
      config = { enabled: true, scheme: scheme, host: host, port: port, username: user || null, password: pass || null };
    }
    return invoke('set_proxy', { config: config }).then(
      () => {
        proxyState = config;
        renderProxyPill();
        toast(config ? 'Proxy guardado y activo' : 'Proxy desactivado', 'ok');
      },
      (err) => toast(errText(err), 'err')
    );
  }

  function savePerf() {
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
        settingsState = settings;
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

  function renderProxyPill() {
    const pill = $('proxyPill');
    const p = proxyState;
    const active = !!(p && p.enabled);
    if (pill) pill.classList.toggle('on', active);
    setText($('proxyPillText'), active ? String(p.scheme).toUpperCase() + SEP + p.host + ':' + p.port : 'Sin proxy');
  }

  function renderIfPill() {
    const pill = $('ifPill');
    const name = settingsState && settingsState.interface ? String(settingsState.interface).trim() : '';
    if (pill) {
      pill.classList.toggle('on', !!name);
      pill.classList.toggle('net', !!name);
      show(pill, !!name);
    }
    setText($('ifPillText'), name ? 'vía ' + name : '');
  }

  // ---------------------------------------------------------------------------------------------
  // History, compare and the auto-resume notice
  // ---------------------------------------------------------------------------------------------

  function historyRowHtml(h) {
    const meta = stateLabel(h.state);
    let info = '';
    if (h.total) info += '<span>' + esc(fmtBytes(h.total)) + SEP + '</span>';
    info += '<span>' + esc(fmtDate(h.completed_at || h.created_at)) + '</span>';
    info += '<span class="badge ' + esc(meta.cls) + '"><span class="badge-dot"></span>' + esc(meta.label) + '</span>';
    if (h.range_fallback === true) {
      info += '<span class="dl-flag small" title="El servidor ignora las peticiones de rango; se descargó en un solo flujo">1 flujo</span>';
    }
    return (
      '<div class="history-item" data-id="' + esc(h.id) + '" data-url="' + esc(h.url) + '">' +
      '<div class="history-main">' +
      '<div class="history-name" title="' + esc(h.filename) + '">' + esc(h.filename) + '</div>' +
      '<div class="history-url" title="' + esc(h.url) + '">' + esc(h.url) + '</div>' +
      '<div class="history-meta">' + info + '</div>' +
      '</div>' +
      '<div class="history-actions">' +
      '<button type="button" class="icon-btn history-copy" title="Copiar URL" aria-label="Copiar URL">' + ICON.link + '</button>' +
      '<button type="button" class="icon-btn history-redl" title="Volver a descargar" aria-label="Volver a descargar">' + ICON.download + '</button>' +
      '<button type="button" class="icon-btn history-remove" title="Quitar del historial" aria-label="Quitar del historial">' + ICON.trash + '</button>' +
      '</div></div>'
    );
  }

  function loadHistory() {
    return invoke('get_history', {}).then(
      (result) => {
        const list = Array.isArray(result) ? result : [];
        show($('historyEmpty'), list.length === 0);
        const box = $('historyList');
        if (box) box.innerHTML = list.map(historyRowHtml).join('');
      },
      (err) => {
        console.error('[history]', err);
        toast('No se pudo cargar el historial: ' + errText(err), 'err');
      }
    );
  }

  function redownloadFromHistory(id) {
    return invoke('redownload', { id: id })
      .then((newId) => {
        closePanel('historyPanel');
        toast(newId ? 'Descarga reiniciada desde el historial' : 'Descarga iniciada', 'ok');
        return refreshState();
      })
      .catch((err) => {
        console.error('[redownload]', err);
        toast('No se pudo volver a descargar: ' + errText(err), 'err');
      });
  }

  function removeHistoryEntry(id, row) {
    return invoke('remove_history', { id: id }).then(
      () => {
        if (row) row.remove();
        const box = $('historyList');
        if (box && !box.querySelector('.history-item')) show($('historyEmpty'), true);
        toast('Eliminada del historial', 'ok');
      },
      (err) => toast(errText(err), 'err')
    );
  }

  function wireHistory() {
    const box = $('historyList');
    if (!box) return;
    box.addEventListener('click', (e) => {
      const row = e.target.closest('.history-item');
      if (!row) return;
      if (e.target.closest('.history-copy')) copyUrl(row.dataset.url || '');
      else if (e.target.closest('.history-redl')) redownloadFromHistory(row.dataset.id);
      else if (e.target.closest('.history-remove')) removeHistoryEntry(row.dataset.id, row);
    });
    box.addEventListener('contextmenu', (e) => {
      const row = e.target.closest('.history-item');
      if (!row) return;
      e.preventDefault();
      const url = row.dataset.url || '';
      const title = url ? url.split('/').pop() : '';
      showContextMenu(
        e.clientX,
        e.clientY,
        [
          ctxItem('Copiar URL', 'link', () => copyUrl(url)),
          CTX_SEP,
          ctxItem('Volver a descargar', 'download', () => redownloadFromHistory(row.dataset.id)),
          CTX_SEP,
          ctxItem('Quitar del historial', 'trash', () => removeHistoryEntry(row.dataset.id, row), { danger: true }),
        ],
        title
      );
    });
  }

  function openCompareWith(path) {
    if (path) {
      setVal('cmpA', String(path));
      setVal('cmpB', '');
    }
    openPanel('comparePanel', false);
  }

  function pickCompareFile(fieldId) {
    return openDialog({ directory: false, title: 'Elegir archivo' }).then(
      (path) => {
        const p = typeof path === 'string' ? path.trim() : '';
        if (p) setVal(fieldId, p);
      },
      (err) => toast('No se pudo abrir el navegador de archivos: ' + errText(err), 'err')
    );
  }

  function fileBoxHtml(letter, path, size, digest) {
    return (
      '<div class="cmp-file" title="' + esc(path) + '">' +
      '<div class="cmp-file-name">' + letter + SEP + esc(basename(path)) + '</div>' +
      '<div class="cmp-file-size">' + esc(fmtBytes(size)) + '</div>' +
      '<div class="cmp-file-hash">SHA-256 <span class="mono" title="' + esc(digest || '') + '">' + esc(shortHash(digest || '')) + '</span></div>' +
      '</div>'
    );
  }

  function renderCompareResult(r) {
    const box = $('cmpResult');
    if (!box) return;
    const same = r && r.identical === true;
    box.innerHTML =
      '<div class="cmp-verdict ' + (same ? 'ok' : 'bad') + '">' + (same ? '✓ Los archivos son idénticos' : '✗ Los archivos son distintos') + '</div>' +
      '<div class="cmp-files">' +
      fileBoxHtml('A', r.a_path, r.a_size, r.a_sha256) +
      fileBoxHtml('B', r.b_path, r.b_size, r.b_sha256) +
      '</div>';
    show(box, true);
  }

  function setCompareBusy(busy) {
    const btn = $('cmpRun');
    if (!btn) return;
    btn.disabled = busy;
    btn.innerHTML = busy ? ICON.spinner + '<span>Comparando…</span>' : ICON.compare + '<span>Comparar ahora</span>';
  }

  function runCompare() {
    const a = val('cmpA').trim();
    const b = val('cmpB').trim();
    if (!a || !b) {
      toast('Selecciona los dos archivos primero', 'err');
      return Promise.resolve();
    }
    setCompareBusy(true);
    return invoke('compare_files', { a: a, b: b })
      .then(
        (r) => renderCompareResult(r || {}),
        (err) => {
          console.error('[compare]', err);
          toast(errText(err), 'err');
        }
      )
      .then(() => setCompareBusy(false));
  }

  function focusActiveFilter() {
    setFilter('active');
    const chips = $('filterChips');
    if (chips && chips.scrollIntoView) chips.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
    const chip = $('chip-active');
    if (!chip) return;
    chip.classList.remove('pulse');
    void chip.offsetWidth; // restart the animation
    chip.classList.add('pulse');
    setTimeout(() => chip.classList.remove('pulse'), 1000);
  }

  function showAutoResumeNotice(attempt) {
    const n = attempt || 1;
    return invoke('take_auto_resume_notice', {}).then(
      (result) => {
        const names = Array.isArray(result) ? result.map(String) : [];
        if (!names.length) {
          if (n === 1) setTimeout(() => showAutoResumeNotice(2), 250);
          return;
        }
        const quoted = names.slice(0, 3).map((x) => '“' + x + '”').join(', ');
        let text;
        if (names.length === 1) text = 'Se reanudó automáticamente: ' + quoted;
        else {
          text = 'Se reanudaron ' + names.length + ' descargas automáticamente: ' + quoted;
          if (names.length > 3) text += ' y ' + (names.length - 3) + ' más';
        }
        toast(text, 'ok', focusActiveFilter);
      },
      (err) => console.error('[auto-resume notice]', err)
    );
  }

  // ---------------------------------------------------------------------------------------------
  // Demo back end: used when the page runs outside the window shell
  // ---------------------------------------------------------------------------------------------

  function fakeSha(name) {
    let h = 0x811c9dc5;
    const s = String(name);
    for (let i = 0; i < s.length; i++) {
      h ^= s.charCodeAt(i);
      h = Math.imul(h, 0x01000193) >>> 0;
    }
    let out = '';
    for (let i = 0; i < 64; i++) {
      h = (Math.imul(h ^ (h >>> 15), 0x2c1b3c6d) + 0x9e3779b9 + i) >>> 0;
      h ^= h >>> 12;
      out += ((h >>> 7) & 15).toString(16);
    }
    return out;
  }

  function createDemoApi() {
    const MiB = 1048576;
    const GiB = 1073741824;
    const nowSecs = () => Math.floor(Date.now() / 1000);
    const t0 = nowSecs();
    const handlers = [];
    const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
    let idSeq = 0;
    let noticeTaken = false;
    const removedHistory = new Set();

    const demo = {
      proxy: null,
      settings: { max_connections: 4, max_speed_kbps: 0, interface: null, resume_on_start: true, max_auto_resume: 3 },
      default_dir: '/home/demo/Descargas',
      interfaces: [
        { name: 'eth0', ips: ['192.168.1.45', '2001:db8::5'], mac: '3C:7C:3F:1A:2B:4C' },
        { name: 'wlan0', ips: ['10.0.0.8'], mac: 'A4:C3:F0:55:12:9E' },
        { name: 'wwan0', ips: ['100.72.14.3'], mac: null },
      ],
      downloads: [],
      baseSpeed: new Map(),
    };

    function newId() {
      idSeq++;
      const hex = fakeSha('id' + idSeq + ':' + Date.now());
      return hex.slice(0, 8) + '-' + hex.slice(8, 12) + '-4' + hex.slice(13, 16) + '-a' + hex.slice(17, 20) + '-' + hex.slice(20, 32);
    }

    function spans(d) {
      const n = Math.max(d.segments, 1);
      const base = Math.floor(d.total / n);
      const out = [];
      for (let i = 0; i < n; i++) out.push(i === n - 1 ? d.total - base * (n - 1) : base);
      return out;
    }

    function make(fields) {
      const d = {
        id: newId(),
        url: '',
        filename: '',
        dest_path: '',
        total: null,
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
        state: 'queued',
        error: null,
        created_at: t0,
        completed_at: null,
        sha256: null,
        expected_sha256: null,
        hash_valid: null,
        hashing: false,
        src_ips: [],
        iface_speeds: [],
        iface_avg_speeds: [],
        range_fallback: false,
      };
      Object.assign(d, fields);
      d.dest_path = demo.default_dir + '/' + d.filename;
      d.bound_iface = d.bound_ifaces[0] || null;
      return d;
    }

    function fillSegments(d, fraction) {
      const sp = spans(d);
      d.seg_progress = sp.map((s, i) => Math.min(s, Math.round(s * Math.min(1, fraction * (1.25 - i * 0.06)))));
      d.received = d.seg_progress.reduce((a, b) => a + b, 0);
    }

    // Sample downloads: running over two interfaces, paused without ranges, completed with a
    // matching expected digest, failed with a server error, completed over FTP.
    const running = make({
      url: 'https://mirror.example.org/debian-cd/12.5.0/amd64/iso-dvd/debian-12.5.0-amd64-DVD-1.iso',
      filename: 'debian-12.5.0-amd64-DVD-1.iso',
      total: Math.round(3.7 * GiB),
      segments: 8,
      connections: 4,
      state: 'running',
      created_at: t0 - 240,
      bound_ifaces: ['eth0', 'wlan0'],
      src_ips: ['192.168.1.45', '10.0.0.8'],
    });
    fillSegments(running, 0.42);
    demo.baseSpeed.set(running.id, 9.6 * MiB);

    const paused = make({
      url: 'https://downloads.example.com/blender/Blender-4.1-linux-x64.tar.xz',
      filename: 'Blender-4.1-linux-x64.tar.xz',
      total: 312 * MiB,
      segments: 1,
      connections: 1,
      state: 'paused',
      created_at: t0 - 1800,
      range_fallback: true,
      iface_avg_speeds: [],
    });
    paused.seg_progress = [Math.round(paused.total * 0.37)];
    paused.received = paused.seg_progress[0];

    const doneSha = fakeSha('fedora-workstation-40-x86_64.iso');
    const completed = make({
      url: 'https://dl.example.net/fedora/40/Workstation/x86_64/iso/fedora-workstation-40-x86_64.iso',
      filename: 'fedora-workstation-40-x86_64.iso',
      total: Math.round(2.2 * GiB),
      segments: 8,
      connections: 8,
      max_connections: 8,
      max_speed_kbps: 5000,
      state: 'completed',
      created_at: t0 - 5400,
      completed_at: t0 - 4200,
      sha256: doneSha,
      expected_sha256: doneSha.toUpperCase(),
      hash_valid: true,
      bound_ifaces: ['eth0'],
      src_ips: ['192.168.1.45'],
      iface_avg_speeds: [{ name: 'eth0', speed_bps: 4.8 * MiB }],
    });
    completed.seg_progress = spans(completed);
    completed.received = completed.total;

    const failed = make({
      url: 'https://data.example.io/exports/dataset-2024-full.parquet',
      filename: 'dataset-2024-full.parquet',
      total: 850 * MiB,
      segments: 4,
      connections: 4,
      state: 'failed',
      error: 'el servidor respondió con el estado 503 Service Unavailable',
      created_at: t0 - 9000,
    });
    fillSegments(failed, 0.22);

    const ftp = make({
      url: 'ftp://ftp.example.net/pub/firmware/router-fw-2.3.1.bin',
      filename: 'router-fw-2.3.1.bin',
      total: 48 * MiB,
      received: 48 * MiB,
      segments: 1,
      connections: 1,
      state: 'completed',
      created_at: t0 - 93600,
      completed_at: t0 - 93000,
      sha256: fakeSha('router-fw-2.3.1.bin'),
    });
    ftp.seg_progress = [ftp.total];

    demo.downloads.push(running, paused, completed, failed, ftp);
    setSpeeds(running, demo.baseSpeed.get(running.id));

    const sampleHistory = [
      {
        id: 'hist-sample-1',
        url: 'https://releases.example.org/gimp/gimp-2.10.38-setup.exe',
        filename: 'gimp-2.10.38-setup.exe',
        dest_path: demo.default_dir + '/gimp-2.10.38-setup.exe',
        segments: 8,
        max_connections: null,
        max_speed_kbps: null,
        interface: null,
        interfaces: [],
        total: 306 * MiB,
        created_at: t0 - 3 * 86400,
        completed_at: t0 - 3 * 86400 + 95,
        sha256: fakeSha('gimp-2.10.38-setup.exe'),
        expected_sha256: null,
        hash_valid: null,
        state: 'completed',
        error: null,
        src_ips: ['192.168.1.45'],
        range_fallback: false,
      },
      {
        id: 'hist-sample-2',
        url: 'https://cdn.example.com/videos/charla-2023.mp4',
        filename: 'charla-2023.mp4',
        dest_path: demo.default_dir + '/charla-2023.mp4',
        segments: 1,
        max_connections: null,
        max_speed_kbps: null,
        interface: null,
        interfaces: [],
        total: null,
        created_at: t0 - 9 * 86400,
        completed_at: null,
        sha256: null,
        expected_sha256: null,
        hash_valid: null,
        state: 'cancelled',
        error: null,
        src_ips: [],
        range_fallback: true,
      },
    ];

    const find = (id) => demo.downloads.find((d) => d.id === id);

    function emit(d) {
      const payload = clone(d);
      for (const h of handlers.slice()) {
        try {
          h({ event: 'download-updated', payload: clone(payload) });
        } catch (e) {
          console.error('[demo]', e);
        }
      }
    }

    function setSpeeds(d, bps) {
      d.speed_bps = Math.round(bps);
      const names = d.bound_ifaces.length ? d.bound_ifaces : [];
      if (!names.length) {
        d.iface_speeds = [];
        return;
      }
      const weights = names.map((_, i) => (i === 0 ? 0.62 : 0.38 / (names.length - 1)));
      const norm = names.length === 1 ? [1] : weights;
      d.iface_speeds = names.map((name, i) => ({ name: name, speed_bps: Math.round(bps * norm[i]) }));
      d.iface_avg_speeds = d.iface_speeds.map((s) => ({ name: s.name, speed_bps: Math.round(s.speed_bps * 0.93) }));
    }

    function stopSpeeds(d) {
      d.speed_bps = 0;
      d.iface_speeds = [];
    }

    function finish(d) {
      d.received = d.total;
      if (d.segments > 1) d.seg_progress = spans(d);
      else d.seg_progress = [d.total];
      d.state = 'completed';
      d.completed_at = nowSecs();
      d.hashing = true;
      stopSpeeds(d);
      emit(d);
      setTimeout(() => {
        if (d.state !== 'completed' || !find(d.id)) return;
        d.hashing = false;
        d.sha256 = fakeSha(d.filename);
        if (d.expected_sha256) {
          const want = String(d.expected_sha256).trim().toLowerCase();
          d.hash_valid = want === d.sha256;
          if (!d.hash_valid) {
            d.state = 'failed';
            d.error = 'el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo ' + d.sha256 + ', se esperaba ' + want;
          }
        }
        emit(d);
      }, 1500);
    }

    function tick() {
      for (const d of demo.downloads) {
        if (d.state !== 'running' || !d.total) continue;
        const base = demo.baseSpeed.get(d.id) || 6 * MiB;
        const limit = d.max_speed_kbps ? d.max_speed_kbps * 1000 : demo.settings.max_speed_kbps ? demo.settings.max_speed_kbps * 1000 : Infinity;
        const speed = Math.min(base * (0.9 + Math.random() * 0.2), limit);
        let step = Math.round((0.8 * speed) / 4);
        const sp = spans(d);
        if (d.seg_progress.length !== sp.length) d.seg_progress = sp.map(() => 0);
        while (step > 0) {
          let best = -1;
          for (let i = 0; i < sp.length; i++) {
            if (d.seg_progress[i] >= sp[i]) continue;
            if (best < 0 || d.seg_progress[i] < d.seg_progress[best]) best = i;
          }
          if (best < 0) break;
          const take = Math.min(step, sp[best] - d.seg_progress[best]);
          d.seg_progress[best] += take;
          step -= take;
        }
        d.received = d.seg_progress.reduce((a, b) => a + b, 0);
        if (d.received >= d.total) {
          finish(d);
          continue;
        }
        setSpeeds(d, speed);
        emit(d);
      }
    }

    function run(d) {
      d.state = 'running';
      d.error = null;
      if (!demo.baseSpeed.has(d.id)) demo.baseSpeed.set(d.id, (6 + (parseInt(fakeSha(d.url).slice(0, 2), 16) % 7)) * MiB);
      if (d.total === null) d.total = (18 + (parseInt(fakeSha(d.url).slice(2, 4), 16) % 40)) * MiB;
      if (!d.seg_progress.length) d.seg_progress = spans(d).map(() => 0);
      if (d.bound_ifaces.length) d.src_ips = d.bound_ifaces.map((n) => firstIpv4(demo.interfaces.find((i) => i.name === n))).filter((x) => x);
      setSpeeds(d, demo.baseSpeed.get(d.id));
      emit(d);
    }

    setInterval(tick, 900);

    function nameFromUrl(url) {
      const path = url.split(/[?#]/)[0].split('/').filter((p) => p !== '');
      let last = path.length > 1 ? path[path.length - 1] : '';
      try {
        last = decodeURIComponent(last);
      } catch (_) {
        last = '';
      }
      return last.replace(/[\u0000-\u001f/:\\\u007f]/g, '_').trim() || 'download';
    }

    function uniqueName(dir, name) {
      const taken = (n) => demo.downloads.some((d) => d.dest_path === dir + '/' + n);
      if (!taken(name)) return name;
      const dot = name.lastIndexOf('.');
      const stem = dot > 0 ? name.slice(0, dot) : name;
      const ext = dot > 0 ? name.slice(dot + 1) : '';
      for (let n = 1; n <= 999; n++) {
        const candidate = ext ? stem + ' (' + n + ').' + ext : stem + ' (' + n + ')';
        if (!taken(candidate)) return candidate;
      }
      return stem + ' (nuevo)';
    }

    function addDownload(meta) {
      const m = meta || {};
      let url = String(m.url || '').trim();
      if (!url) throw 'la URL está vacía';
      if (!/^(https?|ftps?):\/\//i.test(url)) url = 'https://' + url;
      const dir = m.dest_dir && String(m.dest_dir).trim() ? String(m.dest_dir) : demo.default_dir;
      const requested = m.filename && String(m.filename).trim() ? String(m.filename).trim().replace(/[\u0000-\u001f/:\\\u007f]/g, '_') : nameFromUrl(url);
      const filename = uniqueName(dir, requested);
      const ifaces = Array.isArray(m.interfaces) && m.interfaces.length ? m.interfaces.map(String) : m.interface ? [String(m.interface)] : [];
      const bound = ifaces.length ? ifaces : demo.settings.interface ? [demo.settings.interface] : [];
      const ftpUrl = isFtpUrl(url);
      const segments = ftpUrl ? 1 : Math.min(Math.max(parseInt(m.segments, 10) || 8, 1), 16);
      const d = make({
        url: url,
        filename: filename,
        segments: segments,
        connections: m.connections || demo.settings.max_connections,
        max_connections: m.connections || null,
        max_speed_kbps: m.max_speed_kbps || null,
        interface: m.interface || null,
        bound_ifaces: ftpUrl ? [] : bound,
        expected_sha256: m.expected_sha256 || null,
        created_at: nowSecs(),
      });
      d.dest_path = dir.replace(/\/+$/, '') + '/' + filename;
      demo.downloads.push(d);
      setTimeout(() => {
        if (find(d.id) && d.state === 'queued') run(d);
      }, 200);
      return d.id;
    }

    function historyFromDownloads() {
      const fromLive = demo.downloads.map((d) => ({
        id: d.id,
        url: d.url,
        filename: d.filename,
        dest_path: d.dest_path,
        segments: d.segments,
        max_connections: d.max_connections,
        max_speed_kbps: d.max_speed_kbps,
        interface: d.interface,
        interfaces: d.bound_ifaces.slice(),
        total: d.total,
        created_at: d.created_at,
        completed_at: d.completed_at,
        sha256: d.sha256,
        expected_sha256: d.expected_sha256,
        hash_valid: d.hash_valid,
        state: d.state,
        error: d.error,
        src_ips: d.src_ips.slice(),
        range_fallback: d.range_fallback,
      }));
      return fromLive
        .concat(sampleHistory)
        .filter((h) => !removedHistory.has(h.id))
        .sort((a, b) => b.created_at - a.created_at);
    }

    const needId = (args) => {
      const d = find(args && args.id);
      if (!d) throw 'descarga no encontrada';
      return d;
    };

    const commands = {
      get_state: () => ({
        downloads: demo.downloads.slice().sort((a, b) => b.created_at - a.created_at),
        proxy: demo.proxy,
        settings: demo.settings,
        default_dir: demo.default_dir,
      }),
      list_interfaces: () => demo.interfaces,
      start_download: (args) => addDownload(args.meta),
      pause_download: (args) => {
        const d = needId(args);
        if (TERMINAL.has(d.state)) throw 'la descarga no se puede pausar en este estado';
        if (d.state !== 'paused') {
          d.state = 'paused';
          stopSpeeds(d);
          emit(d);
        }
        return null;
      },
      resume_download: (args) => {
        const d = needId(args);
        if (d.state === 'completed') throw 'la descarga ya está completada';
        if (d.state === 'running') return null;
        if (d.state === 'cancelled') {
          d.seg_progress = [];
          d.received = 0;
        }
        run(d);
        return null;
      },
      cancel_download: (args) => {
        const d = needId(args);
        if (d.state === 'completed') throw 'la descarga ya está completada';
        d.state = 'cancelled';
        stopSpeeds(d);
        emit(d);
        return null;
      },
      remove_download: (args) => {
        const d = needId(args);
        if (!TERMINAL.has(d.state)) throw 'no se puede eliminar una descarga activa';
        demo.downloads.splice(demo.downloads.indexOf(d), 1);
        return null;
      },
      clear_finished: () => {
        const before = demo.downloads.length;
        demo.downloads = demo.downloads.filter((d) => !TERMINAL.has(d.state));
        return before - demo.downloads.length;
      },
      set_download_interfaces: (args) => {
        const d = needId(args);
        if (d.state !== 'paused' && d.state !== 'failed') throw 'solo se pueden cambiar las interfaces con la descarga pausada o en error';
        if (isFtpUrl(d.url)) throw 'las interfaces no se aplican a descargas FTP';
        const wanted = [];
        for (const raw of Array.isArray(args.interfaces) ? args.interfaces : []) {
          const n = String(raw).trim();
          if (n && wanted.indexOf(n) < 0) wanted.push(n);
        }
        let next = wanted;
        if (wanted.length) {
          next = wanted.filter((n) => demo.interfaces.some((i) => i.name === n));
          if (!next.length) throw 'ninguna de las interfaces solicitadas existe en el sistema';
        } else if (demo.settings.interface) next = [demo.settings.interface];
        d.bound_ifaces = next;
        d.bound_iface = next[0] || null;
        emit(d);
        return null;
      },
      set_proxy: (args) => {
        const c = args.config || null;
        if (c && c.enabled && ((c.scheme !== 'http' && c.scheme !== 'socks5') || !String(c.host || '').trim() || !c.port)) {
          throw 'configuración de proxy inválida';
        }
        demo.proxy = c;
        return null;
      },
      set_settings: (args) => {
        const s = args.settings || {};
        const iface = s.interface === null || s.interface === undefined ? '' : String(s.interface).trim();
        demo.settings = {
          max_connections: Math.min(Math.max(Number(s.max_connections) || 1, 1), 16),
          max_speed_kbps: Number(s.max_speed_kbps) || 0,
          interface: iface || null,
          resume_on_start: !!s.resume_on_start,
          max_auto_resume: Math.min(s.max_auto_resume === undefined ? 3 : Number(s.max_auto_resume) || 0, 16),
        };
        return null;
      },
      rehash_download: (args) => {
        const d = needId(args);
        if (ACTIVE.has(d.state)) throw 'la descarga está activa; espera a que termine';
        const sha = fakeSha(d.filename);
        const before = d.sha256;
        const verdict = d.expected_sha256 ? String(d.expected_sha256).trim().toLowerCase() === sha : null;
        d.sha256 = sha;
        d.hash_valid = verdict;
        if (d.state === 'failed' && before && verdict === true) {
          d.state = 'completed';
          d.error = null;
        }
        emit(d);
        return { sha256: sha, hash_valid: verdict, changed: !before || before !== sha };
      },
      take_auto_resume_notice: () => {
        if (noticeTaken) return [];
        noticeTaken = true;
        if (!demo.settings.resume_on_start) return [];
        return demo.downloads.filter((d) => d.state === 'paused').map((d) => d.filename);
      },
      reveal_in_finder: (args) => {
        needId(args);
        toast('(demo) Abriendo carpeta en Finder…');
        return null;
      },
      compare_files: (args) => {
        const a = String(args.a || '').trim();
        const b = String(args.b || '').trim();
        const describe = (path) => {
          const d = demo.downloads.find((x) => x.dest_path === path);
          if (d) return { size: d.total || d.received || 0, sha: d.sha256 || fakeSha(d.filename) };
          const h = fakeSha(path);
          return { size: (parseInt(h.slice(0, 6), 16) % 900000000) + 4096, sha: h };
        };
        const da = describe(a);
        const db = describe(b);
        return { a_path: a, b_path: b, a_size: da.size, b_size: db.size, a_sha256: da.sha, b_sha256: db.sha, identical: a === b };
      },
      get_history: () => historyFromDownloads(),
      remove_history: (args) => {
        const id = args && args.id;
        if (!historyFromDownloads().some((h) => h.id === id)) throw 'la entrada no está en el historial';
        removedHistory.add(id);
        return null;
      },
      redownload: (args) => {
        const h = historyFromDownloads().find((x) => x.id === (args && args.id));
        if (!h) throw 'la entrada no está en el historial';
        const slash = h.dest_path.lastIndexOf('/');
        return addDownload({
          url: h.url,
          filename: h.filename,
          dest_dir: slash > 0 ? h.dest_path.slice(0, slash) : null,
          segments: h.segments,
          connections: h.max_connections,
          max_speed_kbps: h.max_speed_kbps,
          interface: h.interface,
          interfaces: h.interfaces,
          expected_sha256: h.expected_sha256,
        });
      },
    };

    return {
      invoke(command, args) {
        return new Promise((resolve, reject) => {
          const delay = command === 'compare_files' ? 450 : 25;
          setTimeout(() => {
            const fn = commands[command];
            if (!fn) {
              resolve(null);
              return;
            }
            try {
              resolve(clone(fn(args || {})));
            } catch (e) {
              reject(typeof e === 'string' ? e : errText(e));
            }
          }, delay);
        });
      },
      listen(eventName, handler) {
        if (eventName === 'download-updated' && typeof handler === 'function') handlers.push(handler);
        return Promise.resolve(() => {});
      },
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Start-up
  // ---------------------------------------------------------------------------------------------

  function fillIcons() {
    for (const el of document.querySelectorAll('[data-icon]')) {
      const icon = ICON[el.getAttribute('data-icon')];
      if (icon) el.innerHTML = icon;
    }
  }

  function wireControls() {
    on('toggleHistoryBtn', 'click', () => togglePanel('historyPanel'));
    on('toggleCompareBtn', 'click', () => togglePanel('comparePanel'));
    on('toggleProxyBtn', 'click', () => togglePanel('proxyPanel'));
    on('closeProxyBtn', 'click', () => closePanel('proxyPanel'));
    on('closeHistoryBtn', 'click', () => closePanel('historyPanel'));
    on('closeCompareBtn', 'click', () => closePanel('comparePanel'));

    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        closeContextMenu();
        closeAllPanels();
      }
    });
    // A press anywhere outside the open panel (and outside its toggle button) closes it.
    document.addEventListener(
      'pointerdown',
      (e) => {
        if (!openPanelId) return;
        const panel = $(openPanelId);
        const toggle = $(PANELS[openPanelId]);
        const menu = $('ctxMenu');
        const toasts = $('toasts');
        const t = e.target;
        if ((panel && panel.contains(t)) || (toggle && toggle.contains(t))) return;
        if ((menu && menu.contains(t)) || (toasts && toasts.contains(t))) return;
        closePanel(openPanelId);
      },
      true
    );

    on('startBtn', 'click', () => startDownload());
    on('urlInput', 'keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        startDownload();
      }
    });
    on('pasteBtn', 'click', () => pasteUrl());
    on('destPickBtn', 'click', () => pickDestFolder());
    on('optsToggle', 'click', () => {
      const row = $('optsRow');
      const btn = $('optsToggle');
      const open = !(row && row.classList.contains('open'));
      if (row) row.classList.toggle('open', open);
      if (btn) {
        btn.classList.toggle('open', open);
        btn.setAttribute('aria-expanded', open ? 'true' : 'false');
      }
    });
    wireStepper('segInput', 'segMinus', 'segPlus', clampSegments);
    wireStepper('dlConnInput', 'dlConnMinus', 'dlConnPlus', clampDlConnections);
    on('dlSpeedInput', 'change', () => setVal('dlSpeedInput', String(clampDlSpeed(val('dlSpeedInput')))));
    on('dlIfChips', 'click', (e) => {
      const chip = e.target.closest('.iface-chip');
      if (!chip) return;
      toggleName(dlIfaces, chip.dataset.name);
      renderDlIfChips();
    });

    on('proxyScheme', 'click', (e) => {
      const b = e.target.closest('.seg-btn');
      if (b) setScheme(b.dataset.scheme);
    });
    on('proxySave', 'click', () => saveProxy());
    wireStepper('connInput', 'connMinus', 'connPlus', clampConnections);
    wireStepper('resumeInput', 'resumeMinus', 'resumePlus', clampResumeBatch);
    on('resumeOnStart', 'change', () => show($('resumeBatch'), !!$('resumeOnStart').checked));
    on('ifRefreshBtn', 'click', () => loadInterfaces());
    on('perfSave', 'click', () => savePerf());

    on('gpToggleBtn', 'click', () => toggleAllDownloads());
    on('clearDoneBtn', 'click', () => clearFinished());

    on('cmpPickA', 'click', () => pickCompareFile('cmpA'));
    on('cmpPickB', 'click', () => pickCompareFile('cmpB'));
    on('cmpRun', 'click', () => runCompare());
    for (const id of ['cmpA', 'cmpB']) {
      on(id, 'keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          runCompare();
        }
      });
    }

    wireList();
    wireHistory();
    wireContextMenu();
  }

  function init() {
    window.addEventListener(
      'error',
      (e) => {
        if (e.target !== window) return;
        console.error('[global error]', e.error || e.message);
        toast('Error de interfaz: ' + (e.message || 'desconocido'), 'err');
      },
      true
    );
    window.addEventListener('unhandledrejection', (e) => {
      console.error('[unhandled rejection]', e.reason);
      toast('Error: ' + errText(e.reason), 'err');
    });

    try {
      const stored = window.localStorage.getItem(FILTER_STORAGE_KEY);
      if (stored && FILTER_KEYS.has(stored)) filter = stored;
    } catch (_) {
      filter = 'all';
    }

    if (inShell) document.body.classList.add('shell');
    fillIcons();
    createFilterChips();
    renderChipCounts();
    renderDlIfChips();
    wireControls();

    refreshState()
      .catch((e) => {
        console.error('[refreshState]', e);
        toast('No se pudo cargar el estado: ' + errText(e), 'err');
      })
      .then(() => {
        showAutoResumeNotice(1);
        return listen('download-updated', onDownloadUpdated);
      })
      .catch((e) => {
        console.error('[listen]', e);
        toast('No se pudieron registrar eventos: ' + errText(e), 'err');
      });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
