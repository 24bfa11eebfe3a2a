#!/usr/bin/env python3
"""A command storm against tdm-commands, for bench/command_storm.sh.

  command_storm.py TDM_COMMANDS HOME WWW BASE_URL SECONDS [SEED]

For SECONDS it sends bursts of random commands (start, pause, resume, cancel, remove,
clear_finished, get_state) without waiting between the commands of a burst, then waits for
their replies. The URLs are the files under WWW as served at BASE_URL (fast) and BASE_URL/slow/
(rate-limited), and names that collide on purpose: the same file name with different bytes in
several folders, and one that answers 404. Some starts go to one shared folder, named either
directly or through a symbolic link to it, with one file name, so that they collide; some to a
crowded folder of a few thousand files, where a free name must be searched for. Some bursts send a
pause and a resume, or a cancel and a resume, of one download back to back. Then it checks what
the manager left:

  1. the storm: every command answered; no update for a download after its removal was
     answered; a pause answered ok is not lost (the download is paused once things settle); a
     resume answered ok right after a pause or a cancel of the same download is not lost either
     (the download is not paused once things settle, unless a later command changed it); no
     update tells more bytes received than the total;
  2. after resuming every paused download and letting all settle: each completed file equals its
     source byte for byte and its reported digest (a difference tells where the bytes first
     differ and where in the source they come from); no two listed downloads share a path, also
     through a symbolic link; the files of the crowded folder are all there, unchanged; every
     record file and sidecar on disk belongs to a listed download with that path and state; no
     other file is left in the download folder;
  3. after the exit save and a restart: every listed download is back with its path, a completed
     one still completed, and its file still equal to its source.

It prints what it found, grouped, and exits 1 when anything was found. Not a benchmark of speed.
"""
import collections
import functools
import glob
import hashlib
import json
import os
import random
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from manager_bench import Session  # noqa: E402

ACTIVE = {"queued", "running"}
REPLY_TIMEOUT = 60
SETTLE_TIMEOUT = 240
CROWD_FILES = 3000  # data.bin and "data (1).bin" onwards, all taken before the storm
SHARED_NAME = "data.bin"


class StormSession(Session):
    """A session whose reader numbers every line, so replies and events can be put in order."""

    def __init__(self, program, home):
        self.seq = 0
        self.reply_seq = {}
        self.updates = collections.defaultdict(list)  # id -> [(seq, state)]
        self.last_view = {}  # id -> the payload of its last update
        self.overshoot = {}  # id -> (state, received, total, path) of its first update past total
        self.sent = []  # the last few commands sent, to tell what a dying process was given
        self.closed = False  # its output ended: no reply comes any more
        super().__init__(program, home)

    def read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.seq += 1
                if raw.startswith(b'{"event"'):
                    line = json.loads(raw)
                    payload = line.get("payload") or {}
                    if line.get("event") == "download-updated" and "id" in payload:
                        ident = payload["id"]
                        self.updates[ident].append((self.seq, payload.get("state")))
                        self.last_view[ident] = payload
                        total, received = payload.get("total"), payload.get("received") or 0
                        if total is not None and received > total:
                            self.overshoot.setdefault(ident, (payload.get("state"), received,
                                                              total, payload.get("dest_path")))
                    continue
                match = re.match(rb'\{"id":(\d+),', raw)
                if match:
                    key = int(match.group(1))
                    self.replies[key] = raw
                    self.reply_seq[key] = self.seq
                self.lock.notify_all()
        with self.lock:
            self.closed = True
            self.lock.notify_all()

    def send(self, cmd, args=None):
        self.sent.append((cmd, args))
        del self.sent[:-12]
        try:
            return super().send(cmd, args)
        except OSError:  # it died: the request goes unanswered
            return self.next_id

    def call(self, cmd, args=None):
        """Sends one command and waits: (ok, value or error text, line number of the reply)."""
        return self.result(self.send(cmd, args))

    def result(self, key):
        with self.lock:
            if not self.lock.wait_for(lambda: key in self.replies or self.closed, REPLY_TIMEOUT) \
                    or key not in self.replies:
                return None, "no reply", None
            raw = self.replies.pop(key)
            seq = self.reply_seq.pop(key)
        reply = json.loads(raw)
        if "ok" in reply:
            return True, reply["ok"], seq
        return False, reply.get("err"), seq

    def alive(self):
        return self.proc.poll() is None


