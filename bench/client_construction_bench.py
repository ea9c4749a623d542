#!/usr/bin/env python3
"""Making clients: CloudSandboxClient (two HTTP clients, each with its own
connection pool and TLS trust) beside httpx.Client (one pool with TLS trust
loaded) and requests.Session (whose trust is only loaded at its first
request), in one run.

The first construction of the process is shown apart: it starts the runtime
and reads the system's trust store once. For the rest: the median, p99 and
largest time per construction, and the longest stretch for which another
Python thread could not run while constructions went on (the interpreter lock
held without a break).

    python3 bench/client_construction_bench.py [--count 2000]

`httpx` and `requests` are installed with pip when missing.
"""

import argparse
import sys
import threading
import time

from support.peers import ensure_installed

PEERS = ("httpx", "requests")
URL = "https://api.example.invalid"


class LockWatch:
    """A thread that notes the longest time it was kept from running."""

    def __init__(self):
        self.longest = 0.0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        last = time.perf_counter()
        while not self._stop:
            now = time.perf_counter()
            self.longest = max(self.longest, now - last)
            last = now

    def __enter__(self):
        self._thread.start()
        time.sleep(0.01)
        self.longest = 0.0
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join()


def measure(make, count):
    first_start = time.perf_counter()
    keep = make()
    first = time.perf_counter() - first_start
    times = []
    with LockWatch() as watch:
        for _ in range(count):
            start = time.perf_counter()
            keep = make()
            times.append(time.perf_counter() - start)
    del keep
    times.sort()
    return {
        "first": first,
        "median": times[len(times) // 2],
        "p99": times[min(len(times) - 1, len(times) * 99 // 100)],
        "max": times[-1],
        "lock": watch.longest,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=2000)
    args = ap.parse_args()
    ensure_installed(*PEERS)
    # Forces the other thread in every 0.1 ms that the lock is free to take.
    sys.setswitchinterval(0.0001)

    import httpx
    import requests

    import corvinthal._cloud_sdk as sdk

    def close_httpx():
        c = httpx.Client()
        c.close()
        return c

    makers = {
        "CloudSandboxClient": lambda: sdk.CloudSandboxClient(URL),
        "httpx.Client": close_httpx,
        "requests.Session": requests.Session,
    }
    results = {name: measure(make, args.count) for name, make in makers.items()}
    base = results["CloudSandboxClient"]["median"]
    print(f"client construction, {args.count} each after the first:")
    for name, r in results.items():
        print(f"  {name:20s} first {r['first'] * 1e3:8.2f} ms  median {r['median'] * 1e3:7.3f} ms"
              f"  p99 {r['p99'] * 1e3:7.3f} ms  max {r['max'] * 1e3:7.3f} ms"
              f"  longest lock hold {r['lock'] * 1e3:7.3f} ms"
              f"  median ratio to CloudSandboxClient {r['median'] / base:7.2f}")


if __name__ == "__main__":
    main()
