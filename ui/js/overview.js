// The overview above the list: the five figures of the stats bar and the global progress with
// its pause-all / resume-all button, mirrored on the app icon.

import { $, show, setText } from './dom.js';
import { SEP, fmtBytes, fmtSpeed, fmtSecs } from './format.js';
import { ICON } from './icons.js';
import { ACTIVE, hasTotal } from './download-info.js';
import { state } from './state.js';
import { updateDockProgress } from './shell-services.js';

export function renderStats() {
  let running = 0;
  let done = 0;
  let speed = 0;
  let bytes = 0;
  let eta = 0;
  for (const d of state.downloads.values()) {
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
}

function renderGlobalProgress() {
  const section = $('globalProgress');
  let n = 0;
  let m = 0;
  let f = 0;
  let anyRunning = false;
  let activeKnown = false;
  let resumableKnown = false;
  for (const d of state.downloads.values()) {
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
  for (const d of state.downloads.values()) {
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
    const shift = 'translateX(' + (p - 100) + '%)';
    if (fill.style.transform !== shift) fill.style.transform = shift;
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
