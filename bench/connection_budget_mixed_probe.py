#!/usr/bin/env python3
"""The client's connection budget under mixed load, seen from outside: one
client and the clients derived from it (one budget) calling several origins
at once for a while, HTTP/1.1 and HTTP/2 mixed, with peers that stall in
connect, in the TLS handshake and in the answer, calls cancelled at every
stage (waiting for a connection, connecting, in the handshake, waiting for
the answer) and calls that run out of time. Prints, per pass:

- calls made, answered, failed (by kind), cancelled, and those that outlived
  their time limit or their cancellation by more than a margin (a call that
  never ends is a fault);
- the most connections open at once to all origins (at most 100) and the
  most socket descriptors held;
- socket descriptors held once the load is over, and whether a quick call to
  each well-behaved origin then succeeds.

The second pass runs in a child process under a descriptor limit of 256,
most of it held by the program.

    PYTHONPATH=build/dev/python python3 bench/connection_budget_mixed_probe.py [seconds]
"""

import asyncio
import collections
import json
import os
import random
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from fakes.client import FakePlatform  # noqa: E402
from helpers import http2_proxy, make_certificates, socket_descriptors_to  # noqa: E402

BOUND = 100
IN_FLIGHT = 400
MARGIN = 5.0
LIMIT = 2.0  # the derived clients' time limit, seconds


class Stalls:
    """Peers that stall: one whose backlog is full (connect never
    completes), one that accepts and never speaks (TLS never completes)."""

    def __init__(self):
        self.full = socket.socket()
        self.full.bind(("127.0.0.1", 0))
        self.full.listen(0)
        self.fillers = []
        for _ in range(4):  # fill the backlog: later SYNs are dropped
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(self.full.getsockname())
            self.fillers.append(s)
        self.mute = socket.socket()
        self.mute.bind(("127.0.0.1", 0))
        self.mute.listen(1024)
        self.accepted = []
        self.stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.mute.settimeout(0.2)
        while not self.stop:
            try:
                self.accepted.append(self.mute.accept()[0])
            except OSError:
                pass

    def ports(self):
        return self.full.getsockname()[1], self.mute.getsockname()[1]

    def close(self):
        self.stop = True
        for s in [self.full, self.mute, *self.fillers, *self.accepted]:
            s.close()


def run_pass(sdk, urls, seconds, ports):
    parent = sdk.CloudSandboxClient(urls["h1-a"], request_timeout_sec=LIMIT)
    derived = {name: parent.connect_proxy(url, "sb", request_timeout_sec=LIMIT) for name, url in urls.items()}
    good = ["h1-a", "h1-b", "h2", "h2-one-stream"]
    stalls = ["stall-connect", "stall-tls"]
    counts = collections.Counter()
    overdue = []
    peak = {"connections": 0, "descriptors": 0}
    done_sampling = threading.Event()

    def sample():
        from helpers import connections_to
        while not done_sampling.is_set():
            peak["connections"] = max(peak["connections"], sum(connections_to(p) for p in ports))
            peak["descriptors"] = max(peak["descriptors"], socket_descriptors_to(*ports))
            time.sleep(0.01)

    sampler = threading.Thread(target=sample)
    sampler.start()

    async def one(rng):
        name = rng.choice(good * 3 + stalls + ["slow"])
        client = derived["h1-a" if name == "slow" else name]
        call = client.list_processes_json_async() if name != "slow" else client.health_json_async()
        task = asyncio.ensure_future(call)
        cancel_after = rng.random() * 0.5 if rng.random() < 0.25 else None
        start = time.monotonic()
        try:
            if cancel_after is not None:
                await asyncio.sleep(cancel_after)
                task.cancel()
            await asyncio.wait_for(asyncio.shield(task), LIMIT + MARGIN + (cancel_after or 0))
            counts["answered"] += 1
        except asyncio.CancelledError:
            counts["cancelled"] += 1
        except asyncio.TimeoutError:
            # How late it ends, and how.
            try:
                await asyncio.wait_for(task, 60)
                how = "answered"
            except BaseException as e:  # noqa: BLE001
                how = type(e).__name__ + ": " + str(e)[-100:]
            overdue.append((name, cancel_after, round(time.monotonic() - start, 1), how))
            counts["made"] += 1
            return
        except sdk.CloudSandboxClientError as e:
            kind = "timed out" if "timed out" in str(e) else "other"
            counts[f"failed ({kind})"] += 1
        counts["made"] += 1

    async def load():
        rng = random.Random(1)
        end = time.monotonic() + seconds
        running = set()
        while time.monotonic() < end:
            while len(running) < IN_FLIGHT:
                running.add(asyncio.ensure_future(one(rng)))
            finished, running = await asyncio.wait(running, timeout=0.05, return_when=asyncio.FIRST_COMPLETED)
        await asyncio.gather(*running, return_exceptions=True)
        await asyncio.sleep(1.0)
        rest = socket_descriptors_to(*ports)
        quick = await asyncio.gather(*[derived[n].list_processes_json_async() for n in good],
                                     return_exceptions=True)
        return rest, [n for n, q in zip(good, quick) if isinstance(q, BaseException)]

    try:
        rest, failed_after = asyncio.run(load())
    finally:
        done_sampling.set()
        sampler.join()
    return {"calls": dict(counts), "overdue": len(overdue), "overdue_examples": overdue[:5],
            "most_connections": peak["connections"], "most_descriptors": peak["descriptors"],
            "descriptors_at_rest": rest, "quick_calls_failed_after": failed_after}


