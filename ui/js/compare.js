// The compare panel: two files on disk compared by their SHA-256 digests.

import { $, val, setVal, show, setButtonBusy } from './dom.js';
import { SEP, esc, errText, fmtBytes, shortHash, basename } from './format.js';
import { ICON } from './icons.js';
import { invoke } from './bridge.js';
import { openDialog } from './shell-services.js';
import { toast } from './toast.js';
import { openPanel } from './panels.js';

export function openCompareWith(path) {
  if (path) {
    setVal('cmpA', String(path));
    setVal('cmpB', '');
  }
  openPanel('comparePanel');
}

export function pickCompareFile(fieldId) {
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
  setButtonBusy('cmpRun', busy, ICON.spinner + '<span>Comparando…</span>', ICON.compare + '<span>Comparar ahora</span>');
}

export function runCompare() {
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
