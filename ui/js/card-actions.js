// What a card's buttons, clicks, keys and right-click do. The list element handles them for all
// cards at once, so that rebuilt card bodies need no new handlers; a command's result comes back
// as an update (or, for a removal, through a re-synchronisation).

import { $ } from './dom.js';
import { errText } from './format.js';
import { TERMINAL } from './download-info.js';
import { state } from './state.js';
import { invoke } from './bridge.js';
import { copyHash, copyUrl } from './shell-services.js';
import { toast } from './toast.js';
import { ctxItem, CTX_SEP, showContextMenu } from './context-menu.js';
import { openHashVerify, runHashCompare, resetHashRow, recalcHash } from './hash-row.js';
import { toggleIfaceEditor } from './iface-editor.js';
import { openCompareWith } from './compare.js';
import { refreshState } from './sync.js';
import { cards } from './card.js';

function runCardCommand(command, id) {
  return invoke(command, { id: id }).then(() => (command === 'remove_download' ? refreshState() : undefined));
}

function runAction(btn, d) {
  if (btn.dataset.kind === 'compare') return new Promise((resolve) => resolve(openCompareWith(d.dest_path)));
  return runCardCommand(btn.dataset.command, d.id);
}

// The button is held while its command is in flight, so one click sends it once. An answer may
// leave the card in its state (a retry that fails again, a folder shown): the button is usable
// again then. A rebuilt card has new buttons of its own, and the old one is no longer there.
function onActionClick(btn) {
  const c = cards.get(btn.closest('.dl').dataset.id);
  if (!c) return;
  const d = c.built;
  if (btn.dataset.kind === 'iface') {
    toggleIfaceEditor(c);
    return;
  }
  btn.disabled = true;
  runAction(btn, d)
    .catch((err) => toast(errText(err), 'err'))
    .then(() => {
      if (btn.isConnected) btn.disabled = false;
    });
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

export function wireCards() {
  const list = $('list');
  if (!list) return;
  list.addEventListener('click', (e) => {
    const t = e.target;
    const act = t.closest('.dl-actions .act-btn');
    if (act) {
      if (!act.disabled) onActionClick(act);
      return;
    }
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
    const d = state.downloads.get(card.dataset.id);
    if (!d) return;
    e.preventDefault();
    showContextMenu(e.clientX, e.clientY, cardContextItems(d), d.filename);
  });
}
