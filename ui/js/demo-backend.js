// Demo back end: answers the page's commands and sends its events when the page runs outside the
// program's window, so that every control can be tried in an ordinary browser. bridge.js loads
// this module only when there is no shellBridge; the program's window never fetches it.

import { errText, isFtpUrl } from './format.js';
import { TERMINAL, ACTIVE } from './download-info.js';
import { firstIpv4 } from './interfaces.js';
import { toast } from './toast.js';

function fakeSha(name) {
  let h = 0x811c9dc5;
  const s = String(name);
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  let out = '';
  for (let i = 0; i < 64; i++) {
    h = (Math.imul(h ^ (h >>> 15), 0x2c1b3c6d) + 0x9e3779b9 + i) >>> 0;
    h ^= h >>> 12;
    out += ((h >>> 7) & 15).toString(16);
  }
  return out;
}

export function createDemoApi() {
  const MiB = 1048576;
  const GiB = 1073741824;
  const nowSecs = () => Math.floor(Date.now() / 1000);
  const t0 = nowSecs();
  const handlers = [];
  const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  let idSeq = 0;
  let noticeTaken = false;
  const removedHistory = new Set();

  const demo = {
    proxy: null,
    settings: { max_connections: 4, max_speed_kbps: 0, interface: null, resume_on_start: true, max_auto_resume: 3 },
    default_dir: '/home/demo/Descargas',
    interfaces: [
      { name: 'eth0', ips: ['192.168.1.45', '2001:db8::5'], mac: '3C:7C:3F:1A:2B:4C' },
      { name: 'wlan0', ips: ['10.0.0.8'], mac: 'A4:C3:F0:55:12:9E' },
      { name: 'wwan0', ips: ['100.72.14.3'], mac: null },
    ],
    downloads: [],
    baseSpeed: new Map(),
  };

  function newId() {
    idSeq++;
    const hex = fakeSha('id' + idSeq + ':' + Date.now());
    return hex.slice(0, 8) + '-' + hex.slice(8, 12) + '-4' + hex.slice(13, 16) + '-a' + hex.slice(17, 20) + '-' + hex.slice(20, 32);
  }

  function spans(d) {
    const n = Math.max(d.segments, 1);
    const base = Math.floor(d.total / n);
    const out = [];
    for (let i = 0; i < n; i++) out.push(i === n - 1 ? d.total - base * (n - 1) : base);
    return out;
  }

  function make(fields) {
    const d = {
      id: newId(),
      url: '',
      filename: '',
      dest_path: '',
      total: null,
      received: 0,
      speed_bps: 0,
      segments: 1,
      connections: 1,
      max_connections: null,
      max_speed_kbps: null,
      interface: null,
      bound_iface: null,
      bound_ifaces: [],
      seg_progress: [],
      state: 'queued',
      error: null,
      created_at: t0,
      completed_at: null,
      sha256: null,
      expected_sha256: null,
      hash_valid: null,
      hashing: false,
      src_ips: [],
      iface_speeds: [],
      iface_avg_speeds: [],
      range_fallback: false,
    };
    Object.assign(d, fields);
    d.dest_path = demo.default_dir + '/' + d.filename;
    d.bound_iface = d.bound_ifaces[0] || null;
    return d;
  }

  function fillSegments(d, fraction) {
    const sp = spans(d);
    d.seg_progress = sp.map((s, i) => Math.min(s, Math.round(s * Math.min(1, fraction * (1.25 - i * 0.06)))));
    d.received = d.seg_progress.reduce((a, b) => a + b, 0);
  }

  // Sample downloads: running over two interfaces, paused without ranges, completed with a
  // matching expected digest, failed with a server error, completed over FTP.
  const running = make({
    url: 'https://mirror.example.org/debian-cd/12.5.0/amd64/iso-dvd/debian-12.5.0-amd64-DVD-1.iso',
    filename: 'debian-12.5.0-amd64-DVD-1.iso',
    total: Math.round(3.7 * GiB),
    segments: 8,
    connections: 4,
    state: 'running',
    created_at: t0 - 240,
    bound_ifaces: ['eth0', 'wlan0'],
    src_ips: ['192.168.1.45', '10.0.0.8'],
  });
  fillSegments(running, 0.42);
  demo.baseSpeed.set(running.id, 9.6 * MiB);

  const paused = make({
    url: 'https://downloads.example.com/blender/Blender-4.1-linux-x64.tar.xz',
    filename: 'Blender-4.1-linux-x64.tar.xz',
    total: 312 * MiB,
    segments: 1,
    connections: 1,
    state: 'paused',
    created_at: t0 - 1800,
    range_fallback: true,
    iface_avg_speeds: [],
  });
  paused.seg_progress = [Math.round(paused.total * 0.37)];
  paused.received = paused.seg_progress[0];

  const doneSha = fakeSha('fedora-workstation-40-x86_64.iso');
  const completed = make({
    url: 'https://dl.example.net/fedora/40/Workstation/x86_64/iso/fedora-workstation-40-x86_64.iso',
    filename: 'fedora-workstation-40-x86_64.iso',
    total: Math.round(2.2 * GiB),
    segments: 8,
    connections: 8,
    max_connections: 8,
    max_speed_kbps: 5000,
    state: 'completed',
    created_at: t0 - 5400,
    completed_at: t0 - 4200,
    sha256: doneSha,
    expected_sha256: doneSha.toUpperCase(),
    hash_valid: true,
    bound_ifaces: ['eth0'],
    src_ips: ['192.168.1.45'],
    iface_avg_speeds: [{ name: 'eth0', speed_bps: 4.8 * MiB }],
  });
  completed.seg_progress = spans(completed);
  completed.received = completed.total;

  const failed = make({
    url: 'https://data.example.io/exports/dataset-2024-full.parquet',
    filename: 'dataset-2024-full.parquet',
    total: 850 * MiB,
    segments: 4,
    connections: 4,
    state: 'failed',
    error: 'el servidor respondió con el estado 503 Service Unavailable',
    created_at: t0 - 9000,
  });
  fillSegments(failed, 0.22);

  const ftp = make({
    url: 'ftp://ftp.example.net/pub/firmware/router-fw-2.3.1.bin',
    filename: 'router-fw-2.3.1.bin',
    total: 48 * MiB,
    received: 48 * MiB,
    segments: 1,
    connections: 1,
    state: 'completed',
    created_at: t0 - 93600,
    completed_at: t0 - 93000,
    sha256: fakeSha('router-fw-2.3.1.bin'),
  });
  ftp.seg_progress = [ftp.total];

  demo.downloads.push(running, paused, completed, failed, ftp);
  setSpeeds(running, demo.baseSpeed.get(running.id));

  const sampleHistory = [
    {
      id: 'hist-sample-1',
      url: 'https://releases.example.org/gimp/gimp-2.10.38-setup.exe',
      filename: 'gimp-2.10.38-setup.exe',
      dest_path: demo.default_dir + '/gimp-2.10.38-setup.exe',
      segments: 8,
      max_connections: null,
      max_speed_kbps: null,
      interface: null,
      interfaces: [],
      total: 306 * MiB,
      created_at: t0 - 3 * 86400,
      completed_at: t0 - 3 * 86400 + 95,
      sha256: fakeSha('gimp-2.10.38-setup.exe'),
      expected_sha256: null,
      hash_valid: null,
      state: 'completed',
      error: null,
      src_ips: ['192.168.1.45'],
      range_fallback: false,
    },
    {
      id: 'hist-sample-2',
      url: 'https://cdn.example.com/videos/charla-2023.mp4',
      filename: 'charla-2023.mp4',
      dest_path: demo.default_dir + '/charla-2023.mp4',
      segments: 1,
      max_connections: null,
      max_speed_kbps: null,
      interface: null,
      interfaces: [],
      total: null,
      created_at: t0 - 9 * 86400,
      completed_at: null,
      sha256: null,
      expected_sha256: null,
      hash_valid: null,
      state: 'cancelled',
      error: null,
      src_ips: [],
      range_fallback: true,
    },
  ];

  const find = (id) => demo.downloads.find((d) => d.id === id);

  // Every view handed out takes the next revision, as the window's back end does.
  let revisions = 0;
  const view = (d) => Object.assign(clone(d), { revision: ++revisions });

  function emit(d) {
    const payload = view(d);
    for (const h of handlers.slice()) {
      try {
        h({ event: 'download-updated', payload: clone(payload) });
      } catch (e) {
        console.error('[demo]', e);
      }
    }
  }

  function setSpeeds(d, bps) {
    d.speed_bps = Math.round(bps);
    const names = d.bound_ifaces.length ? d.bound_ifaces : [];
    if (!names.length) {
      d.iface_speeds = [];
      return;
    }
    const weights = names.map((_, i) => (i === 0 ? 0.62 : 0.38 / (names.length - 1)));
    const norm = names.length === 1 ? [1] : weights;
    d.iface_speeds = names.map((name, i) => ({ name: name, speed_bps: Math.round(bps * norm[i]) }));
    d.iface_avg_speeds = d.iface_speeds.map((s) => ({ name: s.name, speed_bps: Math.round(s.speed_bps * 0.93) }));
  }

  function stopSpeeds(d) {
    d.speed_bps = 0;
    d.iface_speeds = [];
  }

  function finish(d) {
    d.received = d.total;
    if (d.segments > 1) d.seg_progress = spans(d);
    else d.seg_progress = [d.total];
    d.state = 'completed';
    d.completed_at = nowSecs();
    d.hashing = true;
    stopSpeeds(d);
    emit(d);
    setTimeout(() => {
      if (d.state !== 'completed' || !find(d.id)) return;
      d.hashing = false;
      d.sha256 = fakeSha(d.filename);
      if (d.expected_sha256) {
        const want = String(d.expected_sha256).trim().toLowerCase();
        d.hash_valid = want === d.sha256;
        if (!d.hash_valid) {
          d.state = 'failed';
          d.error = 'el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo ' + d.sha256 + ', se esperaba ' + want;
        }
      }
      emit(d);
    }, 1500);
  }

  function tick() {
    for (const d of demo.downloads) {
      if (d.state !== 'running' || !d.total) continue;
      const base = demo.baseSpeed.get(d.id) || 6 * MiB;
      const limit = d.max_speed_kbps ? d.max_speed_kbps * 1000 : demo.settings.max_speed_kbps ? demo.settings.max_speed_kbps * 1000 : Infinity;
      const speed = Math.min(base * (0.9 + Math.random() * 0.2), limit);
      let step = Math.round((0.8 * speed) / 4);
      const sp = spans(d);
      if (d.seg_progress.length !== sp.length) d.seg_progress = sp.map(() => 0);
      while (step > 0) {
        let best = -1;
        for (let i = 0; i < sp.length; i++) {
          if (d.seg_progress[i] >= sp[i]) continue;
          if (best < 0 || d.seg_progress[i] < d.seg_progress[best]) best = i;
        }
        if (best < 0) break;
        const take = Math.min(step, sp[best] - d.seg_progress[best]);
        d.seg_progress[best] += take;
        step -= take;
      }
      d.received = d.seg_progress.reduce((a, b) => a + b, 0);
      if (d.received >= d.total) {
        finish(d);
        continue;
      }
      setSpeeds(d, speed);
      emit(d);
    }
  }

  function run(d) {
    d.state = 'running';
    d.error = null;
    if (!demo.baseSpeed.has(d.id)) demo.baseSpeed.set(d.id, (6 + (parseInt(fakeSha(d.url).slice(0, 2), 16) % 7)) * MiB);
    if (d.total === null) d.total = (18 + (parseInt(fakeSha(d.url).slice(2, 4), 16) % 40)) * MiB;
    if (!d.seg_progress.length) d.seg_progress = spans(d).map(() => 0);
    if (d.bound_ifaces.length) d.src_ips = d.bound_ifaces.map((n) => firstIpv4(demo.interfaces.find((i) => i.name === n))).filter((x) => x);
    setSpeeds(d, demo.baseSpeed.get(d.id));
    emit(d);
  }

  setInterval(tick, 900);

  function nameFromUrl(url) {
    const path = url.split(/[?#]/)[0].split('/').filter((p) => p !== '');
    let last = path.length > 1 ? path[path.length - 1] : '';
    try {
      last = decodeURIComponent(last);
    } catch (_) {
      last = '';
    }
    return last.replace(/[\u0000-\u001f/:\\\u007f]/g, '_').trim() || 'download';
  }

  function uniqueName(dir, name) {
    const taken = (n) => demo.downloads.some((d) => d.dest_path === dir + '/' + n);
    if (!taken(name)) return name;
    const dot = name.lastIndexOf('.');
    const stem = dot > 0 ? name.slice(0, dot) : name;
    const ext = dot > 0 ? name.slice(dot + 1) : '';
    for (let n = 1; n <= 999; n++) {
      const candidate = ext ? stem + ' (' + n + ').' + ext : stem + ' (' + n + ')';
      if (!taken(candidate)) return candidate;
    }
    return stem + ' (nuevo)';
  }

  // The folder a download goes into, read as the program reads it: "~" alone or before "/" is the
  // home folder, any other relative folder goes under it, "~name" is refused.
  function downloadFolder(text) {
    if (!text || !String(text).trim()) return demo.default_dir;
    const t = String(text);
    const home = demo.default_dir.slice(0, demo.default_dir.lastIndexOf('/'));
    const underHome = (rest) => {
      const inside = rest.replace(/^\/+/, '');
      return inside ? home + '/' + inside : home;
    };
    if (t[0] === '~') {
      if (t.length > 1 && t[1] !== '/') {
        throw 'carpeta de destino no admitida: «' + t.split('/')[0] + '» sería la carpeta personal de otro usuario; escribe ~/ para la tuya o una ruta absoluta';
      }
      return underHome(t.slice(1));
    }
    return t[0] === '/' ? t : underHome(t);
  }

  function addDownload(meta) {
    const m = meta || {};
    let url = String(m.url || '').trim();
    if (!url) throw 'la URL está vacía';
    if (!/^(https?|ftps?):\/\//i.test(url)) url = 'https://' + url;
    const dir = downloadFolder(m.dest_dir);
    const requested = m.filename && String(m.filename).trim() ? String(m.filename).trim().replace(/[\u0000-\u001f/:\\\u007f]/g, '_') : nameFromUrl(url);
    const filename = uniqueName(dir, requested);
    const ifaces = Array.isArray(m.interfaces) && m.interfaces.length ? m.interfaces.map(String) : m.interface ? [String(m.interface)] : [];
    const bound = ifaces.length ? ifaces : demo.settings.interface ? [demo.settings.interface] : [];
    const ftpUrl = isFtpUrl(url);
    const segments = ftpUrl ? 1 : Math.min(Math.max(parseInt(m.segments, 10) || 8, 1), 16);
    const d = make({
      url: url,
      filename: filename,
      segments: segments,
      connections: m.connections || demo.settings.max_connections,
      max_connections: m.connections || null,
      max_speed_kbps: m.max_speed_kbps || null,
      interface: m.interface || null,
      bound_ifaces: ftpUrl ? [] : bound,
      expected_sha256: m.expected_sha256 || null,
      created_at: nowSecs(),
    });
    d.dest_path = dir.replace(/\/+$/, '') + '/' + filename;
    demo.downloads.push(d);
    setTimeout(() => {
      if (find(d.id) && d.state === 'queued') run(d);
    }, 200);
    return d.id;
  }

  function historyFromDownloads() {
    const fromLive = demo.downloads.map((d) => ({
      id: d.id,
      url: d.url,
      filename: d.filename,
      dest_path: d.dest_path,
      segments: d.segments,
      max_connections: d.max_connections,
      max_speed_kbps: d.max_speed_kbps,
      interface: d.interface,
      interfaces: d.bound_ifaces.slice(),
      total: d.total,
      created_at: d.created_at,
      completed_at: d.completed_at,
      sha256: d.sha256,
      expected_sha256: d.expected_sha256,
      hash_valid: d.hash_valid,
      state: d.state,
      error: d.error,
      src_ips: d.src_ips.slice(),
      range_fallback: d.range_fallback,
    }));
    return fromLive
      .concat(sampleHistory)
      .filter((h) => !removedHistory.has(h.id))
      .sort((a, b) => b.created_at - a.created_at);
  }

  const needId = (args) => {
    const d = find(args && args.id);
    if (!d) throw 'descarga no encontrada';
    return d;
  };

  const commands = {
    get_state: () => ({
      downloads: demo.downloads
        .slice()
        .sort((a, b) => b.created_at - a.created_at)
        .map(view),
      proxy: demo.proxy,
      settings: demo.settings,
      default_dir: demo.default_dir,
    }),
    list_interfaces: () => demo.interfaces,
    start_download: (args) => addDownload(args.meta),
    pause_download: (args) => {
      const d = needId(args);
      if (TERMINAL.has(d.state)) throw 'la descarga no se puede pausar en este estado';
      if (d.state !== 'paused') {
        d.state = 'paused';
        stopSpeeds(d);
        emit(d);
      }
      return null;
    },
    resume_download: (args) => {
      const d = needId(args);
      if (d.state === 'completed') throw 'la descarga ya está completada';
      if (d.state === 'running') return null;
      if (d.state === 'cancelled') {
        d.seg_progress = [];
        d.received = 0;
      }
      run(d);
      return null;
    },
    cancel_download: (args) => {
      const d = needId(args);
      if (d.state === 'completed') throw 'la descarga ya está completada';
      d.state = 'cancelled';
      stopSpeeds(d);
      emit(d);
      return null;
    },
    remove_download: (args) => {
      const d = needId(args);
      if (!TERMINAL.has(d.state)) throw 'no se puede eliminar una descarga activa';
      demo.downloads.splice(demo.downloads.indexOf(d), 1);
      return null;
    },
    clear_finished: () => {
      const before = demo.downloads.length;
      demo.downloads = demo.downloads.filter((d) => !TERMINAL.has(d.state));
      return before - demo.downloads.length;
    },
    set_download_interfaces: (args) => {
      const d = needId(args);
      if (d.state !== 'paused' && d.state !== 'failed') throw 'solo se pueden cambiar las interfaces con la descarga pausada o en error';
      if (isFtpUrl(d.url)) throw 'las interfaces no se aplican a descargas FTP';
      const wanted = [];
      for (const raw of Array.isArray(args.interfaces) ? args.interfaces : []) {
        const n = String(raw).trim();
        if (n && wanted.indexOf(n) < 0) wanted.push(n);
      }
      let next = wanted;
      if (wanted.length) {
        next = wanted.filter((n) => demo.interfaces.some((i) => i.name === n));
        if (!next.length) throw 'ninguna de las interfaces solicitadas existe en el sistema';
      } else if (demo.settings.interface) next = [demo.settings.interface];
      d.bound_ifaces = next;
      d.bound_iface = next[0] || null;
      emit(d);
      return null;
    },
    set_proxy: (args) => {
      const c = args.config || null;
      if (c && c.enabled && ((c.scheme !== 'http' && c.scheme !== 'socks5') || !String(c.host || '').trim() || !c.port)) {
        throw 'configuración de proxy inválida';
      }
      demo.proxy = c;
      return null;
    },
    set_settings: (args) => {
      const s = args.settings || {};
      const iface = s.interface === null || s.interface === undefined ? '' : String(s.interface).trim();
      demo.settings = {
        max_connections: Math.min(Math.max(Number(s.max_connections) || 1, 1), 16),
        max_speed_kbps: Number(s.max_speed_kbps) || 0,
        interface: iface || null,
        resume_on_start: !!s.resume_on_start,
        max_auto_resume: Math.min(s.max_auto_resume === undefined ? 3 : Number(s.max_auto_resume) || 0, 16),
      };
      return null;
    },
    rehash_download: (args) => {
      const d = needId(args);
      if (ACTIVE.has(d.state)) throw 'la descarga está activa; espera a que termine';
      const sha = fakeSha(d.filename);
      const before = d.sha256;
      const verdict = d.expected_sha256 ? String(d.expected_sha256).trim().toLowerCase() === sha : null;
      d.sha256 = sha;
      d.hash_valid = verdict;
      if (d.state === 'failed' && before && verdict === true) {
        d.state = 'completed';
        d.error = null;
      }
      emit(d);
      return { sha256: sha, hash_valid: verdict, changed: !before || before !== sha };
    },
    take_auto_resume_notice: () => {
      if (noticeTaken) return [];
      noticeTaken = true;
      if (!demo.settings.resume_on_start) return [];
      return demo.downloads.filter((d) => d.state === 'paused').map((d) => d.filename);
    },
    reveal_in_finder: (args) => {
      needId(args);
      toast('(demo) Abriendo carpeta en Finder…');
      return null;
    },
    compare_files: (args) => {
      const a = String(args.a || '').trim();
      const b = String(args.b || '').trim();
      const describe = (path) => {
        const d = demo.downloads.find((x) => x.dest_path === path);
        if (d) return { size: d.total || d.received || 0, sha: d.sha256 || fakeSha(d.filename) };
        const h = fakeSha(path);
        return { size: (parseInt(h.slice(0, 6), 16) % 900000000) + 4096, sha: h };
      };
      const da = describe(a);
      const db = describe(b);
      return { a_path: a, b_path: b, a_size: da.size, b_size: db.size, a_sha256: da.sha, b_sha256: db.sha, identical: a === b };
    },
    get_history: () => historyFromDownloads(),
    remove_history: (args) => {
      const id = args && args.id;
      if (!historyFromDownloads().some((h) => h.id === id)) throw 'la entrada no está en el historial';
      removedHistory.add(id);
      return null;
    },
    redownload: (args) => {
      const h = historyFromDownloads().find((x) => x.id === (args && args.id));
      if (!h) throw 'la entrada no está en el historial';
      const slash = h.dest_path.lastIndexOf('/');
      return addDownload({
        url: h.url,
        filename: h.filename,
        dest_dir: slash > 0 ? h.dest_path.slice(0, slash) : null,
        segments: h.segments,
        connections: h.max_connections,
        max_speed_kbps: h.max_speed_kbps,
        interface: h.interface,
        interfaces: h.interfaces,
        expected_sha256: h.expected_sha256,
      });
    },
  };

  return {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const delay = command === 'compare_files' ? 450 : 25;
        setTimeout(() => {
          const fn = commands[command];
          if (!fn) {
            resolve(null);
            return;
          }
          try {
            resolve(clone(fn(args || {})));
          } catch (e) {
            reject(typeof e === 'string' ? e : errText(e));
          }
        }, delay);
      });
    },
    listen(eventName, handler) {
      if (eventName === 'download-updated' && typeof handler === 'function') handlers.push(handler);
      return Promise.resolve(() => {});
    },
  };
}