class Findings:
    def __init__(self):
        self.kinds = collections.OrderedDict()

    def add(self, kind, detail):
        self.kinds.setdefault(kind, []).append(detail)

    def write(self, path):
        """Every detail, where the report shows only the first few of each kind."""
        with open(path, "w") as f:
            for kind, details in self.kinds.items():
                f.write(f"{kind}: {len(details)}\n")
                f.writelines(f"  - {detail}\n" for detail in details)

    def report(self):
        if not self.kinds:
            print("findings: none")
            return
        print(f"findings: {sum(len(v) for v in self.kinds.values())} in {len(self.kinds)} kinds")
        for kind, details in self.kinds.items():
            print(f"  {kind}: {len(details)}")
            for detail in details[:5]:
                print(f"    - {detail}")
            if len(details) > 5:
                print(f"    - ... and {len(details) - 5} more")


def sources(www, base_url):
    """URL -> source file (None for the one that answers 404)."""
    urls = {}
    for path in sorted(glob.glob(os.path.join(www, "**", "*.bin"), recursive=True)):
        rel = os.path.relpath(path, www)
        urls[f"{base_url}/{rel}"] = path
        urls[f"{base_url}/slow/{rel}"] = path
    urls[f"{base_url}/missing/data.bin"] = None
    return urls


class Places:
    """The folders that starts may name besides the default one.

    shared: a folder in the download folder; shared_link: a symbolic link to it from outside the
    download folder (so that the checks walk it once); crowd: a folder already holding CROWD_FILES
    small files named as the manager numbers data.bin, each holding its own name."""

    def __init__(self, home):
        downloads = os.path.join(home, "Downloads")
        self.shared = os.path.join(downloads, "shared")
        self.shared_link = os.path.join(home, "links", "shared")
        self.crowd = os.path.join(downloads, "crowd")
        os.makedirs(self.shared, exist_ok=True)
        os.makedirs(os.path.dirname(self.shared_link), exist_ok=True)
        if not os.path.islink(self.shared_link):
            os.symlink(self.shared, self.shared_link)
        os.makedirs(self.crowd, exist_ok=True)
        self.crowd_files = {}  # real path -> its bytes
        stem, ext = os.path.splitext(SHARED_NAME)
        for n in range(CROWD_FILES):
            name = SHARED_NAME if n == 0 else f"{stem} ({n}){ext}"
            path = os.path.join(self.crowd, name)
            self.crowd_files[os.path.realpath(path)] = name.encode()
            if not os.path.exists(path):
                with open(path, "wb") as f:
                    f.write(name.encode())


def key(path):
    """One text for one file, whichever symbolic links lead to it."""
    return os.path.realpath(path)


@functools.lru_cache(maxsize=None)
def source_digest(path):
    return digest(path)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def listed(session, findings, when):
    ok, value, _ = session.call("get_state")
    if not ok:
        findings.add("get_state failed", f"{when}: {value}")
        return {}
    return {d["id"]: d for d in value["downloads"]}


def start_meta(urls, places, rng, where=None):
    """A start: the default folder with the URL's name, or the shared folder (directly or through
    its link) or the crowded folder, with the one name they all collide on."""
    meta = {"url": rng.choice(list(urls)), "segments": rng.choice([1, 2, 4, 8])}
    if where is None:
        roll = rng.random()
        where = "default" if roll < 0.6 else "crowd" if roll < 0.7 else \
            rng.choice(["shared", "shared_link"])
    if where != "default":
        meta["dest_dir"] = getattr(places, where)
        meta["filename"] = SHARED_NAME
    return ("start_download", {"meta": meta}, None, None)


