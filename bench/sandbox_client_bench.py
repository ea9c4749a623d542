#!/usr/bin/env python3
"""CloudSandboxClient.get_sandbox_json against raw libcurl and plain Python
HTTP clients doing the same GET on the same local nginx, in one run, on three
roads: cleartext HTTP/1.1, HTTPS over HTTP/1.1 and HTTPS over HTTP/2 (nginx
with a self-signed certificate; the SDK trusts it through SSL_CERT_FILE, the
peers are given the same certificate). On each road:

- sequential: N blocking calls, beside one reused libcurl easy handle
  (`pycurl`), `requests` and `httpx` (sync; HTTP/2 on the HTTP/2 road), each
  kept alive; goals: at most 1.3 times pycurl's time, and over HTTPS at least
  3 times the throughput of `requests` and twice that of `httpx`;
- concurrent: M `get_sandbox_json_async` calls gathered on one asyncio loop,
  beside `aiohttp` doing the same M requests on a session kept across rounds,
  once with its connector's default limit (100 connections, as the SDK's
  clients hold) and once with no limit, with the loop's lag (the delay of a
  1 ms ticker) during the bursts, all rounds' ticks together; goals: at least
  2.5 times the throughput of either aiohttp in cleartext and 3 times over
  HTTPS, with a lag p99 under 2 ms.

Every client (the SDK's too) is made once per road and kept across rounds,
so that no side pays handshakes in the rounds measured. Every side ends with
the body as text (the SDK returns the record's JSON text, decoded and checked
natively; the peers do not even parse it). The process's threads are counted
before and after each road's rounds: calls must not start threads.

    python3 bench/sandbox_client_bench.py [--sequential 1000] [--concurrent 1000] [--rounds 15]
                                          [--roads cleartext,https1,https2]

With --rounds R each side repeats its run R times on the same client, the
sides taking turns, and the median round (by time) is shown. The ratios are
judged on the median of the rounds' own ratios (each SDK round beside the
peer's round next to it): this machine's speed drifts by tens of percent over
seconds, and short rounds side by side see the same drift. Figures taken
while other work runs on the machine are noisy: the load average is printed
first and last.

`pycurl`, `requests`, `httpx` (with `h2`) and `aiohttp` are installed by
scripts/bench when missing; nginx comes from scripts/lib/setup.sh
(nginx-light), the certificate from the openssl command.
"""

import argparse
import asyncio
import gc
import io
import json
import os
import ssl
import sys
import time

from support.nginx import Nginx

SANDBOX = {
    "sandbox_id": "sb-bench",
    "namespace": "default",
    "status": "running",
    "image": "python:3.12-slim",
    "resources": {"cpus": 1.0, "memory_mb": 1024, "disk_mb": 10240},
    "timeout_secs": 3600,
    "name": "bench",
    "exposed_ports": [8080],
}
PATH = "/v1/namespaces/default/sandboxes/sb-bench"


class Road:
    def __init__(self, name, base, cert=None, http2=False):
        self.name = name
        self.base = base
        self.cert = cert
        self.http2 = http2

    @property
    def tls(self):
        return self.cert is not None

    def ssl_context(self):
        return ssl.create_default_context(cafile=self.cert) if self.tls else None


def threads():
    return len(os.listdir("/proc/self/task"))


