// What the page reads from a download's view (DownloadInfo): state labels and classes, the state
// sets, and whether the total is known.

const STATE_META = {
  queued: { label: 'En cola', cls: 'queued' },
  running: { label: 'Descargando', cls: 'running' },
  paused: { label: 'Pausada', cls: 'paused' },
  completed: { label: 'Completada', cls: 'completed' },
  failed: { label: 'Error', cls: 'failed' },
  cancelled: { label: 'Cancelada', cls: 'cancelled' },
};

export const TERMINAL = new Set(['completed', 'failed', 'cancelled']);
export const ACTIVE = new Set(['running', 'queued']);

export function stateLabel(state) {
  return STATE_META[state] || { label: String(state), cls: 'queued' };
}

export function hasTotal(d) {
  return d.total !== null && d.total !== undefined;
}