def storm(session, urls, places, seconds, rng, findings, stats):
    ids = []            # every id a start returned
    last_ok = {}        # id -> (command, request number) of the last control answered ok
    removed_at = {}     # id -> (line of the ok reply to its removal, the command)
    pairs = []          # (id, "pause+resume" or "cancel+resume", request number of the resume)
    trail = collections.defaultdict(list)  # id -> the controls answered ok, in the order sent
    end = time.monotonic() + seconds
    bursts = 0
    while time.monotonic() < end and session.alive():
        bursts += 1
        burst = []
        for _ in range(rng.randint(1, 6)):
            roll = rng.random()
            live = [i for i in ids if i not in removed_at]
            if roll < 0.05:
                # Two at once into one folder, one of them through the link to it.
                burst.append(start_meta(urls, places, rng, "shared"))
                burst.append(start_meta(urls, places, rng, "shared_link"))
            elif roll < 0.25 or not live:
                burst.append(start_meta(urls, places, rng))
            elif roll < 0.37:
                first = rng.choice(["pause_download", "pause_download", "cancel_download"])
                ident = rng.choice(live)
                kind = f"{first.split('_')[0]}+resume"
                burst.append((first, {"id": ident}, ident, (kind, 0)))
                burst.append(("resume_download", {"id": ident}, ident, (kind, 1)))
            elif roll < 0.93:
                cmd = rng.choice(["pause_download", "resume_download", "pause_download",
                                  "resume_download", "cancel_download", "remove_download"])
                ident = rng.choice(live)
                burst.append((cmd, {"id": ident}, ident, None))
            elif roll < 0.96:
                burst.append(("clear_finished", {}, None, None))
            else:
                burst.append(("get_state", {}, None, None))
        keys = [(session.send(cmd, args), cmd, ident, pair) for cmd, args, ident, pair in burst]
        pair_ok = True
        for request, cmd, ident, pair in keys:
            ok, value, seq = session.result(request)
            stats[cmd, "ok" if ok else (value or "")[:70]] += 1
            if pair:
                pair_ok = bool(ok) if pair[1] == 0 else pair_ok and bool(ok)
                if pair[1] == 1:
                    stats[f"pair {pair[0]}", "both ok" if pair_ok else "not both ok"] += 1
                    if pair_ok:
                        pairs.append((ident, pair[0], request))
            if ok is None:
                findings.add("command never answered", f"{cmd} {ident or ''}")
                continue
            if cmd == "start_download" and ok:
                ids.append(value)
            elif ident and ok:
                last_ok[ident] = (cmd, request)
                trail[ident].append(cmd.split("_")[0] + (" (pair)" if pair else ""))
                if cmd == "remove_download":
                    removed_at[ident] = (seq, cmd)
            elif cmd == "clear_finished" and ok and value:
                # Which ones went is not told: forget every id that is no longer listed.
                present = listed(session, findings, "after clear_finished")
                for ident in ids:
                    if ident not in present and ident not in removed_at:
                        removed_at[ident] = (seq, cmd)
        time.sleep(rng.random() * 0.05)
    stats["bursts", ""] = bursts
    return ids, last_ok, removed_at, pairs, trail


def settle(session, findings, when):
    """Waits until nothing is queued, running or hashing; returns the listed downloads."""
    deadline = time.monotonic() + SETTLE_TIMEOUT
    while True:
        state = listed(session, findings, when)
        busy = [d for d in state.values() if d["state"] in ACTIVE or d.get("hashing")]
        if not busy:
            return state
        if time.monotonic() > deadline:
            for d in busy:
                findings.add("never settled", f"{when}: {d['id']} {d['state']} {d['dest_path']}")
            return state
        time.sleep(0.5)


def told(trail, ident):
    """The last controls a download was given."""
    steps = trail.get(ident, [])
    return ("... " if len(steps) > 10 else "") + ", ".join(steps[-10:]) if steps else "no control"


