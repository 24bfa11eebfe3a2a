// A card's SHA-256 row: its forms, the comparison with a pasted digest (in the page only), the
// reset and the recalculation on disk.

import { esc, errText, shortHash } from './format.js';
import { ICON } from './icons.js';
import { invoke } from './bridge.js';
import { toast } from './toast.js';
import { parseDigest } from './digest.js';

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

export function hashRowHtml(d) {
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

function parseValid(text) {
  if (text === 'true') return true;
  if (text === 'false') return false;
  return null;
}

export function openHashVerify(row) {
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

export function runHashCompare(row) {
  const input = row.querySelector('.hash-input');
  const expected = String(row.dataset.hash || '').trim().toLowerCase();
  const given = parseDigest(input ? input.value : '');
  const match = expected !== '' && expected === given;
  row.classList.remove('verifying');
  row.innerHTML = hashRowInner(row.dataset.hash || '', null, { match: match });
  if (match) toast('✓ El hash coincide con el del original', 'ok');
  else toast('✗ El hash NO coincide con el del original', 'err');
}

export function resetHashRow(row) {
  row.classList.remove('verifying');
  row.classList.remove('hashing');
  row.innerHTML = hashRowInner(row.dataset.hash || '', parseValid(row.dataset.valid));
}

export function recalcHash(row) {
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
