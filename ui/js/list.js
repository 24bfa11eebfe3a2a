// The filter chips and the list of cards: which downloads show, in which order, and the empty
// states. Cards are reconciled in place, never re-created for an update; cards scrolled out of
// sight are marked, so that their endless animations stop.

import { $, show, setText } from './dom.js';
import { TERMINAL, ACTIVE } from './download-info.js';
import { state } from './state.js';
import { cards, renderCard, updateCard } from './card.js';

const FILTERS = [
  { key: 'all', label: 'Todas' },
  { key: 'active', label: 'Activas' },
  { key: 'paused', label: 'Pausadas' },
  { key: 'completed', label: 'Completadas' },
  { key: 'failed', label: 'Errores' },
];
const FILTER_KEYS = new Set(FILTERS.map((f) => f.key));
const FILTER_STORAGE_KEY = 'tdm_filter';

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

export function createFilterChips() {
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

// The filter saved by an earlier page, when it is one of the filter keys; else "all".
export function restoreFilter() {
  try {
    const stored = window.localStorage.getItem(FILTER_STORAGE_KEY);
    if (stored && FILTER_KEYS.has(stored)) state.filter = stored;
  } catch (_) {
    state.filter = 'all';
  }
}

export function setFilter(key) {
  state.filter = FILTER_KEYS.has(key) ? key : 'all';
  try {
    window.localStorage.setItem(FILTER_STORAGE_KEY, state.filter);
  } catch (_) {
    // Storage can be unavailable (private mode, disabled); the filter still works for this page.
  }
  renderChipCounts();
  renderList();
}

export function renderChipCounts() {
  const counts = { all: 0, active: 0, paused: 0, completed: 0, failed: 0 };
  for (const d of state.downloads.values()) {
    counts.all++;
    if (ACTIVE.has(d.state)) counts.active++;
    else if (d.state === 'paused') counts.paused++;
    else if (d.state === 'completed') counts.completed++;
    else if (d.state === 'failed' || d.state === 'cancelled') counts.failed++;
  }
  for (const f of FILTERS) {
    const chip = $('chip-' + f.key);
    if (!chip) continue;
    const active = f.key === state.filter;
    if (chip.classList.contains('active') !== active) {
      chip.classList.toggle('active', active);
      chip.setAttribute('aria-selected', active ? 'true' : 'false');
    }
    const count = chip.querySelector('.count');
    setText(count, String(counts[f.key]));
  }
}

// Marks the cards outside the list's visible part. Without the observer (an old engine) every
// card counts as visible.
const sight =
  typeof IntersectionObserver === 'function'
    ? new IntersectionObserver((entries) => {
        for (const e of entries) e.target.classList.toggle('offscreen', !e.isIntersecting);
      })
    : null;

function byNewest(a, b) {
  return (b.created_at || 0) - (a.created_at || 0);
}

export function renderList() {
  const list = $('list');
  const wanted = [];
  let finished = false;
  for (const d of state.downloads.values()) {
    if (matchesFilter(d, state.filter)) wanted.push(d);
    if (TERMINAL.has(d.state)) finished = true;
  }
  wanted.sort(byNewest);
  if (list) {
    if (cards.size) {
      const keep = new Set();
      for (const d of wanted) keep.add(d.id);
      for (const [id, c] of cards) {
        if (!keep.has(id)) {
          if (sight) sight.unobserve(c.el);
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
        if (sight) sight.observe(el);
      } else {
        if (c.el !== at) list.insertBefore(c.el, at);
        updateCard(c, d);
      }
    }
  }
  const any = state.downloads.size > 0;
  show($('toolbar'), any);
  const clearBtn = $('clearDoneBtn');
  if (clearBtn && clearBtn.disabled === finished) clearBtn.disabled = !finished;
  show($('empty'), !any);
  show($('emptyFilter'), any && wanted.length === 0);
}

// Updates the shown cards of these downloads in place, when none of them changed state (which can
// add, hide or move a card: renderList handles that).
export function renderCards(ids) {
  for (const id of ids) {
    const c = cards.get(id);
    const d = state.downloads.get(id);
    if (c && d) updateCard(c, d);
  }
}
