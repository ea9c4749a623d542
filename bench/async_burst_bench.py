#!/usr/bin/env python3
"""Bursts of gathered `_async` calls on warm connections, against a server
that is not the bottleneck, beside aiohttp and beside other builds of the
module, in one run.

nginx runs two workers (bench/support/nginx.py), each able to serve far more
than one client process asks, on three roads: cleartext HTTP/1.1, HTTPS over
HTTP/1.1 (TLS 1.3, ALPN http/1.1) and HTTPS over HTTP/2. Every side is a
process of its own holding one client across the run: a
`CloudSandboxClient` of each build measured, and an aiohttp session (its
connector's default limit of 100 connections, as the SDK's clients hold).
On each road a side first runs one burst that opens its connections (shown
apart: "first burst"), then the measured bursts, the sides taking turns
burst by burst so that the machine's drift falls on all alike. A burst is
N `get_sandbox_json_async` calls (aiohttp: N GETs read as text) gathered on
one asyncio loop.

For each side: the median burst's calls per second, the process's CPU time
per burst (all its threads), the connections it holds to nginx after the
bursts and how many it opened during the measured ones (0 on warm
connections). The ratios are medians of each burst's ratio to the burst of
the other side next to it: the first SDK build against aiohttp, and against
each other build (`--build NAME=PATH`, where PATH is the directory to put on
PYTHONPATH for that build's `corvinthal`; the first build given, or this
tree's build/dev/python, is the one judged).

Then, on each TLS road, each build's first burst at its bound: a new client
(a new process) holding 100 idle connections to the cleartext origin sends
its first 300 calls to the TLS origin; how long they take and how many of
the idle connections they closed (HTTP/1.1 needs a connection per call in
flight; HTTP/2 shares a few).

    python3 bench/async_burst_bench.py [--calls 1000] [--bursts 5] [--roads cleartext,https1,https2]
                                       [--build new=build/dev/python --build old=/path/to/old/python]

scripts/bench runs it with this tree's build alone beside aiohttp.
"""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# The same answer as the sequential benchmark's.
from sandbox_client_bench import PATH, SANDBOX  # noqa: E402


# --- a side: one process, one client, bursts on command -----------------------