def median(values):
    return sorted(values)[len(values) // 2]


def timed(fn, n):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return time.perf_counter() - start


def sequential(sdk, road, n, rounds):
    import httpx
    import pycurl
    import requests

    url = road.base + PATH
    client = sdk.CloudSandboxClient(road.base)
    easy = pycurl.Curl()
    easy.setopt(pycurl.URL, url)
    easy.setopt(pycurl.NOPROXY, "*")
    easy.setopt(pycurl.HTTP_VERSION, pycurl.CURL_HTTP_VERSION_2TLS)
    if road.tls:
        easy.setopt(pycurl.CAINFO, road.cert)
    sink = io.BytesIO()
    easy.setopt(pycurl.WRITEDATA, sink)

    def raw():
        sink.seek(0)
        sink.truncate()
        easy.perform()
        return sink.getvalue().decode()

    session = requests.Session()
    session.trust_env = False
    if road.tls:
        session.verify = road.cert
    hx = httpx.Client(trust_env=False, http2=road.http2, verify=road.ssl_context() or True)
    protocols = {}

    def via_requests():
        r = session.get(url)
        protocols["requests"] = f"HTTP/{r.raw.version / 10:.1f}"
        return r.text

    def via_httpx():
        r = hx.get(url)
        protocols["httpx"] = r.http_version
        return r.text

    runs = {
        "get_sandbox_json": lambda: client.get_sandbox_json("sb-bench")[1],
        "pycurl (libcurl)": raw,
        "requests": via_requests,
        "httpx": via_httpx,
    }
    for fn in runs.values():
        assert json.loads(fn())["sandbox_id"] == "sb-bench"  # and the connection is warm
    protocols["pycurl (libcurl)"] = {pycurl.CURL_HTTP_VERSION_1_1: "HTTP/1.1", pycurl.CURL_HTTP_VERSION_2_0: "HTTP/2"}.get(
        easy.getinfo(pycurl.INFO_HTTP_VERSION), "?")
    threads_before = threads()
    # Rounds take turns across the sides, so that a stretch of noise on the
    # machine does not fall on one side only.
    samples = {name: [] for name in runs}
    for _ in range(rounds):
        for name, fn in runs.items():
            samples[name].append(timed(fn, n))
    threads_after = threads()
    times = {name: median(ts) for name, ts in samples.items()}
    sdk_rounds = samples["get_sandbox_json"]
    paired = {name: median([a / b for a, b in zip(sdk_rounds, ts)]) for name, ts in samples.items()}
    hx.close()
    easy.close()
    session.close()
    print(f"  sequential, {n} blocking calls each" + (f", median of {rounds} rounds:" if rounds > 1 else ":"))
    base_t = times["pycurl (libcurl)"]
    for name, t in times.items():
        seen = f"  ({protocols[name]})" if name in protocols else ""
        print(f"    {name:18s} {t:7.3f} s  {n / t:8.0f} calls/s  time / pycurl's {t / base_t:5.2f}{seen}")
    vs_pycurl = paired["pycurl (libcurl)"]
    vs_requests = 1 / paired["requests"]
    vs_httpx = 1 / paired["httpx"]
    goals = [("get_sandbox_json at most 1.30x pycurl's time", f"{vs_pycurl:.2f}x", vs_pycurl <= 1.3)]
    if road.tls:
        goals += [("at least 3x the throughput of requests", f"{vs_requests:.2f}x", vs_requests >= 3),
                  ("at least 2x the throughput of httpx", f"{vs_httpx:.2f}x", vs_httpx >= 2)]
    print(f"    threads of the process: {threads_before} before the rounds, {threads_after} after")
    for what, got, met in goals:
        print(f"    goal: {what}, median of the rounds' ratios: {got} ({'met' if met else 'not met'})")
    return {"pycurl": vs_pycurl, "requests": vs_requests, "httpx": vs_httpx,
            "goals": all(met for _, _, met in goals) and threads_after <= threads_before}


async def burst(make_calls):
    """Runs the calls gathered beside a 1 ms ticker; returns (seconds, lags).

    A full collection first: the garbage the previous round (of either side)
    left would otherwise be collected during this one and counted as its
    lag."""
    gc.collect()
    lags = []
    done = False

    async def ticker():
        loop = asyncio.get_running_loop()
        while not done:
            before = loop.time()
            await asyncio.sleep(0.001)
            lags.append(max(0.0, loop.time() - before - 0.001))

    tick = asyncio.create_task(ticker())
    await asyncio.sleep(0.01)
    lags.clear()
    start = time.perf_counter()
    await asyncio.gather(*make_calls())
    elapsed = time.perf_counter() - start
    done = True
    await tick
    return elapsed, lags


def p99(values):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


AIOHTTP_LIMITED = "aiohttp (limit=100)"
AIOHTTP_UNLIMITED = "aiohttp (limit=0)"


def concurrent(sdk, road, m, rounds):
    import aiohttp

    url = road.base + PATH
    client = sdk.CloudSandboxClient(road.base)

    def session(limit):
        connector = aiohttp.TCPConnector(limit=limit, ssl=road.ssl_context() or True)
        return aiohttp.ClientSession(trust_env=False, connector=connector)

    async def main():
        await client.get_sandbox_json_async("sb-bench")
        async with session(100) as limited, session(0) as unlimited:
            async def one(s):
                async with s.get(url) as resp:
                    return await resp.text()

            await one(limited)
            await one(unlimited)
            sides = {
                "get_sandbox_json_async": lambda: [client.get_sandbox_json_async("sb-bench") for _ in range(m)],
                AIOHTTP_LIMITED: lambda: [one(limited) for _ in range(m)],
                AIOHTTP_UNLIMITED: lambda: [one(unlimited) for _ in range(m)],
            }
            before = threads()
            # Rounds take turns across the sides (see sequential).
            samples = {name: [] for name in sides}
            for _ in range(rounds):
                for name, make_calls in sides.items():
                    samples[name].append(await burst(make_calls))
            after = threads()
        # Time: the median round, and the median of the rounds' paired
        # ratios. Lag: the ticks of every round together, so that the p99 is
        # one of some hundreds of ticks rather than the largest of one
        # round's few dozen.
        ratios = {peer: median([b[0] / a[0] for a, b in zip(samples["get_sandbox_json_async"], samples[peer])])
                  for peer in (AIOHTTP_LIMITED, AIOHTTP_UNLIMITED)}
        return ({name: (median([t for t, _ in runs]), [lag for _, lags in runs for lag in lags])
                 for name, runs in samples.items()}, ratios, before, after)

    results, speedups, before, after = asyncio.run(main())
    print(f"  concurrent, {m} calls gathered on one loop" +
          (f", median of {rounds} rounds (lag: all their ticks):" if rounds > 1 else ":"))
    for name, (t, lags) in results.items():
        print(f"    {name:24s} {t:7.3f} s  {m / t:8.0f} calls/s  loop lag p99 {p99(lags) * 1000:6.2f} ms, "
              f"max {max(lags, default=0) * 1000:6.2f} ms")
    lag = p99(results["get_sandbox_json_async"][1]) * 1000
    want = 3 if road.tls else 2.5
    met = min(speedups.values()) >= want and lag < 2
    print(f"    threads of the process: {before} before the rounds, {after} after")
    print(f"    goal: at least {want}x the throughput of either aiohttp with lag p99 under 2 ms, median of the "
          f"rounds' ratios: {speedups[AIOHTTP_LIMITED]:.2f}x {AIOHTTP_LIMITED}, "
          f"{speedups[AIOHTTP_UNLIMITED]:.2f}x {AIOHTTP_UNLIMITED}, {lag:.2f} ms ({'met' if met else 'not met'})")
    return {"aiohttp": speedups[AIOHTTP_LIMITED], "aiohttp0": speedups[AIOHTTP_UNLIMITED], "lag": lag,
            "goals": met and after <= before}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sequential", type=int, default=1000)
    ap.add_argument("--concurrent", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--roads", default="cleartext,https1,https2")
    args = ap.parse_args()
    wanted = args.roads.split(",")
    for peer in ("pycurl", "requests", "httpx", "h2", "aiohttp"):
        try:
            __import__(peer)
        except ImportError:
            raise SystemExit(f"{peer} is missing: scripts/bench installs the peers")

    print("load average: {:.2f} {:.2f} {:.2f} (figures on a busy machine are noisy)".format(*os.getloadavg()))
    with Nginx({PATH: ("application/json", json.dumps(SANDBOX))}, tls=True) as server:
        # The SDK reads the trust store when its first client is made.
        os.environ["SSL_CERT_FILE"] = server.cert_file
        import corvinthal._cloud_sdk as sdk

        roads = [road for key, road in (
            ("cleartext", Road("cleartext", server.url)),
            ("https1", Road("HTTPS/1.1", server.https1_url, server.cert_file)),
            ("https2", Road("HTTPS/2", server.https2_url, server.cert_file, http2=True))) if key in wanted]
        summary = {}
        for road in roads:
            print(f"== {road.name} ({road.base})")
            summary[road.name] = (sequential(sdk, road, args.sequential, args.rounds),
                                  concurrent(sdk, road, args.concurrent, args.rounds))
    print("summary (the SDK beside each peer, medians of the rounds' ratios):")
    print(f"  {'road':10s} {'time/pycurl':>11s} {'x requests':>10s} {'x httpx':>8s} {'x aiohttp':>9s} "
          f"{'x aiohttp0':>10s} {'lag p99':>8s}  goals   (aiohttp: limit=100, aiohttp0: limit=0)")
    for name, (seq, con) in summary.items():
        print(f"  {name:10s} {seq['pycurl']:10.2f}x {seq['requests']:9.2f}x {seq['httpx']:7.2f}x "
              f"{con['aiohttp']:8.2f}x {con['aiohttp0']:9.2f}x {con['lag']:5.2f} ms  "
              f"{'met' if seq['goals'] and con['goals'] else 'not met'}")
    print("load average: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


if __name__ == "__main__":
    sys.exit(main())
