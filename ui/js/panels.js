// The three modal panels (settings, history, compare): at most one open, behind one backdrop;
// each toggle button mirrors its panel in aria-expanded.

import { $, show } from './dom.js';
import { closeContextMenu } from './context-menu.js';

// Panel id -> its toggle button's id.
const PANELS = {
  proxyPanel: 'toggleProxyBtn',
  historyPanel: 'toggleHistoryBtn',
  comparePanel: 'toggleCompareBtn',
};

let openPanelId = null;

function setPanelVisible(id, visible) {
  show($(id), visible);
  const btn = $(PANELS[id]);
  if (btn) btn.setAttribute('aria-expanded', visible ? 'true' : 'false');
}

export function openPanel(id) {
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
  }
}

export function closePanel(id) {
  setPanelVisible(id, false);
  if (openPanelId === id) openPanelId = null;
  if (!openPanelId) show($('backdrop'), false);
}

export function closeAllPanels() {
  for (const id of Object.keys(PANELS)) setPanelVisible(id, false);
  openPanelId = null;
  show($('backdrop'), false);
}

// Returns true when the panel was opened, false when it was closed.
export function togglePanel(id) {
  if (openPanelId === id) {
    closePanel(id);
    return false;
  }
  openPanel(id);
  return true;
}

// A press anywhere outside the open panel (and outside its toggle button) closes it.
export function closePanelOnPressOutside(e) {
  if (!openPanelId) return;
  const panel = $(openPanelId);
  const toggle = $(PANELS[openPanelId]);
  const menu = $('ctxMenu');
  const toasts = $('toasts');
  const t = e.target;
  if ((panel && panel.contains(t)) || (toggle && toggle.contains(t))) return;
  if ((menu && menu.contains(t)) || (toasts && toasts.contains(t))) return;
  closePanel(openPanelId);
}