def check_storm(session, last_ok, removed_at, pairs, trail, settled, findings):
    with session.lock:
        updates = {k: list(v) for k, v in session.updates.items()}
        overshoot = dict(session.overshoot)
    for ident, (state, received, total, dest) in overshoot.items():
        findings.add("update with more received than its total",
                     f"{ident} {state}: {received} > {total} {dest} [{told(trail, ident)}]")
    completed_on = collections.defaultdict(list)
    with session.lock:
        views = list(session.last_view.values())
    for v in views:
        if v.get("state") == "completed":
            completed_on[key(v["dest_path"])].append(v)
    for path, vs in completed_on.items():
        if len(vs) > 1:
            findings.add("two completed downloads on one file (one lost its file)",
                         f"{path} <- " + "; ".join(
                f"{v['id'][:8]} /{v['url'].split('/', 3)[-1]} as {v['dest_path']}" for v in vs))
    for ident, (seq, how) in removed_at.items():
        late = [state for s, state in updates.get(ident, []) if s > seq]
        if late:
            findings.add("update after removal", f"{ident} ({how}): updates {', '.join(late)}")
        if ident in settled:
            findings.add("listed after removal", f"{ident} {settled[ident]['state']}")
    for ident, (cmd, _) in last_ok.items():
        if cmd == "pause_download" and ident in settled and settled[ident]["state"] != "paused":
            findings.add("pause answered ok but lost",
                         f"{ident} ended {settled[ident]['state']}")
    for ident, kind, resume in pairs:
        # Only when nothing sent after the pair was answered ok: that could have paused it.
        if last_ok.get(ident) == ("resume_download", resume) and ident in settled and \
                settled[ident]["state"] == "paused":
            findings.add("resume answered ok but lost",
                         f"{ident} after {kind} (request {resume}) ended paused "
                         f"{settled[ident]['dest_path']} [{told(trail, ident)}]")


def kept_files(session, removed_at):
    """A removed download that had completed keeps its file: path -> its URL."""
    with session.lock:
        views = [session.last_view.get(ident) for ident in removed_at]
    return {key(v["dest_path"]): v["url"] for v in views
            if v and v.get("state") == "completed"}


def users_of(seen, path):
    """Every download seen with this path: short id, URL path and last state."""
    return "; ".join(f"{v['id'][:8]} /{v['url'].split('/', 3)[-1]} {v.get('state')}"
                     f"{' via ' + v['dest_path'] if v['dest_path'] != path else ''}"
                     for v in seen.values() if key(v["dest_path"]) == key(path))


def difference(path, source, urls):
    """Where a file first differs from its source, and where in the source those bytes are; or
    which other source it wholly equals."""
    with open(path, "rb") as f:
        got = f.read()
    with open(source, "rb") as f:
        want = f.read()
    actual = hashlib.sha256(got).hexdigest()
    others = [u.split("/", 3)[-1] for u, p in sorted(urls.items())
              if p and "/slow/" not in u and source_digest(p) == actual]
    if others:
        return f"{len(got)} bytes, the whole of /{others[0]} instead"
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    text = f"{len(got)} bytes (source {len(want)}), first difference at {at}"
    probe = got[at:at + 64]
    if len(probe) == 64:
        found = want.find(probe)
        if found >= 0:
            text += f", whose bytes are the source's at {found} (shifted by {at - found})"
        else:
            text += ", whose bytes are not in the source"
    return text


def check_file(path, url, urls, seen, findings, what):
    source = urls.get(url)
    if not os.path.isfile(path):
        findings.add(f"{what} missing", f"{path} [seen: {users_of(seen, path)}]")
        return None
    if source is None:
        findings.add(f"{what} from a 404", path)
        return None
    actual = digest(path)
    if actual != source_digest(source):
        findings.add(f"{what} differs from its source",
                     f"{path}: {difference(path, source, urls)} [seen: {users_of(seen, path)}]")
    return actual