def child(held, seconds):
    import corvinthal._cloud_sdk as sdk
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    kept = [os.open(os.devnull, os.O_RDONLY) for _ in range(held)]
    urls = json.loads(os.environ["PROBE_URLS"])
    ports = json.loads(os.environ["PROBE_PORTS"])
    print(json.dumps(run_pass(sdk, urls, seconds, ports)))
    del kept


def main():
    if sys.argv[1:2] == ["--child"]:
        child(int(sys.argv[2]), float(sys.argv[3]))
        return
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    import corvinthal._cloud_sdk as sdk

    with tempfile.TemporaryDirectory() as d, FakePlatform() as fa, FakePlatform() as fb:
        make_certificates(d)
        os.environ["SSL_CERT_FILE"] = os.path.join(d, "ca.pem")
        for fake in (fa, fb):
            fake.script({"method": "GET", "path": "/api/v1/processes", "delay_ms": 100,
                         "body": json.dumps({"processes": []}), "repeat": -1},
                        {"method": "GET", "path": "/api/v1/health", "delay_ms": 30_000,
                         "body": json.dumps({"healthy": True}), "repeat": -1})
        stalls = Stalls()
        pem, key = os.path.join(d, "server.pem"), os.path.join(d, "server.key")
        try:
            with http2_proxy(fa.port, pem, key) as h2, \
                    http2_proxy(fb.port, pem, key, "http2_max_concurrent_streams 1;") as h2one:
                full, mute = stalls.ports()
                urls = {"h1-a": fa.url, "h1-b": fb.url, "h2": h2, "h2-one-stream": h2one,
                        "stall-connect": f"http://127.0.0.1:{full}", "stall-tls": f"https://127.0.0.1:{mute}"}
                ports = [int(u.rsplit(":", 1)[1]) for u in urls.values()]
                print("pass 1: descriptors plentiful")
                print(json.dumps(run_pass(sdk, urls, seconds, ports), indent=1))
                env = dict(os.environ, PROBE_URLS=json.dumps(urls), PROBE_PORTS=json.dumps(ports))
                print("pass 2: limit 256, 150 descriptors held by the program")
                run = subprocess.run([sys.executable, __file__, "--child", "150", str(seconds)], env=env,
                                     capture_output=True, text=True, timeout=seconds + 120)
                print(f"exit status {run.returncode}")
                print(run.stdout.strip() or run.stderr[-2000:])
        finally:
            stalls.close()


if __name__ == "__main__":
    main()
