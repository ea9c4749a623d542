#!/usr/bin/env python3
"""How long CloudApiClient.push_filesystem_files takes to fail when one of
the object-store origins of its parts accepts connections and never answers,
beside the same push with every origin healthy.

The fake platform (a process of its own) hands out the targets of 20 parts
over 4 origins in turn: three are its own sink, one is a socket of this
probe that listens and is never read from (the kernel completes the
connections; nothing answers). A part upload that moves no byte for the
client's stall limit (60 s) fails its attempt; a part has five attempts.
The probe prints both times, the error, and how many connections the silent
origin was sent. Loopback only; the silent push takes about five and a half
minutes.

    PYTHONPATH=build/dev/python python3 bench/upload_stall_probe.py
"""

import hashlib
import json
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from fakes.client import FakePlatform  # noqa: E402

PROJECT = "proj"
PARTS = 20


def files(tag):
    """Twenty small files of distinct content: one part each."""
    return [(f"f{i:02}", f"{tag} part {i}\n".encode() * 64) for i in range(PARTS)]


def push(client, name, tag):
    start = time.monotonic()
    try:
        client.push_filesystem_files(PROJECT, name, files(tag), [], [], [], "m", "main")
        outcome = "ok"
    except Exception as e:  # noqa: BLE001 - the probe shows whatever ended it
        outcome = f"{type(e).__name__}: {e.args[-1] if e.args else e}"
    return time.monotonic() - start, outcome


def backlog_count(listener):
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


def main():
    import corvinthal._cloud_sdk as sdk

    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)
    silent_origin = f"http://127.0.0.1:{silent.getsockname()[1]}"
    with FakePlatform() as fake:
        fake.control("POST", "storage/config", {"project": PROJECT})
        for name in ("healthy", "stalled"):
            fake.control("POST", "storage/repos", {"project": PROJECT, "name": name, "kind": "filesystem"})
        client = sdk.CloudApiClient(fake.url, "key")

        fake.control("POST", "storage/publication", {"sinks": [None, None, None]})
        healthy_secs, healthy = push(client, "healthy", "healthy")
        fake.control("POST", "storage/publication", {"sinks": [None, None, None, silent_origin]})
        stalled_secs, stalled = push(client, "stalled", "stalled")
        state = json.loads(fake.control("GET", f"storage/publication/{PROJECT}/stalled"))

    print(f"{PARTS} parts over 4 origins, stall limit 60 s, 5 attempts a part")
    print(f"  every origin healthy: {healthy_secs:8.3f} s  {healthy}")
    print(f"  one origin silent:    {stalled_secs:8.3f} s  {stalled}")
    landed = sum(hashlib.sha256(data).hexdigest() in state["blobs"] for _, data in files("stalled"))
    print(f"  connections the silent origin was sent: {backlog_count(silent)}"
          f" (5 parts x 5 attempts = 25); parts that landed elsewhere: {landed}")
    print(f"  ratio: {stalled_secs / healthy_secs:.0f}x; per attempt: {stalled_secs / 5:.1f} s")


if __name__ == "__main__":
    main()
