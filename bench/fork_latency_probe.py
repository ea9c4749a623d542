#!/usr/bin/env python3
"""How long `os.fork()` takes in a process using the module while its calls
end in the ways most likely to keep a thread inside libcurl: the worst, the
99th percentile and the median over many forks (each child `os._exit`s at
once; the time is the parent's, fork handlers included).

A measurement, not a test. Each scenario runs in a process of its own, whose
main thread runs an asyncio loop that forks every --interval-ms and right
after each of its calls ends, while threads of its own make blocking calls:

- idle: the module imported and a client made, no calls (the cost of a
  fork of such a process, to read the others against);
- slow resolver: every call goes to a host whose getaddrinfo sleeps 10 s
  and fails (tests/fakes/slow_resolver.c, preloaded), ended by wait_for, by
  cancelling its future, or by its time limit (on the runtime and on the
  blocking threads);
- stalled peers: the same endings against a local server that accepts and
  never answers and one that never accepts (its listen backlog is full, so
  the connection's SYN is never answered);
- burst: rounds of --burst gathered `_async` calls against a local nginx
  (bench/support/nginx.py), cleartext and HTTPS over HTTP/2 (the SDK trusts
  its self-signed certificate through SSL_CERT_FILE), the loop forking
  between its turns while each round is in flight.

    PYTHONPATH=build/dev/python python3 bench/fork_latency_probe.py [--secs 20] [--interval-ms 5]
                                                                    [--burst 1000] [--scenarios ...]

The load average is printed first and last: the machine's other work shows
in every figure.
"""

import argparse
import asyncio
import json
import math
import os
import random
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from fakes import slow_resolver  # noqa: E402
from support.nginx import Nginx  # noqa: E402

SLOW_HOST = "slow-host.invalid"
SLOW_RESOLVER_SECS = 10
SANDBOX = {"sandbox_id": "sb-probe", "namespace": "default", "status": "running",
           "resources": {"cpus": 1.0, "memory_mb": 1, "disk_mb": 1}}
PATH = "/v1/namespaces/default/sandboxes/sb-probe"
SCENARIOS = ["idle", "slow_resolver", "stalled_peers", "burst_cleartext", "burst_https2"]


# --- the scenarios' own processes ---------------------------------------------


class Forks:
    def __init__(self):
        self.ms = []

    def fork(self):
        started = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        self.ms.append((time.perf_counter() - started) * 1000)
        os.waitpid(pid, 0)


class Counts:
    """Calls ended, by how; bumped from the loop and from the threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.by = {}

    def add(self, how, n=1):
        with self.lock:
            self.by[how] = self.by.get(how, 0) + n


def ending(outcome):
    if isinstance(outcome, asyncio.CancelledError):
        return "cancelled"
    if isinstance(outcome, BaseException):
        args = getattr(outcome, "args", ())
        if len(args) == 3 and "timed out" in str(args[2]):
            return "time limit"
        return f"error {args[0]}" if args and isinstance(args[0], str) else type(outcome).__name__
    return "answered"


def blocking_callers(call, counts, stop, n):
    """`n` threads calling `call` until `stop`: each call ends by its time
    limit on the thread's own driver."""

    def run():
        while not stop.is_set():
            try:
                call()
                counts.add("answered")
            except Exception as e:  # noqa: BLE001 - counted by how it ended
                counts.add(ending(e))

    threads = [threading.Thread(target=run, daemon=True) for _ in range(n)]
    for t in threads:
        t.start()
    return threads


async def ended_calls(make, forks, counts, until, width=3):
    """Calls from `make` ended by dropping them: half by wait_for, half by
    cancelling the futures after a while; forks right after each ending,
    and again after one turn of the loop, when the runtime removes them."""
    rng = random.Random(11)
    while time.monotonic() < until:
        limit = rng.uniform(0.02, 0.2)
        if rng.random() < 0.5:
            try:
                await asyncio.wait_for(asyncio.gather(*(make() for _ in range(width))), limit)
                counts.add("answered", width)
            except asyncio.TimeoutError:
                counts.add("wait_for", width)
        else:
            futures = [make() for _ in range(width)]
            await asyncio.wait(futures, timeout=limit)
            for f in futures:
                f.cancel()
            counts.add("cancelled", width)
        forks.fork()
        await asyncio.sleep(0)
        forks.fork()


async def limited_calls(make, forks, counts, until, width=3):
    """`_async` calls that end by their own time limit, on the runtime; a
    fork right after each round."""
    while time.monotonic() < until:
        outcomes = await asyncio.gather(*(make() for _ in range(width)), return_exceptions=True)
        for o in outcomes:
            counts.add(ending(o))
        forks.fork()


async def steady_forks(forks, interval, until):
    while time.monotonic() < until:
        forks.fork()
        await asyncio.sleep(interval)


def threads_now():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


