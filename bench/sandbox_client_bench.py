#!/usr/bin/env python3
"""CloudSandboxClient.get_sandbox_json against plain Python HTTP clients doing
the same request on the same local server (the fake platform), in one run:

- sequential: N blocking calls, beside `requests` and `httpx` (sync), each
  with a kept-alive session, and the result decoded as JSON;
- concurrent: M `get_sandbox_json_async` calls gathered on one asyncio loop,
  beside `aiohttp` doing the same M requests, with the loop's lag (largest
  delay of a 1 ms ticker) during each burst.

    python3 bench/sandbox_client_bench.py [--sequential 2000] [--concurrent 1000] [--rounds 1]

With --rounds R each side repeats its burst R times on the same client and
the median round (by time) is shown.

`requests`, `httpx` and `aiohttp` are installed with pip when missing.
"""

import argparse
import asyncio
import json
import os
import sys
import time

from support.peers import ensure_installed

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

PEERS = ("requests", "httpx", "aiohttp")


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


def timed(fn, n):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return time.perf_counter() - start


def sequential(sdk, fake, n):
    url = fake.url + PATH
    client = sdk.CloudSandboxClient(fake.url)
    import httpx
    import requests

    session = requests.Session()
    session.trust_env = False
    hx = httpx.Client(trust_env=False)

    runs = {
        "get_sandbox_json": lambda: client.get_sandbox_json("sb-bench"),
        "requests": lambda: session.get(url).json(),
        "httpx": lambda: hx.get(url).json(),
    }
    times = {}
    for name, fn in runs.items():
        fake.reset()
        fake.script({"path": PATH, "body": json.dumps(SANDBOX), "repeat": -1})
        fn()  # warm the connection
        times[name] = timed(fn, n)
    hx.close()
    print(f"sequential, {n} calls each:")
    base = times["get_sandbox_json"]
    for name, t in times.items():
        print(f"  {name:18s} {t:7.3f} s  {n / t:8.0f} calls/s  ratio to get_sandbox_json {t / base:5.2f}")


async def burst(make_calls):
    """Runs the calls gathered, with a 1 ms ticker; returns (seconds, lag)."""
    lag = 0.0
    done = False

    async def ticker():
        nonlocal lag
        loop = asyncio.get_running_loop()
        while not done:
            before = loop.time()
            await asyncio.sleep(0.001)
            lag = max(lag, loop.time() - before - 0.001)

    tick = asyncio.create_task(ticker())
    await asyncio.sleep(0.01)
    start = time.perf_counter()
    await asyncio.gather(*make_calls())
    elapsed = time.perf_counter() - start
    done = True
    await tick
    return elapsed, lag


def median_round(rounds):
    return sorted(rounds)[len(rounds) // 2]


def concurrent(sdk, fake, m, rounds=1):
    import aiohttp

    url = fake.url + PATH
    client = sdk.CloudSandboxClient(fake.url)

    async def main():
        results = {}
        fake.reset()
        fake.script({"path": PATH, "body": json.dumps(SANDBOX), "repeat": -1})
        await client.get_sandbox_json_async("sb-bench")
        results["get_sandbox_json_async"] = median_round([
            await burst(lambda: [client.get_sandbox_json_async("sb-bench") for _ in range(m)])
            for _ in range(rounds)])

        async with aiohttp.ClientSession(trust_env=False) as session:
            async def one():
                async with session.get(url) as resp:
                    return await resp.json(content_type=None)

            await one()
            fake.reset()
            fake.script({"path": PATH, "body": json.dumps(SANDBOX), "repeat": -1})
            results["aiohttp"] = median_round([
                await burst(lambda: [one() for _ in range(m)]) for _ in range(rounds)])
        return results

    results = asyncio.run(main())
    print(f"concurrent, {m} calls on one loop" + (f", median of {rounds} rounds:" if rounds > 1 else ":"))
    base = results["get_sandbox_json_async"][0]
    for name, (t, lag) in results.items():
        print(f"  {name:24s} {t:7.3f} s  loop lag {lag * 1000:7.2f} ms  ratio to get_sandbox_json_async {t / base:5.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sequential", type=int, default=2000)
    ap.add_argument("--concurrent", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()
    ensure_installed(*PEERS)

    import corvinthal._cloud_sdk as sdk
    from fakes.client import FakePlatform

    with FakePlatform() as fake:
        sequential(sdk, fake, args.sequential)
        concurrent(sdk, fake, args.concurrent, args.rounds)


if __name__ == "__main__":
    main()
