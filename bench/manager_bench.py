#!/usr/bin/env python3
"""Drives tdm-commands (and aria2c for comparison) for bench/manager_bench.sh.

Each subcommand prints "key: value" lines on standard output; manager_bench.sh turns them into
its table. Not a test: nothing here fails on a number.

  manager_bench.py downloads TDM_COMMANDS HOME URL_LIST
  manager_bench.py aria2c OUT_DIR URL_LIST
  manager_bench.py state TDM_COMMANDS HOME COUNT URL
  manager_bench.py events TDM_COMMANDS HOME URL_LIST WINDOW_SECONDS PERF_DATA
"""
import fcntl
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import threading
import time
import uuid


F_SETPIPE_SZ = 1031


class Sampler:
    """Samples a process's thread count every 20 ms while it runs."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_threads = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                with open(f"/proc/{self.pid}/status") as f:
                    for line in f:
                        if line.startswith("Threads:"):
                            self.peak_threads = max(self.peak_threads, int(line.split()[1]))
            except OSError:
                return
            self.stop.wait(0.02)

    def finish(self):
        self.stop.set()
        self.thread.join()


class Session:
    """One tdm-commands process: commands in, reply and event lines out (read on a thread)."""

    def __init__(self, program, home):
        env = dict(os.environ, HOME=home)
        self.started = time.monotonic()
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, bufsize=1 << 20)
        # A large pipe lets a 600 KB reply through in one go, as the window's bridge would.
        fcntl.fcntl(self.proc.stdout.fileno(), F_SETPIPE_SZ, 1 << 20)
        self.sampler = Sampler(self.proc.pid)
        self.lock = threading.Condition()
        self.replies = {}
        self.reply_times = {}
        self.on_event = None
        self.next_id = 0
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for raw in self.proc.stdout:
            now = time.monotonic()
            if raw.startswith(b'{"event"'):
                if self.on_event:
                    self.on_event(raw, now)
                continue
            # Replies are kept as raw text: parsing a large one would be timed with it.
            match = re.match(rb'\{"id":(\d+),', raw)
            with self.lock:
                if match:
                    key = int(match.group(1))
                    self.replies[key] = raw
                    self.reply_times[key] = now
                self.lock.notify_all()

    def send(self, cmd, args=None):
        self.next_id += 1
        line = json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        return self.next_id

    def wait_reply(self, key, timeout=120):
        with self.lock:
            if not self.lock.wait_for(lambda: key in self.replies, timeout):
                raise RuntimeError(f"no reply {key}")
            return self.replies.pop(key), self.reply_times.pop(key)

    def finish(self):
        """Ends the input, waits for the exit; returns (cpu seconds, peak RSS MiB, threads)."""
        self.proc.stdin.close()
        _, status, usage = os.wait4(self.proc.pid, 0)
        self.proc.returncode = status
        self.sampler.finish()
        cpu = usage.ru_utime + usage.ru_stime
        return cpu, usage.ru_maxrss / 1024, self.sampler.peak_threads


def report(**values):
    for key, value in values.items():
        print(f"{key}: {value:.3f}" if isinstance(value, float) else f"{key}: {value}")


def start_all(session, urls, segments=4, connections=4):
    ids = [session.send("start_download", {"meta": {"url": url, "segments": segments,
                                                    "connections": connections}})
           for url in urls]
    for key in ids:
        reply, _ = session.wait_reply(key)
        if b'"ok"' not in reply:
            raise RuntimeError(reply.decode())


def downloads(program, home, url_list):
    urls = open(url_list).read().split()
    done = set()
    finished = threading.Event()
    last = [0.0]

    def on_event(raw, now):
        if b'"state":"completed"' in raw and b'"hashing":false' in raw:
            ident = re.search(rb'"payload":\{"id":"([^"]+)"', raw).group(1)
            done.add(ident)
            last[0] = now
            if len(done) == len(urls):
                finished.set()
        elif b'"state":"failed"' in raw:
            print("failed: " + raw.decode()[:300], file=sys.stderr)

    session = Session(program, home)
    session.on_event = on_event
    begin = time.monotonic()
    start_all(session, urls)
    if not finished.wait(600):
        print(f"only {len(done)} of {len(urls)} completed", file=sys.stderr)
    cpu, rss, threads = session.finish()
    report(wall=last[0] - begin, cpu=cpu, rss_mib=rss, threads=threads)


def aria2c(out_dir, url_list):
    begin = time.monotonic()
    proc = subprocess.Popen(["aria2c", "-j100", "-x4", "-s4", "-k1M", "-i", url_list,
                             f"--dir={out_dir}", "--console-log-level=error",
                             "--summary-interval=0", "--allow-overwrite=true",
                             "--auto-file-renaming=false"], stdout=subprocess.DEVNULL)
    sampler = Sampler(proc.pid)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - begin
    sampler.finish()
    if status != 0:
        print(f"aria2c ended with status {status}", file=sys.stderr)
    report(wall=wall, cpu=usage.ru_utime + usage.ru_stime, rss_mib=usage.ru_maxrss / 1024,
           threads=sampler.peak_threads)


def write_records(home, count, url):
    """Record files of `count` paused downloads, and the history that lists them."""
    data = os.path.join(home, ".tovrin-downloads")
    downloads_dir = os.path.join(home, "Downloads")
    os.makedirs(data, exist_ok=True)
    history = []
    for i in range(count):
        ident = str(uuid.uuid4())
        name = f"file{i:04}.bin"
        record = {
            "id": ident, "url": url, "filename": name,
            "dest_path": os.path.join(downloads_dir, name), "segments": 4,
            "max_connections": None, "max_speed_kbps": None, "interface": None,
            "bound_iface": None, "interfaces": [], "total": 16777216,
            "created_at": 1700000000 + i, "state": "paused", "completed_at": None,
            "sha256": None, "expected_sha256": None, "hash_valid": None, "src_ips": [],
            "seg_progress": [0, 0, 0, 0], "iface_avg_speeds": [], "range_fallback": False,
            "etag": None, "last_modified": None,
        }
        with open(os.path.join(data, ident + ".json"), "w") as f:
            f.write(json.dumps(record, indent=2))
        line = {k: record[k] for k in ("id", "url", "filename", "dest_path", "segments",
                                       "max_connections", "max_speed_kbps", "interface",
                                       "interfaces", "total", "created_at", "completed_at",
                                       "sha256", "expected_sha256", "hash_valid", "state")}
        line.update(error=None, src_ips=[], range_fallback=False)
        history.append(line)
    with open(os.path.join(data, "history.json"), "w") as f:
        f.write(json.dumps(history, separators=(",", ":")))


def state(program, home, count, url):
    write_records(home, int(count), url)
    session = Session(program, home)
    restored_at = None
    # Asks again and again until every record is listed.
    while restored_at is None:
        reply, at = session.wait_reply(session.send("get_state"))
        if reply.count(b'"url":') >= int(count):
            restored_at = at - session.started

    def round_trips(cmd):
        times = []
        for _ in range(200):
            sent = time.monotonic()
            _, at = session.wait_reply(session.send(cmd))
            times.append((at - sent) * 1000)
        return sorted(times)

    cpu_before = cpu_seconds(session.proc.pid)
    times = round_trips("get_state")
    cpu_per_call = (cpu_seconds(session.proc.pid) - cpu_before) / len(times) * 1000
    # What any command costs through the pipe: the floor under the figure above.
    empty = round_trips("take_auto_resume_notice")
    size = len(reply)
    session.finish()
    report(restore_seconds=restored_at, get_state_median_ms=statistics.median(times),
           get_state_p95_ms=times[int(len(times) * 0.95)], reply_bytes=size,
           get_state_cpu_ms=cpu_per_call, empty_command_median_ms=statistics.median(empty))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def events(program, home, url_list, window, perf_data):
    urls = open(url_list).read().split()
    window = float(window)
    running = set()
    counting = [False]
    counted = [0]
    all_running = threading.Event()
    ended = set()

    def on_event(raw, now):
        if counting[0]:
            counted[0] += 1
        if re.search(rb'"state":"(completed|failed|paused|cancelled)"', raw):
            ended.add(re.search(rb'"payload":\{"id":"([^"]+)"', raw).group(1))
        if b'"state":"running"' in raw:
            running.add(re.search(rb'"payload":\{"id":"([^"]+)"', raw).group(1))
            if len(running) == len(urls):
                all_running.set()

    session = Session(program, home)
    session.on_event = on_event
    start_all(session, urls)
    if not all_running.wait(120):
        print(f"only {len(running)} of {len(urls)} running", file=sys.stderr)
    time.sleep(1.0)  # every ticker past its first tick
    pid = session.proc.pid
    # First window: updates and the process's CPU, undisturbed.
    cpu_before = cpu_seconds(pid)
    counting[0] = True
    begin = time.monotonic()
    time.sleep(window)
    counting[0] = False
    elapsed = time.monotonic() - begin
    cpu_window = cpu_seconds(pid) - cpu_before
    # Second window: where that CPU goes, by call stacks.
    # A sample every 250 us of each thread's CPU: hundreds of threads each use very little.
    subprocess.run(["perf", "record", "-q", "-c", "250000", "--call-graph", "dwarf,8192",
                    "-p", str(pid), "-o", perf_data, "--", "sleep", str(window)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ended_early = len(ended)
    session.proc.terminate()  # saves like a closing window; the runs end with the process
    session.proc.wait()
    session.sampler.finish()
    share = ticker_share(perf_data)
    cores = cpu_window / elapsed
    report(updates_per_second=counted[0] / elapsed, process_cores=cores,
           ticker_share=share, ticker_cores=share * cores,
           ticker_us_per_update=share * cpu_window / max(counted[0], 1) * 1e6,
           ended_before_the_end=ended_early)


def ticker_share(perf_data):
    """The share of the samples whose stack holds the ticker task (0 when none could be read)."""
    out = subprocess.run(["perf", "report", "-i", perf_data, "--children", "--sort", "symbol",
                          "--stdio", "-g", "none"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "run_progress_ticker" in line:
            return float(line.split()[0].rstrip("%")) / 100
    return 0.0


def main():
    command, args = sys.argv[1], sys.argv[2:]
    {"downloads": downloads, "aria2c": aria2c, "state": state, "events": events}[command](*args)


if __name__ == "__main__":
    main()
