// The history panel: its rows, starting a download again, forgetting an entry, and the rows'
// context menu.

import { $, show } from './dom.js';
import { SEP, esc, errText, fmtBytes, fmtDate } from './format.js';
import { ICON } from './icons.js';
import { stateLabel } from './download-info.js';
import { invoke } from './bridge.js';
import { copyUrl } from './shell-services.js';
import { toast } from './toast.js';
import { closePanel } from './panels.js';
import { ctxItem, CTX_SEP, showContextMenu } from './context-menu.js';
import { refreshState } from './sync.js';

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

export function loadHistory() {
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

export function wireHistory() {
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
