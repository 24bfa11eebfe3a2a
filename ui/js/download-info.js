// What the page reads from a download's view (DownloadInfo): state labels and classes, the state
// sets, whether the total is known, and which of two views of a download is the newer.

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

// Whether view `d` was read before `prev`, the one the page holds: every view carries the
// revision it was built with, and answers and updates can reach the page out of order. A view
// without one (an older back end) is never taken for stale.
export function isStale(d, prev) {
  return !!prev && typeof d.revision === 'number' && typeof prev.revision === 'number' && d.revision < prev.revision;
}
