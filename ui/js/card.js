// One download's card: its markup, its buttons and the in-place update of a running download.
// A view only: what the buttons and the context menu do lives in card-actions.js.

import { SEP, esc, fmtBytes, fmtSpeed, fmtEta, fmtDate, pct, isFtpUrl } from './format.js';
import { ICON } from './icons.js';
import { TERMINAL, stateLabel, hasTotal } from './download-info.js';
import { ifaceLabel, ifaceNames } from './interfaces.js';
import { hashRowHtml } from './hash-row.js';

// Live cards by download id: the element, the view it shows and the nodes an update touches.
export const cards = new Map();

// The parts of a download: one counter per part once the engine has cut the file (never more
// parts than requested; fewer when the file is small, one for a single stream); the requested
// segments before that.
function partCount(d) {
  const n = Array.isArray(d.seg_progress) ? d.seg_progress.length : 0;
  return n > 0 && (n <= d.segments || !d.segments) ? n : d.segments;
}

function hasSegStrip(d) {
  return !!d.total && partCount(d) > 1 && Array.isArray(d.seg_progress) && d.seg_progress.length > 0;
}

// Bars of the strip: one per part.
function stripBars(d) {
  return partCount(d);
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

// No more connections run than there are parts. A download restored from its sidecar does not
// know how many it ran with (0): the card then says only its parts rather than guess.
function segConnText(d) {
  const parts = partCount(d);
  if (!d.connections) return parts + ' seg.';
  return parts + ' seg. · ' + Math.min(d.connections, Math.max(parts, 1)) + ' conex.';
}

function pctText(d) {
  return d.total ? pct(d.total, d.received) + '%' : '';
}

// Bars and fills move with transforms, never with their size: a running download changes them
// several times a second, and a size would lay the page out again at every step.
function fillShift(d) {
  return 'translateX(' + (pct(d.total, d.received) - 100) + '%)';
}

function segBar(d, i, span) {
  const done = (d.seg_progress && d.seg_progress[i]) || 0;
  const p = Math.min(Math.round((done / span) * 100), 100);
  let cls = '';
  if (p >= 100) cls = 'done';
  else if (d.state === 'running' && p > 0) cls = 'active';
  else if (p > 0) cls = 'partial';
  return {
    shift: 'translateY(' + (100 - Math.max(p, 4)) + '%)',
    cls: cls,
    title: 'Parte ' + (i + 1) + ': ' + fmtBytes(done) + ' / ' + fmtBytes(Math.round(span)) + ' (' + p + '%)',
  };
}

function renderSegStrip(d) {
  const bars = stripBars(d);
  const span = d.total / bars;
  let html = '<div class="dl-segs" title="Progreso por parte">';
  for (let i = 0; i < bars; i++) {
    const b = segBar(d, i, span);
    html += '<span class="seg' + (b.cls ? ' ' + b.cls : '') + '" style="transform:' + b.shift + '" title="' + esc(b.title) + '"></span>';
  }
  return html + '</div>';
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

function cardMarkup(d) {
  const meta = stateLabel(d.state);
  const running = d.state === 'running';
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
    '<div class="dl-progress"><div class="fill' + (running ? ' running' : '') + '" style="transform:' + fillShift(d) + '"></div></div>';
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

// The buttons of the card's state. They hold no handlers: card-actions.js answers clicks on them
// for the whole list, which keeps the views free of commands.
function mountActions(c, d) {
  const box = c.el.querySelector('.dl-actions');
  if (!box) return;
  for (const action of actionButtons(d)) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'icon-btn act-btn' + (action.danger ? ' danger' : '') + (action.kind === 'iface' ? ' act-iface' : '');
    btn.title = action.label;
    btn.setAttribute('aria-label', action.label);
    if (action.command) btn.dataset.command = action.command;
    if (action.kind) btn.dataset.kind = action.kind;
    btn.innerHTML = ICON[action.icon];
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
    shift: fillShift(d),
    items: [sizeHtml(d), esc(speedText(d)), esc(etaText(d)), esc(segConnText(d))],
    iface: c.refs.iface ? ifaceChipHtml(d) : '',
    src: c.refs.src ? srcChipHtml(d) : '',
    bars: c.refs.bars ? c.refs.bars.map(() => null) : null,
  };
}

// Everything the card draws only when it is built (state, badge, buttons, name, address, error
// line, date, limits, digest row). An update that changes any of it builds the card again,
// whatever the state before: a failed download that fails again stays failed, yet shows its new
// error.
function builtKey(d) {
  return JSON.stringify([d.state, d.filename, d.url, d.error || '', d.completed_at || null, limitHtml(d), hashRowHtml(d)]);
}

function rebuildCard(c, d) {
  c.el.dataset.state = String(d.state);
  c.el.className = 'dl ' + stateLabel(d.state).cls;
  c.el.innerHTML = cardMarkup(d);
  mountActions(c, d);
  c.view = d;
  c.built = d;
  c.key = builtKey(d);
  collectRefs(c, d);
}

export function renderCard(d) {
  const el = document.createElement('div');
  el.dataset.id = String(d.id);
  const c = { el: el };
  cards.set(String(d.id), c);
  rebuildCard(c, d);
  return el;
}

export function updateCard(c, d) {
  if (c.view === d) return;
  c.view = d;
  if (builtKey(d) !== c.key) {
    rebuildCard(c, d);
    return;
  }
  const refs = c.refs;
  const row = refs.hash;
  const computing = !!row && row.classList.contains('hashing');
  if ((hasSegStrip(d) && (!refs.bars || refs.bars.length !== stripBars(d))) || (d.sha256 && (!row || computing)) || (d.hashing && !d.sha256 && !computing)) {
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
  const shift = fillShift(d);
  if (shift !== last.shift) {
    last.shift = shift;
    refs.fill.style.transform = shift;
  }

  if (refs.bars && d.total) {
    const span = d.total / refs.bars.length;
    for (let i = 0; i < refs.bars.length; i++) {
      const b = segBar(d, i, span);
      const key = b.shift + '|' + b.cls + '|' + b.title;
      if (last.bars[i] === key) continue;
      last.bars[i] = key;
      const bar = refs.bars[i];
      bar.style.transform = b.shift;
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