def check_files(home, urls, places, state, kept, seen, findings, when, left_behind=()):
    downloads_dir = os.path.join(home, "Downloads")
    data_dir = os.path.join(home, ".tovrin-downloads")
    owners = collections.defaultdict(list)
    for d in state.values():
        owners[key(d["dest_path"])].append(d["id"])
    for path, who in owners.items():
        if len(who) > 1:
            named = sorted({state[i]["dest_path"] for i in who})
            how = f" (named {' and '.join(named)})" if len(named) > 1 else ""
            findings.add("two downloads on one path", f"{when}: {path}{how} <- {', '.join(who)}")

    for d in state.values():
        if d["state"] == "completed" and d.get("total") is not None and \
                (d.get("received") or 0) > d["total"]:
            findings.add("completed with more received than its total",
                         f"{when}: {d['id']} {d['received']} > {d['total']} {d['dest_path']}")

    expected = set(places.crowd_files)  # every file a listed download may have on disk
    expected.update(left_behind)
    for path, content in places.crowd_files.items():
        try:
            with open(path, "rb") as f:
                if f.read() != content:
                    findings.add("file of the crowded folder changed", f"{when}: {path}")
        except OSError as e:
            findings.add("file of the crowded folder gone", f"{when}: {path}: {e.strerror}")
    for d in state.values():
        dest = key(d["dest_path"])
        expected.add(dest + ".tovrin.json")
        if d["state"] == "completed":
            expected.add(dest)
            actual = check_file(dest, d["url"], urls, seen, findings, f"{when}: completed file")
            if actual and d.get("sha256") and d["sha256"] != actual:
                findings.add("reported digest differs from the file", f"{when}: {dest}")
            if not os.path.isfile(dest + ".tovrin.json"):
                findings.add("completed without sidecar", f"{when}: {dest}")
        else:
            expected.add(dest)  # a failed digest keeps its file; a partial one is its own
            for i in range(max(1, d.get("segments") or 1)):
                expected.add(f"{dest}.part{i}")

    for path, url in kept.items():
        if path not in owners:
            expected.add(path)
            check_file(path, url, urls, seen, findings,
                       f"{when}: file of a removed completed download")

    for sidecar in glob.glob(os.path.join(downloads_dir, "**", "*.tovrin.json"), recursive=True):
        try:
            record = json.load(open(sidecar))
        except (OSError, ValueError) as e:
            findings.add("unreadable sidecar", f"{when}: {sidecar}: {e}")
            continue
        dest = sidecar[: -len(".tovrin.json")]
        who = owners.get(key(dest), [])
        if record.get("id") not in state:
            findings.add("sidecar of no listed download", f"{when}: {sidecar} ({record.get('id')}, "
                         f"{record.get('state')})")
        elif record["id"] not in who:
            findings.add("sidecar on another download's path",
                         f"{when}: {sidecar} names {record['id']}, path owned by {who}")
        elif (record.get("state") == "completed") != (state[record["id"]]["state"] == "completed"):
            findings.add("sidecar state differs from get_state",
                         f"{when}: {sidecar} {record.get('state')} vs "
                         f"{state[record['id']]['state']}")

    for path in glob.glob(os.path.join(data_dir, "*.json")):
        name = os.path.basename(path)
        if name in ("history.json", "settings.json"):
            continue
        try:
            record = json.load(open(path))
        except (OSError, ValueError) as e:
            findings.add("unreadable record", f"{when}: {name}: {e}")
            continue
        d = state.get(record.get("id"))
        if d is None:
            findings.add("record of no listed download", f"{when}: {name} ({record.get('state')}, "
                         f"{record.get('dest_path')})")
        elif key(record.get("dest_path", "")) != key(d["dest_path"]):
            findings.add("record path differs from get_state", f"{when}: {name}")
        elif d["state"] in ("completed", "cancelled"):
            findings.add("record of a finished download", f"{when}: {name} ({d['state']})")

    for root, _, files in os.walk(downloads_dir):
        for name in files:
            path = key(os.path.join(root, name))
            if path not in expected:
                findings.add("file left by no listed download", f"{when}: {path}")


