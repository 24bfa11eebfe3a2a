// The page's one context menu (cards and history rows): building, placing, keyboard and closing.

import { $ } from './dom.js';
import { esc, errText } from './format.js';
import { ICON } from './icons.js';
import { toast } from './toast.js';

// Items of the open menu, by the index each button carries.
let ctxItems = [];
// Scroll positions when the menu opened (see onScrollWhileMenuOpen).
let ctxScroll = null;

export function ctxItem(label, icon, action, opts) {
  return Object.assign({ label: label, icon: icon, action: action }, opts || {});
}

export const CTX_SEP = { separator: true };

function enabledMenuItems() {
  const menu = $('ctxMenu');
  return menu ? Array.from(menu.querySelectorAll('.ctx-item:not([disabled])')) : [];
}

export function showContextMenu(x, y, items, title) {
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

export function closeContextMenu() {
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

export function wireContextMenu() {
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
