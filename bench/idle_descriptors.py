#!/usr/bin/env python3
"""Counts the descriptors tdm-commands holds with idle downloads listed, for idle_descriptors.sh.

In one home folder, each download into a folder of its own under ~/Downloads:
  1. the program started with nothing listed: its descriptors;
  2. COMPLETED downloads of BASE_URL/small.bin, 50 at a time, each waited for until completed
     (or failed), then PAUSED downloads of BASE_URL/slow/big.bin (a slow server), each paused once
     some of it is on disk: its descriptors with all of them listed and none running;
  3. the program closed (end of input) and started again, once every download is listed again:
     its descriptors.
The soft limit on open files is raised for the program (as far as the hard limit allows), so that
a program that holds a descriptor per download can be counted too. Prints "key: value" lines.
Not a test: nothing here fails on a number.

  idle_descriptors.py TDM_COMMANDS HOME BASE_URL COMPLETED PAUSED
"""
import json
import os
import resource
import sys
import threading
import time

from manager_bench import Session

BATCH = 50


class Downloads:
    """The last update of each download, as the program sends them."""

    def __init__(self, session):
        self.updates = {}
        self.changed = threading.Condition()
        session.on_event = self.on_event

    def on_event(self, raw, _now):
        line = json.loads(raw)
        if line.get("event") != "download-updated":
            return
        with self.changed:
            self.updates[line["payload"]["id"]] = line["payload"]
            self.changed.notify_all()

    def wait(self, ids, done, timeout=120):
        with self.changed:
            if not self.changed.wait_for(
                    lambda: all(done(self.updates.get(i, {})) for i in ids), timeout):
                raise RuntimeError("downloads still under way after %d s" % timeout)
            return [self.updates[i] for i in ids]


def settled(update):
    return update.get("state") in ("failed", "cancelled") or (
        update.get("state") == "completed" and update.get("completed_at") is not None)


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def start(session, url, folder, segments=1):
    meta = {"url": url, "dest_dir": folder, "segments": segments}
    reply = json.loads(session.wait_reply(session.send("start_download", {"meta": meta}))[0])
    if "ok" not in reply:
        raise RuntimeError(reply)
    return reply["ok"]


def listed(session):
    reply = json.loads(session.wait_reply(session.send("get_state"))[0])
    return len(reply["ok"]["downloads"])


def main():
    program, home, base_url, completed, paused = sys.argv[1:6]
    completed, paused = int(completed), int(paused)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 65536 if hard == resource.RLIM_INFINITY else min(hard, 65536)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    folders = os.path.join(home, "Downloads")

    session = Session(program, home)
    downloads = Downloads(session)
    listed(session)
    print(f"descriptors_with_none_listed: {descriptors(session.proc.pid)}")

    failed = 0
    for first in range(0, completed, BATCH):
        ids = [start(session, f"{base_url}/small.bin", os.path.join(folders, f"c{n:05}"))
               for n in range(first, min(first + BATCH, completed))]
        failed += sum(u["state"] != "completed" for u in downloads.wait(ids, settled))
    slow = [start(session, f"{base_url}/slow/big.bin", os.path.join(folders, f"p{n:05}"))
            for n in range(paused)]
    downloads.wait(slow, lambda u: (u.get("received") or 0) > 0)
    for ident in slow:
        session.wait_reply(session.send("pause_download", {"id": ident}))
    downloads.wait(slow, lambda u: u.get("state") == "paused")
    # The closing writes of the last pauses.
    time.sleep(1)
    print(f"idle_downloads_listed: {completed + paused} ({completed} completed, {paused} paused, "
          f"{failed} of the completed ones failed)")
    print(f"descriptors_with_idle_listed: {descriptors(session.proc.pid)}")
    session.finish()

    session = Session(program, home)
    deadline = time.monotonic() + 120
    while listed(session) < completed + paused and time.monotonic() < deadline:
        time.sleep(0.2)
    print(f"descriptors_after_a_restart: {descriptors(session.proc.pid)}")
    session.finish()


if __name__ == "__main__":
    main()
