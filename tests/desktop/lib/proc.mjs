// Reading processes from /proc: children, CPU time and memory, for the tests and benchmarks.
import fs from 'node:fs';

function stat(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { comm: text.slice(text.indexOf('(') + 1, text.lastIndexOf(')')), fields };
}

// Direct children of `pid`: [{ pid, comm }].
export function childrenOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const { comm, fields } = stat(entry);
      if (Number(fields[1]) === pid) found.push({ pid: Number(entry), comm });
    } catch {
      // the process ended while we looked
    }
  }
  return found;
}

export function descendants(pid) {
  return childrenOf(pid).flatMap((child) => [child, ...descendants(child.pid)]);
}

// The names of a process's threads.
export function threadNames(pid) {
  return fs.readdirSync(`/proc/${pid}/task`).map((thread) => stat(`${pid}/task/${thread}`).comm);
}

// User + system CPU time in clock ticks (100 a second) of a process, or of one thread of it.
export function cpuTicks(pid, thread) {
  const { fields } = stat(thread ? `${pid}/task/${thread}` : pid);
  return Number(fields[11]) + Number(fields[12]);
}
export const TICKS_PER_SECOND = 100;

// A field of /proc/PID/status in KiB (VmHWM, VmRSS); 0 when the process is gone.
export function statusKiB(pid, key) {
  try {
    const match = new RegExp(`${key}:\\s+(\\d+) kB`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

export const alive = (pid) => fs.existsSync(`/proc/${pid}`);
