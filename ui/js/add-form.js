// The add-download form: starting a download with its options, pasting a URL, choosing the
// destination folder, and the options row.

import { $, val, setVal, setButtonBusy } from './dom.js';
import { errText } from './format.js';
import { ICON } from './icons.js';
import { state } from './state.js';
import { invoke } from './bridge.js';
import { readClipboardText, openDialog } from './shell-services.js';
import { toast } from './toast.js';
import { clampInt } from './stepper.js';
import { toggleName, renderDlIfChips } from './interfaces.js';
import { parseDigest } from './digest.js';

export const clampSegments = (v) => clampInt(v, 8, 1, 16);
export const clampDlConnections = (v) => clampInt(v, 0, 0, 16);
export const clampDlSpeed = (v) => clampInt(v, 0, 0, Number.MAX_SAFE_INTEGER);

function setStartBusy(busy) {
  setButtonBusy('startBtn', busy, ICON.spinner + '<span>Iniciando…</span>', ICON.download + '<span>Descargar</span>');
}

export function startDownload() {
  const url = val('urlInput').trim();
  if (!url) {
    toast('Escribe una URL primero', 'err');
    return Promise.resolve();
  }
  const connections = clampDlConnections(val('dlConnInput'));
  const speed = clampDlSpeed(val('dlSpeedInput'));
  const name = val('nameInput').trim();
  const dest = val('destInput').trim();
  const hashText = val('hashInput');
  const hash = parseDigest(hashText);
  const meta = {
    url: url,
    segments: clampSegments(val('segInput')),
    connections: connections === 0 ? null : connections,
    max_speed_kbps: speed === 0 ? null : speed,
    interfaces: state.dlIfaces.slice(),
    interface: state.dlIfaces.length === 1 ? state.dlIfaces[0] : null,
    filename: name || null,
    dest_dir: dest || null,
    expected_sha256: hash || null,
  };
  setStartBusy(true);
  return invoke('start_download', { meta: meta })
    .then(
      () => {
        setVal('urlInput', '');
        // A digest belongs to one file: the next download must not be checked against it.
        if (val('hashInput') === hashText) setVal('hashInput', '');
        toast('Descarga iniciada', 'ok');
      },
      (err) => {
        console.error('[startDownload]', err);
        toast('No se pudo iniciar: ' + errText(err), 'err');
      }
    )
    .then(() => setStartBusy(false));
}

export function pasteUrl() {
  return readClipboardText().then(
    (text) => {
      const t = String(text === null || text === undefined ? '' : text).trim();
      if (t) {
        const input = $('urlInput');
        if (input) {
          input.value = t;
          input.focus();
        }
        toast('URL pegada desde el portapapeles', 'ok');
      } else {
        toast('El portapapeles está vacío', 'err');
      }
    },
    () => toast('No se pudo acceder al portapapeles', 'err')
  );
}

export function pickDestFolder() {
  const current = val('destInput').trim();
  return openDialog({ directory: true, title: 'Elegir carpeta de destino', defaultPath: current || undefined }).then(
    (path) => {
      const p = typeof path === 'string' ? path.trim() : '';
      if (!p) return;
      setVal('destInput', p);
      toast('Carpeta de destino: ' + p, 'ok');
    },
    (err) => toast('No se pudo abrir el navegador de carpetas: ' + errText(err), 'err')
  );
}

// Opens or closes the row of options under the URL field.
export function toggleOptions() {
  const row = $('optsRow');
  const btn = $('optsToggle');
  const open = !(row && row.classList.contains('open'));
  if (row) row.classList.toggle('open', open);
  if (btn) {
    btn.classList.toggle('open', open);
    btn.setAttribute('aria-expanded', open ? 'true' : 'false');
  }
}

// A click in the interface chips chooses or drops one; the order of the clicks is kept.
export function onDlIfChipClick(e) {
  const chip = e.target.closest('.iface-chip');
  if (!chip) return;
  toggleName(state.dlIfaces, chip.dataset.name);
  renderDlIfChips();
}
