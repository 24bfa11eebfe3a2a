// Text helpers shared by the views: escaping for markup, error texts, sizes, speeds, times,
// dates, digests and paths. Pure functions: no page state, no document.

export const SEP = ' · ';

const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESC_MAP[c]);
}

export function errText(err) {
  if (err instanceof Error) return err.message;
  if (err === null || err === undefined) return '';
  if (typeof err === 'object') {
    try {
      return JSON.stringify(err);
    } catch (_) {
      return String(err);
    }
  }
  return String(err);
}

function isNum(n) {
  return typeof n === 'number' && !Number.isNaN(n);
}

export function fmtBytes(bytes) {
  if (bytes === null || bytes === undefined || !isNum(bytes)) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const num = v >= 100 || u === 0 ? String(Math.round(v)) : v.toFixed(1);
  return num + ' ' + units[u];
}

export function fmtSpeed(bps) {
  return bps > 0 ? fmtBytes(bps) + '/s' : '—';
}

function secsText(s) {
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  if (h > 0) return h + 'h ' + m + 'm';
  if (m > 0) return m + 'm ' + sec + 's';
  return sec + 's';
}

export function fmtSecs(seconds) {
  const s = Math.round(seconds);
  if (!(s > 0)) return '—';
  return secsText(s);
}

export function fmtEta(total, received, speed) {
  if (total === null || total === undefined || !speed) return '—';
  const s = Math.round(Math.max(total - (received || 0), 0) / speed);
  if (s === 0) return '0s';
  return secsText(s);
}

export function pct(total, received) {
  if (!total) return 0;
  return Math.min(Math.round(((received || 0) / total) * 100), 100);
}

export function shortHash(digest) {
  const s = digest ? String(digest) : '';
  if (s.length <= 16) return s;
  return s.slice(0, 8) + '…' + s.slice(-8);
}

const pad2 = (n) => (n < 10 ? '0' : '') + n;

export function fmtDate(unixSecs) {
  if (!unixSecs) return '';
  const d = new Date(unixSecs * 1000);
  const now = new Date();
  const time = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
    return 'hoy ' + time;
  }
  return pad2(d.getDate()) + '/' + pad2(d.getMonth() + 1) + '/' + d.getFullYear() + ' ' + time;
}

export function basename(path) {
  const s = path === null || path === undefined ? '' : String(path);
  const cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  const tail = s.slice(cut + 1);
  return tail === '' ? s : tail;
}

export function isFtpUrl(url) {
  return /^ftps?:\/\//i.test(String(url || '').trim());
}
