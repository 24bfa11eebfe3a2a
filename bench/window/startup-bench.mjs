// Start-up of the real window as a user starts it (no automation), ten times with a fresh home
// each: from the launch to the first get_state answered through the bridge (a preloaded probe
// notes the first reply), and the peak resident memory of the idle window, the program with
// and without its WebKit helper processes. Not a test: it prints the figures.
// Run through bench/window_bench.sh, which builds the probe.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BINARY, display, stopDisplay, tempDir } from '../../tests/desktop/lib/app.mjs';
import { descendants, statusKiB } from '../../tests/desktop/lib/proc.mjs';
import { waitFor } from '../../tests/desktop/lib/webdriver.mjs';

const RUNS = Number(process.env.RUNS || 10);
const PROBE = process.env.TDM_FIRST_REPLY_PROBE;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const screen = await display();
const startup = [];
const peaks = [];
for (let i = 0; i < RUNS; i++) {
  const home = tempDir('tdm-bench-home-');
  const replyFile = path.join(home, 'first-reply');
  const env = { ...process.env, HOME: home, DISPLAY: screen, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1', LD_PRELOAD: PROBE,
    TDM_FIRST_REPLY_FILE: replyFile };
  for (const key of ['WAYLAND_DISPLAY', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME']) delete env[key];
  const launchedAt = Date.now();
  const program = spawn(BINARY, [], { env, stdio: 'ignore' });
  try {
    const answeredAt = await waitFor(() => fs.existsSync(replyFile) && Number(fs.readFileSync(replyFile, 'utf8')), 'the first reply', 30000, 5);
    startup.push(answeredAt - launchedAt);
    await new Promise((r) => setTimeout(r, 2000)); // idle
    const pids = [program.pid, ...descendants(program.pid).map((p) => p.pid)];
    peaks.push({ ui: statusKiB(program.pid, 'VmHWM'), all: pids.reduce((sum, pid) => sum + statusKiB(pid, 'VmHWM'), 0) });
  } finally {
    await new Promise((resolve) => {
      program.once('exit', resolve);
      program.kill('SIGTERM');
    });
    fs.rmSync(home, { recursive: true, force: true });
  }
}
await stopDisplay();

const mib = (kib) => (kib / 1024).toFixed(1);
console.log(`runs: ${RUNS}`);
console.log(`launch to first get_state answered: median ${median(startup)} ms (min ${Math.min(...startup)}, max ${Math.max(...startup)})`);
console.log(`peak RSS of the idle window: program ${mib(median(peaks.map((p) => p.ui)))} MiB; ` +
  `with its WebKit processes ${mib(median(peaks.map((p) => p.all)))} MiB (medians)`);