def restart(program, home, urls, places, before, kept, seen, findings):
    session = StormSession(program, home)
    # Asked until two answers in a row agree, as the restore may still be under way.
    previous, state = None, {}
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        state = listed(session, findings, "after restart")
        if previous is not None and state.keys() == previous.keys() and state:
            break
        previous = state
        time.sleep(1)
    for ident, d in before.items():
        if d["state"] == "cancelled":
            continue
        back = state.get(ident)
        if back is None:
            findings.add("not restored", f"{ident} {d['state']} {d['dest_path']}")
        elif key(back["dest_path"]) != key(d["dest_path"]):
            findings.add("restored on another path", f"{ident}: {d['dest_path']} -> "
                         f"{back['dest_path']}")
        elif d["state"] == "completed" and back["state"] != "completed":
            findings.add("completed came back otherwise", f"{ident}: {back['state']}")
    for ident, back in state.items():
        if ident not in before:
            findings.add("restored but not listed before", f"{ident} {back['state']} "
                         f"{back['dest_path']}")
    # A cancelled download is not restored, and a cancel leaves the partial file of an HTTP
    # download that came as one stream at its name: only removing the download deletes it.
    left_behind = {key(d["dest_path"]) for d in before.values() if d["state"] == "cancelled"}
    check_files(home, urls, places, settle(session, findings, "after restart"), kept, seen,
                findings, "after restart", left_behind)
    session.proc.stdin.close()
    if session.proc.wait(60) != 0:
        findings.add("tdm-commands exit status", f"after restart: {session.proc.returncode}")


def main():
    program, home, www, base_url, seconds = sys.argv[1:6]
    seed = int(sys.argv[6]) if len(sys.argv) > 6 else int(time.time())
    rng = random.Random(seed)
    urls = sources(www, base_url)
    findings = Findings()
    stats = collections.Counter()
    print(f"storm: {seconds} s, seed {seed}, {len(urls)} URLs, home {home}", file=sys.stderr)

    places = Places(home)
    session = StormSession(program, home)
    ids, last_ok, removed_at, pairs, trail = storm(session, urls, places, float(seconds), rng,
                                                   findings, stats)
    if not session.alive():
        findings.add("tdm-commands died", f"status {session.proc.returncode}, last sent: " +
                     "; ".join(f"{cmd} {json.dumps(args)}" for cmd, args in session.sent))
        findings.report()
        findings.write(os.path.join(os.path.dirname(home), "findings.txt"))
        return 1
    print(f"storm over: {len(ids)} downloads started; settling", file=sys.stderr)
    settled = settle(session, findings, "after the storm")
    check_storm(session, last_ok, removed_at, pairs, trail, settled, findings)

    for ident, d in settled.items():
        if d["state"] in ("paused", "failed"):
            ok, value, _ = session.call("resume_download", {"id": ident})
            if not ok:
                findings.add("resume refused at the end", f"{ident} {d['state']}: {value}")
    print("resumed what was paused or failed; settling", file=sys.stderr)
    final = settle(session, findings, "after resuming")
    kept = kept_files(session, removed_at)
    with session.lock:
        seen = dict(session.last_view)
    check_files(home, urls, places, final, kept, seen, findings, "after resuming")

    session.proc.stdin.close()
    if session.proc.wait(120) != 0:
        findings.add("tdm-commands exit status", f"{session.proc.returncode}")
    restart(program, home, urls, places, final, kept, seen, findings)

    states = collections.Counter(d["state"] for d in final.values())
    print("commands (answer: count):")
    for (cmd, answer), count in sorted(stats.items()):
        print(f"  {cmd} {answer}: {count}")
    print("listed at the end: " + ", ".join(f"{k} {v}" for k, v in sorted(states.items())))
    findings.report()
    if findings.kinds:
        findings.write(os.path.join(os.path.dirname(home), "findings.txt"))
    return 1 if findings.kinds else 0


if __name__ == "__main__":
    sys.exit(main())
