#!/usr/bin/env python3
"""How CloudApiClient.push_filesystem_files fares, at the client's stall
limit for uploads to signed URLs (60 s), against object stores that are
slow but moving, silent, or slow to answer: each scenario's time and
outcome, and what the store saw (its requests, and those whose client went
before the answer: attempts the client cut).

Every scenario runs in a process of its own, all at once, each with a fake
platform of its own (a process of its own) whose signed URLs name the
store in front of it:

    slow-300k   one 300 KB part; the store reads 2 KB/s with a 16 KB
                receive buffer (a slow link: its TCP window sets the pace)
    slow-4m     one 4 MiB part; 40 KB/s, 64 KB receive buffer
    slow-head   one small part; the answer's head (140 bytes) comes at 2
                bytes a second
    silent      one small part; the store accepts and never answers
    late        one small part; the store answers 75 s after the body
                (a stall: it must fail)
    one-silent  20 small parts over 4 origins, one of which is silent, the
                others the fake's own sink; beside it the same push with
                every origin healthy

A part has five attempts. A push not ended after --cap seconds (900) is
cancelled and reported so. Loopback only; the whole run takes as long as its
longest scenario (minutes). Run it against any build:

    PYTHONPATH=build/dev/python python3 bench/upload_stall_probe.py [SCENARIO ...]
"""

import argparse
import hashlib
import json
import os
import socket
import subprocess
import sys
import signal
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from fakes.client import FakePlatform  # noqa: E402
from fakes.paced_store import PacedStore  # noqa: E402

PROJECT = "proj"
PARTS = 20

# name: (what it is, receive buffer of the store, path segments, part size)
PACED = {
    "slow-300k": ("300 KB part, store reads 2 KB/s, 16 KB receive buffer", 16 << 10, "read-2048", 300_000),
    "slow-4m": ("4 MiB part, store reads 40 KB/s, 64 KB receive buffer", 64 << 10, "read-40960", 4 << 20),
    "slow-head": ("answer head (140 bytes) at 2 bytes/s", 0, "head-500/pad-140", 1000),
    "late": ("store answers 75 s after the body", 0, "wait-75000", 1000),
}
ORDER = ["slow-300k", "slow-4m", "slow-head", "silent", "late", "one-silent"]


def noise(n, seed):
    """n bytes no two scenarios share."""
    out = bytearray()
    block = seed.encode()
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])


class Capped(Exception):
    pass


def on_alarm(signum, frame):
    raise Capped()


def push(client, name, files, cap):
    """(seconds, outcome) of one push; one not ended once `cap` seconds have
    passed is cancelled (the push keeps the interpreter lock while it waits,
    and lets it go to run signal handlers, on the main thread)."""
    start = time.monotonic()
    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, cap)
    try:
        client.push_filesystem_files(PROJECT, name, files, [], [], [], "m", "main")
        outcome = "ok"
    except Capped:
        outcome = f"not ended after {cap:.0f} s"
    except Exception as e:  # noqa: BLE001 - the probe shows whatever ended it
        outcome = f"{type(e).__name__}: {e.args[-1] if e.args else e}"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    return time.monotonic() - start, outcome


def accepted(listener):
    """Connections waiting in the listener's backlog, accepted and closed."""
    listener.setblocking(False)
    n = 0
    while True:
        try:
            conn, _ = listener.accept()
        except BlockingIOError:
            return n
        conn.close()
        n += 1


def silent_listener():
    """A store that accepts (the kernel completes the connections) and never answers."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s, f"http://127.0.0.1:{s.getsockname()[1]}"


def one(scenario, cap):
    """Runs one scenario; its lines of report."""
    import corvinthal._cloud_sdk as sdk

    with FakePlatform() as fake, tempfile.TemporaryDirectory(prefix="cvt-stall-probe-") as sink_dir:
        fake.control("POST", "storage/config", {"project": PROJECT})
        for name in ("probe", "healthy"):
            fake.control("POST", "storage/repos", {"project": PROJECT, "name": name, "kind": "filesystem"})
        client = sdk.CloudApiClient(fake.url, "key")

        if scenario in PACED:
            what, rcvbuf, segments, size = PACED[scenario]
            with PacedStore(rcvbuf, sink_dir) as store:
                fake.control("POST", "storage/publication", {"sink": f"{store.url}/{segments}", "sink_dir": sink_dir})
                secs, outcome = push(client, "probe", [("f", noise(size, scenario))], cap)
                seen = store.requests()
            cut = sum(not r["answered"] for r in seen)
            return [f"{what}: {secs:8.1f} s  {outcome}  (store saw {len(seen)} attempts, {cut} cut by the client)"]

        silent, silent_origin = silent_listener()
        try:
            if scenario == "silent":
                fake.control("POST", "storage/publication", {"sink": silent_origin})
                secs, outcome = push(client, "probe", [("f", noise(1000, scenario))], cap)
                return [f"silent store (accepts, never answers): {secs:8.1f} s  {outcome}"
                        f"  (connections it was sent: {accepted(silent)})"]
            files = [(f"f{i:02}", noise(1000, f"{scenario}{i}")) for i in range(PARTS)]
            fake.control("POST", "storage/publication", {"sinks": [None, None, None]})
            healthy_secs, healthy = push(client, "healthy", [(p, d[::-1]) for p, d in files], cap)
            fake.control("POST", "storage/publication", {"sinks": [None, None, None, silent_origin]})
            secs, outcome = push(client, "probe", files, cap)
            state = json.loads(fake.control("GET", f"storage/publication/{PROJECT}/probe"))
            landed = sum(hashlib.sha256(d).hexdigest() in state["blobs"] for _, d in files)
            return [f"{PARTS} parts over 4 origins, one silent: {secs:8.1f} s  {outcome}",
                    f"  (every origin healthy: {healthy_secs:.3f} s {healthy}; connections the silent origin was"
                    f" sent: {accepted(silent)} of 5 parts x 5 attempts; parts landed elsewhere: {landed})"]
        finally:
            silent.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("scenarios", nargs="*", metavar="SCENARIO", help=" ".join(ORDER))
    parser.add_argument("--cap", type=float, default=900.0)
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if unknown := set(args.scenarios) - set(ORDER):
        parser.error(f"no scenario {', '.join(sorted(unknown))}")
    if args.one:
        print("\n".join(one(args.one, args.cap)), flush=True)
        return
    import corvinthal._cloud_sdk as sdk

    print(f"module: {os.path.dirname(sdk.__file__)}; stall limit 60 s, 5 attempts a part", flush=True)
    runs = [(s, subprocess.Popen([sys.executable, __file__, "--one", s, "--cap", str(args.cap)],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
            for s in args.scenarios or ORDER]
    for scenario, proc in runs:
        out, _ = proc.communicate()
        print(out.rstrip() if proc.returncode == 0 else f"{scenario}: the probe failed ({proc.returncode}):\n{out}",
              flush=True)


if __name__ == "__main__":
    main()
