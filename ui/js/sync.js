// Keeping the page's downloads in step with the back end: the full re-synchronisation with
// `get_state`, the "download-updated" handler, and the two batch actions of the overview, which
// re-synchronise when they are done (removals send no event).
//
// Everything the back end says about downloads comes in here and flows down to the views: the
// list and its cards, the overview and the filter counts. Updates are applied together, at most
// once per frame (figures alone four times a second), and only the cards whose download changed
// are touched. Each view carries the revision it was built with; a view older than the one held
// (a `get_state` answer read before an update that came first) is dropped, so the page ends on
// what the back end says whatever the order of arrival.

import { $ } from './dom.js';
import { errText } from './format.js';
import { isStale } from './download-info.js';
import { state } from './state.js';
import { invoke } from './bridge.js';
import { toast } from './toast.js';
import { loadInterfaces } from './interfaces.js';
import { hydrateProxyForm, hydratePerfForm, renderProxyPill, renderIfPill } from './settings.js';
import { renderList, renderCards, renderChipCounts } from './list.js';
import { renderStats } from './overview.js';

// Ids whose view changed since the last flush, and whether a change can move, add or hide a card.
const changed = new Set();
let reorder = false;
// Cancels the flush that is booked, or null; whether it waits for a frame; when the last ran.
let due = null;
let dueFrame = false;
let lastFlush = -Infinity;
let waiters = [];
// Figures alone change several hundred times a second with many downloads running: they are
// drawn at most this often, as every frame redrawn costs the web process a paint and a composite.
const FIGURES_MS = 250;
// A hidden page gets no frames, but the app-icon progress must still follow the downloads.
const HIDDEN_FLUSH_MS = 500;

// A new download or state is drawn in the next frame; figures wait for their turn.
function scheduleFlush() {
  if (due && (dueFrame || !reorder || document.hidden)) return;
  if (due) due();
  if (reorder && !document.hidden) {
    const frame = requestAnimationFrame(flush);
    due = () => cancelAnimationFrame(frame);
    dueFrame = true;
    return;
  }
  const wait = document.hidden ? HIDDEN_FLUSH_MS : Math.max(0, lastFlush + FIGURES_MS - performance.now());
  const timer = setTimeout(flush, wait);
  due = () => clearTimeout(timer);
  dueFrame = false;
}

// A flush booked for a way that no longer runs (frames while hidden, a long timer once shown)
// is booked again.
document.addEventListener('visibilitychange', () => {
  if (!due) return;
  due();
  due = null;
  scheduleFlush();
});

function flush() {
  due = null;
  lastFlush = performance.now();
  if (reorder) renderList();
  else renderCards(changed);
  if (reorder || changed.size) {
    renderStats();
    if (reorder) renderChipCounts();
  }
  changed.clear();
  reorder = false;
  const done = waiters;
  waiters = [];
  for (const resolve of done) resolve();
}

// Resolves once every update received so far is on the page.
export function drawn() {
  if (!due) return Promise.resolve();
  return new Promise((resolve) => waiters.push(resolve));
}

// Renders at once whatever is pending, for a full re-synchronisation.
function renderAll() {
  if (due) due();
  reorder = true;
  flush();
}

export function refreshState() {
  return invoke('get_state', {}).then((snap) => {
    const s = snap || {};
    const next = new Map();
    for (const d of Array.isArray(s.downloads) ? s.downloads : []) {
      if (!d || d.id === undefined) continue;
      const id = String(d.id);
      const held = state.downloads.get(id);
      next.set(id, isStale(d, held) ? held : d);
    }
    state.downloads = next;
    state.proxyState = s.proxy || null;
    if (s.settings) state.settingsState = s.settings;
    renderProxyPill();
    renderIfPill();
    hydrateProxyForm();
    return loadInterfaces().then(() => {
      hydratePerfForm();
      renderAll();
      const dest = $('destInput');
      if (next.size === 0 && dest && !dest.value.trim() && s.default_dir) dest.value = s.default_dir;
    });
  });
}

export function onDownloadUpdated(event) {
  const d = event && event.payload;
  if (!d || d.id === undefined || d.id === null) return;
  const id = String(d.id);
  const prev = state.downloads.get(id);
  if (isStale(d, prev)) return;
  state.downloads.set(id, d);
  if (d.hash_valid !== null && d.hash_valid !== undefined && (!prev || prev.hash_valid === null || prev.hash_valid === undefined)) {
    if (d.hash_valid === true) toast('✓ Hash SHA-256 correcto en “' + d.filename + '”', 'ok');
    else toast('✗ Hash SHA-256 incorrecto en “' + d.filename + '” — se marcó como error', 'err');
  }
  // A new download or a new state can change which cards show and the filter counts.
  if (!prev || prev.state !== d.state) reorder = true;
  changed.add(id);
  scheduleFlush();
}

export function toggleAllDownloads() {
  const all = Array.from(state.downloads.values());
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

export function clearFinished() {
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