def own_connections(port):
    """This process's established TCP connections to `port`, by their local
    ends: the sockets among its descriptors that the kernel lists so."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ends = set()
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if (int(fields[2].rsplit(":", 1)[1], 16) == port and fields[3] == "01"
                            and fields[9] in inodes):
                        ends.add(fields[1])
        except OSError:
            pass
    return ends


def run_side(kind, url, calls):
    port = int(url.rsplit(":", 1)[1])
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    closing = []
    if kind == "sdk":
        import corvinthal._cloud_sdk as sdk

        client = sdk.CloudSandboxClient(url)

        def make():
            return [client.get_sandbox_json_async("sb-bench") for _ in range(calls)]
    else:
        import ssl

        import aiohttp

        cert = os.environ.get("SSL_CERT_FILE")
        context = ssl.create_default_context(cafile=cert) if url.startswith("https:") else None

        async def open_session():
            return aiohttp.ClientSession(trust_env=False, connector=aiohttp.TCPConnector(limit=100, ssl=context or True))

        session = loop.run_until_complete(open_session())
        closing.append(session.close)

        async def one():
            async with session.get(url + PATH) as resp:
                return await resp.text()

        def make():
            return [one() for _ in range(calls)]

    async def burst():
        start = time.perf_counter()
        cpu = time.process_time()
        await asyncio.gather(*make())
        return time.perf_counter() - start, time.process_time() - cpu

    print(json.dumps({"ready": True}), flush=True)
    seen = set()
    for line in sys.stdin:
        if line.strip() != "burst":
            break
        secs, cpu = loop.run_until_complete(burst())
        now = own_connections(port)
        print(json.dumps({"secs": secs, "cpu": cpu, "connections": len(now), "new": len(now - seen)}), flush=True)
        seen = now
    for close in closing:
        loop.run_until_complete(close())


def run_first_burst_at_bound(tls_url, clear_url, calls):
    """One client at its bound with idle connections to the cleartext
    origin, then its first burst to the TLS origin: how long that burst
    takes and how many of the idle connections it closed."""
    import corvinthal._cloud_sdk as sdk

    clear_port = int(clear_url.rsplit(":", 1)[1])
    b = sdk.CloudSandboxClient(tls_url)
    a = b.connect_proxy(clear_url, "sb")

    async def main():
        await asyncio.gather(*[a.list_processes_json_async() for _ in range(1000)])
        before = own_connections(clear_port)
        start = time.perf_counter()
        await asyncio.gather(*[b.get_sandbox_json_async("sb-bench") for _ in range(calls)])
        secs = time.perf_counter() - start
        return secs, before, own_connections(clear_port)

    secs, before, after = asyncio.run(main())
    print(json.dumps({"secs": secs, "idle_before": len(before), "closed": len(before - after)}), flush=True)


# --- the run -------------------------------------------------------------------

def child_env(cert, pythonpath):
    env = dict(os.environ)
    if cert:
        env["SSL_CERT_FILE"] = cert
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    return env


class Side:
    def __init__(self, name, kind, url, calls, cert, pythonpath=None):
        env = child_env(cert, pythonpath)
        self.name = name
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--side", kind, "--url", url,
                                      "--calls", str(calls)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self._read()
        self.first = None
        self.bursts = []

    def _read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"{self.name}: the side's process ended (its error above)")
        return json.loads(line)

    def burst(self):
        self.proc.stdin.write("burst\n")
        self.proc.stdin.flush()
        return self._read()

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait(30)


def median(values):
    return statistics.median(values)


def run_road(road, url, cert, builds, calls, bursts):
    print(f"\n{road}: {url}, bursts of {calls} gathered calls, {bursts} measured after the first")
    sides = [Side(name, "sdk", url, calls, cert, path) for name, path in builds]
    sides.append(Side("aiohttp", "aiohttp", url, calls, cert))
    try:
        for s in sides:
            s.first = s.burst()
        for _ in range(bursts):
            for s in sides:
                s.bursts.append(s.burst())
    finally:
        for s in sides:
            s.close()
    print(f"  {'side':24s} {'calls/s':>9s} {'CPU/burst':>10s} {'first burst':>12s} {'connections':>12s}")
    for s in sides:
        secs = median([b["secs"] for b in s.bursts])
        cpu = median([b["cpu"] for b in s.bursts])
        # New: connections not there after the burst before (each burst
        # counts them at its end; on warm connections none).
        new = sum(b["new"] for b in s.bursts)
        print(f"  {s.name:24s} {calls / secs:9.0f} {cpu:9.3f}s {s.first['secs']:11.3f}s "
              f"{s.bursts[-1]['connections']:>5d}, {new} new")
    judged = sides[0]

    def ratio(other):
        return median([o["secs"] / j["secs"] for j, o in zip(judged.bursts, other.bursts)])

    for other in sides[1:]:
        print(f"  {judged.name} / {other.name}: {ratio(other):.2f}x the calls per second "
              "(median of the bursts' ratios)")


def first_bursts_at_bound(road, url, clear_url, cert, builds, calls, repeats):
    print(f"\n{road}, a client's first burst of {calls} calls while it holds 100 idle connections to the "
          f"cleartext origin ({repeats} runs each, a new process each, builds in turn):")
    runs = {name: [] for name, _ in builds}
    for _ in range(repeats):
        for name, path in builds:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--side", "first-at-bound", "--url", url,
                                  "--clear", clear_url, "--calls", str(calls)],
                                 env=child_env(cert, path), capture_output=True, text=True, timeout=120)
            if out.returncode != 0:
                raise SystemExit(f"{name}: the first burst's process failed:\n{out.stderr}")
            runs[name].append(json.loads(out.stdout.splitlines()[-1]))
    for name, got in runs.items():
        secs = " ".join(f"{r['secs']:.3f}" for r in got)
        closed = " ".join(f"{r['closed']}/{r['idle_before']}" for r in got)
        print(f"  {name:24s} first burst {secs} s; idle connections closed {closed}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--side", choices=["sdk", "aiohttp", "first-at-bound"], help=argparse.SUPPRESS)
    parser.add_argument("--url", help=argparse.SUPPRESS)
    parser.add_argument("--clear", help=argparse.SUPPRESS)
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--bursts", type=int, default=5)
    parser.add_argument("--roads", default="cleartext,https1,https2")
    parser.add_argument("--build", action="append", default=[], metavar="NAME=PATH")
    parser.add_argument("--workers", type=int, default=2, help="nginx workers")
    parser.add_argument("--first-runs", type=int, default=3,
                        help="runs of the first burst at the bound per TLS road (0: none)")
    args = parser.parse_args()
    if args.side == "first-at-bound":
        run_first_burst_at_bound(args.url, args.clear, args.calls)
        return
    if args.side:
        run_side(args.side, args.url, args.calls)
        return

    from support.nginx import Nginx
    from support.peers import ensure_installed

    ensure_installed("aiohttp")
    builds = []
    for b in args.build:
        name, _, path = b.partition("=")
        if not path:
            raise SystemExit(f"--build {b}: give NAME=PATH")
        builds.append((name, os.path.abspath(path)))
    if not builds:
        builds = [("this build", os.environ.get("PYTHONPATH") or os.path.join(HERE, "..", "build", "dev", "python"))]
    print(f"load average {os.getloadavg()[0]:.2f}; nginx with {args.workers} workers")
    answers = {PATH: ("application/json", json.dumps(SANDBOX)),
               "/api/v1/processes": ("application/json", json.dumps({"processes": []}))}
    with Nginx(answers, tls=True, workers=args.workers) as server:
        urls = {"cleartext": server.url, "https1": server.https1_url, "https2": server.https2_url}
        for road in args.roads.split(","):
            if road not in urls:
                raise SystemExit(f"unknown road {road!r}: cleartext, https1 or https2")
            run_road(road, urls[road], server.cert_file if road != "cleartext" else None, builds, args.calls,
                     args.bursts)
            if road != "cleartext" and args.first_runs:
                first_bursts_at_bound(road, urls[road], server.url, server.cert_file, builds, 3 * 100,
                                      args.first_runs)
    print(f"\nload average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
