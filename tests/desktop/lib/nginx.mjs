// A real HTTP server for the downloads: nginx on 127.0.0.1 with a free port, serving `root`.
// Files under /slow/ are sent at a limited rate, so a download stays running for a while; under
// /crawl/ at a rate so low that it is still running whatever a loaded machine does meanwhile.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { freePort, startProcess, stopProcess, waitFor } from './webdriver.mjs';
import { tempDir } from './app.mjs';
import net from 'node:net';

function nginxBinary() {
  for (const candidate of ['/usr/sbin/nginx', '/usr/bin/nginx']) if (fs.existsSync(candidate)) return candidate;
  return 'nginx';
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.end();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

// `port` starts it again where an earlier instance listened; by default a free one is taken.
export async function startNginx(root, { slowRate = '256k', crawlRate = '8k', connections = 256, port = null } = {}) {
  const dir = tempDir('tdm-nginx-');
  port = port || (await freePort());
  const conf = `daemon off;
master_process on;
worker_processes 1;
worker_rlimit_nofile ${connections * 2 + 64};
user root;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections ${connections}; }
http {
  access_log ${dir}/access.log;
${['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map((t) => `  ${t}_temp_path ${dir}/${t};`).join('\n')}
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:${port};
    root ${root};
    location /slow/ { limit_rate ${slowRate}; }
    location /crawl/ { limit_rate ${crawlRate}; }
  }
}
`;
  fs.writeFileSync(path.join(dir, 'nginx.conf'), conf);
  const child = startProcess(nginxBinary(), ['-c', path.join(dir, 'nginx.conf'), '-p', dir], {
    logFile: path.join(dir, 'nginx.out'),
  });
  await waitFor(() => accepts(port), `nginx on port ${port}`, 10000);
  return {
    url: (p) => `http://127.0.0.1:${port}/${p}`,
    accessLog: () => fs.readFileSync(path.join(dir, 'access.log'), 'utf8'),
    stop: async () => {
      await stopProcess(child);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// nginx serving random files made for one test: { 'slow/name.bin': bytes, ... }.
// stop() also removes them.
export async function serveRandomFiles(sizes, options) {
  const www = tempDir('tdm-www-');
  for (const [name, size] of Object.entries(sizes)) {
    fs.mkdirSync(path.dirname(path.join(www, name)), { recursive: true });
    fs.writeFileSync(path.join(www, name), crypto.randomBytes(size));
  }
  const nginx = await startNginx(www, options);
  return {
    url: (name) => nginx.url(name),
    file: (name) => path.join(www, name),
    accessLog: nginx.accessLog,
    stop: async () => {
      await nginx.stop();
      fs.rmSync(www, { recursive: true, force: true });
    },
  };
}
