// The interface editor of a paused or failed card: choose the interfaces the download resumes on.

import { errText } from './format.js';
import { state } from './state.js';
import { invoke } from './bridge.js';
import { toast } from './toast.js';
import { ifaceNames, ifaceChipsHtml, toggleName, loadInterfaces } from './interfaces.js';
import { refreshState } from './sync.js';

export function toggleIfaceEditor(c) {
  const existing = c.el.querySelector('.dl-iface-edit');
  if (existing) {
    existing.remove();
    return;
  }
  const d = c.built;
  const selected = [];
  for (const n of ifaceNames(d)) if (selected.indexOf(n) < 0) selected.push(n);
  const ready = state.interfaces.length ? Promise.resolve() : loadInterfaces();
  ready.then(() => {
    if (c.el.querySelector('.dl-iface-edit') || !c.el.isConnected || c.built !== d) return;
    const ed = document.createElement('div');
    ed.className = 'dl-iface-edit';
    ed.innerHTML =
      '<div class="iface-edit-head">Interfaces para reanudar <span class="hint">(vacío = la de Ajustes)</span></div>' +
      '<div class="iface-chips">' + ifaceChipsHtml(selected) + '</div>' +
      '<div class="iface-edit-actions">' +
      '<button type="button" class="btn btn-primary btn-sm iface-save">Guardar</button>' +
      '<button type="button" class="btn btn-ghost btn-sm iface-cancel">Cancelar</button></div>';
    const meta = c.el.querySelector('.dl-meta');
    if (meta) meta.insertAdjacentElement('afterend', ed);
    else c.el.appendChild(ed);
    ed.addEventListener('click', (e) => {
      e.stopPropagation();
      const chip = e.target.closest('.iface-chip');
      if (chip) {
        toggleName(selected, chip.dataset.name);
        ed.querySelector('.iface-chips').innerHTML = ifaceChipsHtml(selected);
        return;
      }
      if (e.target.closest('.iface-cancel')) {
        ed.remove();
        return;
      }
      if (e.target.closest('.iface-save')) {
        const names = selected.slice();
        invoke('set_download_interfaces', { id: d.id, interfaces: names }).then(
          () => {
            ed.remove();
            toast(names.length ? 'Interfaces actualizadas: ' + names.join(', ') : 'Usará la interfaz de Ajustes', 'ok');
            return refreshState().catch((err) => toast(errText(err), 'err'));
          },
          (err) => toast(errText(err), 'err')
        );
      }
    });
  });
}
