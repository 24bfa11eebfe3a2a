// The machine's network interfaces as the page knows them: loading the list, labels, the toggle
// chips (add form and card editor) and the interface select of the settings panel.

import { $ } from './dom.js';
import { SEP, esc, errText } from './format.js';
import { state } from './state.js';
import { invoke } from './bridge.js';
import { toast } from './toast.js';

export function firstIpv4(info) {
  const ips = (info && info.ips) || [];
  for (const ip of ips) if (String(ip).indexOf(':') < 0) return String(ip);
  return '';
}

export function ifaceLabel(name) {
  if (!name) return '';
  const info = state.interfaces.find((i) => i && i.name === name);
  const ip = firstIpv4(info);
  return ip ? name + SEP + ip : String(name);
}

function ifaceDescription(info) {
  return [info.name, firstIpv4(info), info.mac].filter((x) => x).join(SEP);
}

export function ifaceNames(d) {
  if (Array.isArray(d.bound_ifaces) && d.bound_ifaces.length) return d.bound_ifaces.map(String);
  if (d.bound_iface) return [String(d.bound_iface)];
  if (d.interface) return [String(d.interface)];
  return [];
}

export function ifaceChipsHtml(selected) {
  if (!state.interfaces.length) return '<span class="muted-note">Sin interfaces detectadas</span>';
  return state.interfaces
    .map((info) => {
      const onState = selected.indexOf(info.name) >= 0;
      return (
        '<button type="button" class="iface-chip' + (onState ? ' on' : '') + '" data-name="' + esc(info.name) + '" aria-pressed="' +
        (onState ? 'true' : 'false') + '" title="' + esc(ifaceDescription(info)) + '">' + esc(info.name) + '</button>'
      );
    })
    .join('');
}

export function toggleName(list, name) {
  const i = list.indexOf(name);
  if (i >= 0) list.splice(i, 1);
  else list.push(name);
}

export function renderDlIfChips() {
  const box = $('dlIfChips');
  if (box) box.innerHTML = ifaceChipsHtml(state.dlIfaces);
}

export function loadInterfaces() {
  return invoke('list_interfaces', {}).then(
    (list) => {
      state.interfaces = Array.isArray(list) ? list.filter((i) => i && typeof i.name === 'string') : [];
      const sel = $('netIfSelect');
      if (sel) {
        const remembered = sel.value;
        let html = '<option value="">Automática (predeterminada)</option>';
        for (const info of state.interfaces) html += '<option value="' + esc(info.name) + '">' + esc(ifaceDescription(info)) + '</option>';
        if (remembered && !state.interfaces.some((i) => i.name === remembered)) {
          html += '<option value="' + esc(remembered) + '">' + esc(remembered + ' (no disponible)') + '</option>';
        }
        sel.innerHTML = html;
        sel.value = remembered;
      }
      state.dlIfaces = state.dlIfaces.filter((n) => state.interfaces.some((i) => i.name === n));
      renderDlIfChips();
    },
    (err) => toast('No se pudieron listar las interfaces: ' + errText(err), 'err')
  );
}