async def scenario(args):
    import corvinthal._cloud_sdk as m

    forks, counts, stop = Forks(), Counts(), threading.Event()
    until = time.monotonic() + args.secs
    interval = args.interval_ms / 1000
    jobs = [steady_forks(forks, interval, until)]
    callers = []
    bursts = []
    if args.scenario == "idle":
        m.CloudSandboxClient("http://127.0.0.1:9")
    elif args.scenario in ("slow_resolver", "stalled_peers"):
        urls = ([f"http://{SLOW_HOST}:8080"] if args.scenario == "slow_resolver"
                else [f"http://127.0.0.1:{p}" for p in args.ports])
        for url in urls:
            free = m.CloudSandboxProxyClient(url, "sb")
            limited = m.CloudSandboxProxyClient(url, "sb", request_timeout_sec=0.1)
            jobs.append(ended_calls(free.health_json_async, forks, counts, until))
            jobs.append(limited_calls(limited.health_json_async, forks, counts, until))
            callers += blocking_callers(limited.health_json, counts, stop, 2)
    else:
        client = m.CloudSandboxClient(args.base)
        client.get_sandbox_json("sb-probe")  # connections and a TLS session to start from

        async def rounds():
            while time.monotonic() < until:
                gathered = asyncio.gather(*(client.get_sandbox_json_async("sb-probe") for _ in range(args.burst)),
                                          return_exceptions=True)
                in_flight = 0
                while not gathered.done():
                    forks.fork()
                    in_flight += 1
                    await asyncio.sleep(0)
                for o in gathered.result():
                    counts.add(ending(o))
                bursts.append(in_flight)

        jobs.append(rounds())
    threads_seen = [threads_now()]

    async def watch_threads():
        while time.monotonic() < until:
            threads_seen.append(threads_now())
            await asyncio.sleep(0.5)

    await asyncio.gather(*jobs, watch_threads())
    stop.set()
    for t in callers:
        t.join()
    out = {"scenario": args.scenario, "fork_ms": forks.ms, "calls": counts.by, "max_threads": max(threads_seen)}
    if bursts:
        out["forks_per_burst"] = sum(bursts) / len(bursts)
    print(json.dumps(out), flush=True)
    # Resolver threads left behind may still sleep in the shim.
    os._exit(0)


# --- stalled peers, served by the driver -------------------------------------


class StalledPeers:
    """Two listening sockets on 127.0.0.1: one whose connections are
    accepted, read and never answered, and one that never accepts, its
    backlog filled at the start so that the kernel drops every later SYN."""

    def __init__(self):
        self.answerless = socket.create_server(("127.0.0.1", 0), backlog=4096)
        self.unaccepting = socket.socket()
        self.unaccepting.bind(("127.0.0.1", 0))
        self.unaccepting.listen(0)
        self.fillers = []
        port = self.unaccepting.getsockname()[1]
        for _ in range(2):  # one queued connection fills a backlog of 0; one more is left hanging
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            self.fillers.append(s)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.answerless, selectors.EVENT_READ)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def ports(self):
        return [self.answerless.getsockname()[1], self.unaccepting.getsockname()[1]]

    def _serve(self):
        while not self.stop.is_set():
            for key, _ in self.selector.select(0.1):
                if key.fileobj is self.answerless:
                    conn, _ = self.answerless.accept()
                    conn.setblocking(False)
                    self.selector.register(conn, selectors.EVENT_READ)
                    continue
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    self.selector.unregister(key.fileobj)
                    key.fileobj.close()

    def close(self):
        self.stop.set()
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        for s in self.fillers + [self.unaccepting]:
            s.close()


# --- the driver ----------------------------------------------------------------


def percentile(sorted_ms, q):  # nearest rank
    return sorted_ms[max(0, math.ceil(q * len(sorted_ms)) - 1)]


def run_scenario(name, args, env, extra):
    cmd = [sys.executable, os.path.abspath(__file__), "--scenario", name, "--secs", str(args.secs),
           "--interval-ms", str(args.interval_ms), "--burst", str(args.burst)] + extra
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=args.secs * 4 + 60)
    if r.returncode != 0 or not r.stdout.strip():
        print(f"{name}: the scenario's process failed (status {r.returncode}):\n{r.stderr[-2000:]}", flush=True)
        return
    out = json.loads(r.stdout.splitlines()[-1])
    ms = sorted(out["fork_ms"])
    calls = ", ".join(f"{k} {v}" for k, v in sorted(out["calls"].items())) or "none"
    extra_text = f", {out['forks_per_burst']:.0f} forks per burst" if "forks_per_burst" in out else ""
    print(f"{name:16s} {len(ms):6d} forks  max {ms[-1]:8.2f} ms  p99 {percentile(ms, 0.99):7.2f} ms  "
          f"median {percentile(ms, 0.5):6.2f} ms  (calls ended: {calls}; up to {out['max_threads']} threads"
          f"{extra_text})", flush=True)


def drive(args):
    print(f"load average at start: {os.getloadavg()}", flush=True)
    with tempfile.TemporaryDirectory(prefix="cvt-fork-probe-") as d:
        for name in args.scenarios:
            env = dict(os.environ)
            extra = []
            if name == "slow_resolver":
                env = slow_resolver.environment(slow_resolver.build(d), SLOW_HOST, SLOW_RESOLVER_SECS)
                run_scenario(name, args, env, extra)
            elif name == "stalled_peers":
                peers = StalledPeers()
                try:
                    run_scenario(name, args, env, ["--ports"] + [str(p) for p in peers.ports])
                finally:
                    peers.close()
            elif name.startswith("burst_"):
                tls = name == "burst_https2"
                with Nginx({PATH: ("application/json", json.dumps(SANDBOX))}, tls=tls) as server:
                    if tls:
                        env["SSL_CERT_FILE"] = server.cert_file
                    run_scenario(name, args, env, ["--base", server.https2_url if tls else server.url])
            else:
                run_scenario(name, args, env, extra)
    print(f"load average at end: {os.getloadavg()}", flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--secs", type=float, default=20.0, help="how long each scenario runs")
    p.add_argument("--interval-ms", type=float, default=5.0, help="between the steady forks")
    p.add_argument("--burst", type=int, default=1000)
    p.add_argument("--scenarios", nargs="+", choices=SCENARIOS, default=SCENARIOS)
    p.add_argument("--scenario", choices=SCENARIOS, help=argparse.SUPPRESS)
    p.add_argument("--ports", type=int, nargs="*", help=argparse.SUPPRESS)
    p.add_argument("--base", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.scenario:
        asyncio.run(scenario(args))
    else:
        drive(args)


if __name__ == "__main__":
    main()
