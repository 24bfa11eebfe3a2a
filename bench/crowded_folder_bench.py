#!/usr/bin/env python3
"""Starts into a crowded folder, and other downloads' commands beside them, through tdm-commands.

For each program given (LABEL=PATH, e.g. this build's tdm-commands and an older one), in one run:
  - LISTED paused downloads of one name ("f.bin", "f (1).bin", ...) in one folder, 8 segments
    each, restored from record files, and OTHERS paused downloads in another folder;
  - one more start of that name, one at a time: the time to its reply (median of STARTS), beside
    a start of a name of its own in the other folder and a cancel there, with nothing else going
    on (the floor that the figures below compare with);
  - a flood of starts of that name, one every FLOOD_MS, while another download is cancelled
    every CANCEL_MS: the start and cancel reply times (median, max), and the commands left
    unanswered after the flood.
The started downloads point at a local socket that never answers, so their runs wait and cost
nothing meanwhile. Prints "key: value" lines per program, then the ratios against the first.
Not a test: nothing here fails on a number.

  crowded_folder_bench.py [--listed N] LABEL=TDM_COMMANDS [LABEL=TDM_COMMANDS ...]
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import tempfile
import threading
import time
import uuid

from manager_bench import Session

OTHERS = 60
STARTS = 20
FLOOD_SECONDS = 5.0
FLOOD_MS = 20
CANCEL_MS = 100


def write_records(home, listed, url):
    data = os.path.join(home, ".tovrin-downloads")
    crowd = os.path.join(home, "Downloads", "crowd")
    other = os.path.join(home, "Downloads", "other")
    for folder in (data, crowd, other):
        os.makedirs(folder, exist_ok=True)
    names = [("crowd", "f.bin" if i == 0 else f"f ({i}).bin") for i in range(listed)]
    names += [("other", f"z{i:03}.bin") for i in range(OTHERS)]
    others = []
    for n, (folder, name) in enumerate(names):
        ident = str(uuid.uuid4())
        if folder == "other":
            others.append(ident)
        record = {
            "id": ident, "url": url, "filename": name,
            "dest_path": os.path.join(home, "Downloads", folder, name), "segments": 8,
            "max_connections": None, "max_speed_kbps": None, "interface": None,
            "bound_iface": None, "interfaces": [], "total": 8388608,
            "created_at": 1700000000 + n, "state": "paused", "completed_at": None,
            "sha256": None, "expected_sha256": None, "hash_valid": None, "src_ips": [],
            "seg_progress": [0] * 8, "iface_avg_speeds": [], "range_fallback": False,
            "etag": None, "last_modified": None,
        }
        with open(os.path.join(data, ident + ".json"), "w") as f:
            f.write(json.dumps(record, indent=2))
    return crowd, others


class Commands:
    """A Session whose commands may be sent from several threads."""

    def __init__(self, session):
        self.session = session
        self.lock = threading.Lock()

    def send(self, cmd, args):
        with self.lock:
            return self.session.send(cmd, args), time.monotonic()

    def wait(self, key, sent, timeout=120):
        reply, at = self.session.wait_reply(key, timeout)
        return reply, (at - sent) * 1000


def measure(program, listed, url):
    home = tempfile.mkdtemp(prefix="tdm-crowd-bench.")
    try:
        crowd, others = write_records(home, listed, url)
        session = Session(program, home)
        while session.wait_reply(session.send("get_state"))[0].count(b'"url":') < listed + OTHERS:
            time.sleep(0.05)
        commands = Commands(session)
        meta = {"meta": {"url": url, "filename": "f.bin", "dest_dir": crowd, "segments": 8}}

        def timed(cmd, args):
            reply, took = commands.wait(*commands.send(cmd, args))
            if b'"ok"' not in reply:
                raise RuntimeError(reply.decode())
            return took

        one = [timed("start_download", meta) for _ in range(STARTS)]
        other = os.path.join(home, "Downloads", "other")
        quiet = [timed("start_download", {"meta": dict(meta["meta"], filename=f"solo{i}.bin",
                                                       dest_dir=other)})
                 for i in range(STARTS)]
        quiet_cancels = [timed("cancel_download", {"id": others.pop()}) for _ in range(10)]

        started, cancelled = [], []
        stop = threading.Event()

        def flood():
            while not stop.is_set():
                started.append(commands.send("start_download", meta))
                stop.wait(FLOOD_MS / 1000)

        def cancels():
            for ident in others:
                if stop.is_set():
                    return
                cancelled.append(commands.send("cancel_download", {"id": ident}))
                stop.wait(CANCEL_MS / 1000)

        threads = [threading.Thread(target=flood), threading.Thread(target=cancels)]
        for thread in threads:
            thread.start()
        time.sleep(FLOOD_SECONDS)
        stop.set()
        for thread in threads:
            thread.join()
        flood_end = time.monotonic()

        def replies(sent_list):
            times, unanswered = [], 0
            for key, sent in sent_list:
                left = max(0.1, 15 - (time.monotonic() - flood_end))
                try:
                    times.append(commands.wait(key, sent, left)[1])
                except RuntimeError:
                    unanswered += 1
            return sorted(times), unanswered

        start_times, starts_lost = replies(started)
        cancel_times, cancels_lost = replies(cancelled)
        session.proc.kill()
        session.proc.wait()
        session.sampler.finish()
        return {
            "one_start_ms": statistics.median(one),
            "quiet_start_ms": statistics.median(quiet),
            "quiet_cancel_ms": statistics.median(quiet_cancels),
            "flood_starts": len(started),
            "flood_start_p50_ms": statistics.median(start_times) if start_times else 0.0,
            "flood_start_max_ms": start_times[-1] if start_times else 0.0,
            "cancel_p50_ms": statistics.median(cancel_times) if cancel_times else 0.0,
            "cancel_max_ms": cancel_times[-1] if cancel_times else 0.0,
            "unanswered_15_s_after_the_flood": starts_lost + cancels_lost,
        }
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listed", type=int, default=2500)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    # A server that takes connections and never answers: the started runs wait at their probe.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4096)
    url = f"http://127.0.0.1:{silent.getsockname()[1]}/f.bin"
    results = []
    for labelled in args.programs:
        label, program = labelled.split("=", 1)
        results.append((label, measure(program, args.listed, url)))
        for key, value in results[-1][1].items():
            print(f"{label}/{key}: {value:.1f}" if isinstance(value, float) else
                  f"{label}/{key}: {value}")
    for label, figures in results:
        print(f"{label} crowded start / own-name start: "
              f"{figures['one_start_ms'] / figures['quiet_start_ms']:.2f}")
        print(f"{label} cancel during the flood / at rest: p50 "
              f"{figures['cancel_p50_ms'] / figures['quiet_cancel_ms']:.1f}, max "
              f"{figures['cancel_max_ms'] / figures['quiet_cancel_ms']:.1f}")
    base_label, base = results[0]
    for label, figures in results[1:]:
        for key in ("one_start_ms", "flood_start_p50_ms", "flood_start_max_ms", "cancel_p50_ms",
                    "cancel_max_ms"):
            ratio = figures[key] / base[key] if base[key] else float("nan")
            print(f"{label}/{base_label} {key}: {ratio:.1f}")


if __name__ == "__main__":
    main()
