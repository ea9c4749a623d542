#!/usr/bin/env python3
"""CloudSandboxClient.get_sandbox_json against raw libcurl and plain Python
HTTP clients doing the same GET on the same local nginx, in one run:

- sequential: N blocking calls, beside one reused libcurl easy handle
  (`pycurl`), `requests` and `httpx` (sync), each kept alive; the goal is at
  most 1.3 times pycurl's time;
- concurrent: M `get_sandbox_json_async` calls gathered on one asyncio loop,
  beside `aiohttp` doing the same M requests, with the loop's lag (the delay
  of a 1 ms ticker) during the bursts, all rounds' ticks together; the goal
  is at least twice aiohttp's throughput with a lag p99 under 5 ms.

Every side ends with the body as text (the SDK returns the record's JSON
text, decoded and checked natively; the peers do not even parse it).

    python3 bench/sandbox_client_bench.py [--sequential 1000] [--concurrent 1000] [--rounds 15]

With --rounds R each side repeats its run R times on the same client, the
sides taking turns, and the median round (by time) is shown. The sequential
goal is judged on the median of the rounds' own ratios (each SDK round over
the pycurl round right after it): this machine's speed drifts by tens of
percent over seconds, and short rounds side by side see the same drift.
Figures taken while other work runs on the machine are noisy: the load
average is printed first.

`pycurl`, `requests`, `httpx` and `aiohttp` are installed with pip when
missing; nginx comes from scripts/lib/setup.sh (nginx-light).
"""

import argparse
import asyncio
import gc
import io
import json
import os
import sys
import time

from support.nginx import Nginx
from support.peers import ensure_installed

PEERS = ("pycurl", "requests", "httpx", "aiohttp")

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


def median(values):
    return sorted(values)[len(values) // 2]


def timed(fn, n):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return time.perf_counter() - start


def sequential(sdk, base, n, rounds):
    import httpx
    import pycurl
    import requests

    url = base + PATH
    client = sdk.CloudSandboxClient(base)
    easy = pycurl.Curl()
    easy.setopt(pycurl.URL, url)
    easy.setopt(pycurl.NOPROXY, "*")
    sink = io.BytesIO()
    easy.setopt(pycurl.WRITEDATA, sink)

    def raw():
        sink.seek(0)
        sink.truncate()
        easy.perform()
        return sink.getvalue().decode()

    session = requests.Session()
    session.trust_env = False
    hx = httpx.Client(trust_env=False)
    runs = {
        "get_sandbox_json": lambda: client.get_sandbox_json("sb-bench")[1],
        "pycurl (libcurl)": raw,
        "requests": lambda: session.get(url).text,
        "httpx": lambda: hx.get(url).text,
    }
    for fn in runs.values():
        assert json.loads(fn())["sandbox_id"] == "sb-bench"  # and the connection is warm
    # Rounds take turns across the sides, so that a stretch of noise on the
    # machine does not fall on one side only.
    samples = {name: [] for name in runs}
    for _ in range(rounds):
        for name, fn in runs.items():
            samples[name].append(timed(fn, n))
    times = {name: median(ts) for name, ts in samples.items()}
    paired = median([a / b for a, b in zip(samples["get_sandbox_json"], samples["pycurl (libcurl)"])])
    hx.close()
    easy.close()
    print(f"sequential, {n} blocking calls each" + (f", median of {rounds} rounds:" if rounds > 1 else ":"))
    base_t = times["pycurl (libcurl)"]
    for name, t in times.items():
        print(f"  {name:18s} {t:7.3f} s  {n / t:8.0f} calls/s  time / pycurl's {t / base_t:5.2f}")
    print(f"  goal: get_sandbox_json at most 1.30x pycurl's time, median of the rounds' ratios: {paired:.2f}x "
          f"({'met' if paired <= 1.3 else 'not met'})")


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


def concurrent(sdk, base, m, rounds):
    import aiohttp

    url = base + PATH
    client = sdk.CloudSandboxClient(base)

    async def main():
        await client.get_sandbox_json_async("sb-bench")
        connector = aiohttp.TCPConnector(limit=0)
        async with aiohttp.ClientSession(trust_env=False, connector=connector) as session:
            async def one():
                async with session.get(url) as resp:
                    return await resp.text()

            await one()
            sides = {
                "get_sandbox_json_async": lambda: [client.get_sandbox_json_async("sb-bench") for _ in range(m)],
                "aiohttp": lambda: [one() for _ in range(m)],
            }
            # Rounds take turns across the sides (see sequential).
            samples = {name: [] for name in sides}
            for _ in range(rounds):
                for name, make_calls in sides.items():
                    samples[name].append(await burst(make_calls))
        # Time: the median round. Lag: the ticks of every round together, so
        # that the p99 is one of some hundreds of ticks rather than the
        # largest of one round's few dozen.
        return {name: (median([t for t, _ in runs]), [lag for _, lags in runs for lag in lags])
                for name, runs in samples.items()}

    results = asyncio.run(main())
    print(f"concurrent, {m} calls gathered on one loop" +
          (f", median of {rounds} rounds (lag: all their ticks):" if rounds > 1 else ":"))
    for name, (t, lags) in results.items():
        print(f"  {name:24s} {t:7.3f} s  {m / t:8.0f} calls/s  loop lag p99 {p99(lags) * 1000:6.2f} ms, "
              f"max {max(lags, default=0) * 1000:6.2f} ms")
    sdk_t, sdk_lags = results["get_sandbox_json_async"]
    speedup = results["aiohttp"][0] / sdk_t
    lag = p99(sdk_lags) * 1000
    print(f"  goal: at least 2x aiohttp's throughput with lag p99 under 5 ms: {speedup:.2f}x, {lag:.2f} ms "
          f"({'met' if speedup >= 2 and lag < 5 else 'not met'})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sequential", type=int, default=1000)
    ap.add_argument("--concurrent", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()
    ensure_installed(*PEERS)

    import corvinthal._cloud_sdk as sdk

    print("load average: {:.2f} {:.2f} {:.2f} (figures on a busy machine are noisy)".format(*os.getloadavg()))
    with Nginx({PATH: ("application/json", json.dumps(SANDBOX))}) as server:
        sequential(sdk, server.url, args.sequential, args.rounds)
        concurrent(sdk, server.url, args.concurrent, args.rounds)


if __name__ == "__main__":
    sys.exit(main())
