#!/usr/bin/env python3
"""The client's connection budget seen from outside, against the fake
platform behind an HTTP/2 front (nginx) and directly:

- the most connections open at once during 400 gathered calls answered
  after 1 s, with the front allowing 1 stream per connection and with its
  default (128);
- two bursts of 300 such calls on the default front: the second should take
  no longer than the first (what an origin speaks is learnt once per
  client, not per driver);
- 16 calls answered after 20 s, 48 after 3 s, 36 more after 20 s, then one
  answered at once: when it ends (it should end as soon as the 3 s answers
  are in, since then fewer than 100 connections are busy).

    PYTHONPATH=build/dev/python python3 bench/connection_budget_probe.py
"""

import asyncio
import json
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from fakes.client import FakePlatform  # noqa: E402
from helpers import http2_proxy, make_certificates, peak_connections  # noqa: E402

SANDBOX = {"sandbox_id": "sb", "namespace": "default", "status": "running", "image": "python:3.12-slim",
           "resources": {"cpus": 1.0, "memory_mb": 1024, "disk_mb": 10240}, "timeout_secs": 3600}


def path(sid):
    return f"/v1/namespaces/default/sandboxes/{sid}"


def script(fake, sid, delay_ms):
    fake.script({"method": "GET", "path": path(sid), "delay_ms": delay_ms,
                 "body": json.dumps(dict(SANDBOX, sandbox_id=sid)), "repeat": -1})


async def burst_with_peak(client, port, n, sid):
    start = time.perf_counter()
    with peak_connections(port) as seen:
        await asyncio.gather(*[client.get_sandbox_json_async(sid) for _ in range(n)])
    return time.perf_counter() - start, seen.most


def main():
    import corvinthal._cloud_sdk as sdk

    with tempfile.TemporaryDirectory() as d, FakePlatform() as fake:
        make_certificates(d)
        os.environ["SSL_CERT_FILE"] = os.path.join(d, "ca.pem")
        upstream = int(fake.url.rsplit(":", 1)[1])
        script(fake, "slow", 1000)
        for streams in (1, None):
            extra = f"http2_max_concurrent_streams {streams};" if streams else ""
            with http2_proxy(upstream, os.path.join(d, "server.pem"), os.path.join(d, "server.key"), extra) as url:
                client = sdk.CloudSandboxClient(url)
                port = int(url.rsplit(":", 1)[1])

                async def run():
                    await client.get_sandbox_json_async("slow")
                    first = await burst_with_peak(client, port, 400 if streams else 300, "slow")
                    second = await burst_with_peak(client, port, 400 if streams else 300, "slow")
                    return first, second

                (t1, p1), (t2, p2) = asyncio.run(run())
                label = f"{streams} stream(s)" if streams else "default streams (128)"
                print(f"HTTP/2 front, {label}: most connections open at once {p1} and {p2}; "
                      f"bursts took {t1:.2f} s and {t2:.2f} s")

        script(fake, "long", 20_000)
        script(fake, "medium", 3_000)
        script(fake, "now", 0)
        client = sdk.CloudSandboxClient(fake.url)

        async def scenario():
            start = time.perf_counter()
            long = [client.get_sandbox_json_async("long") for _ in range(16)]
            await asyncio.sleep(0.3)
            medium = [client.get_sandbox_json_async("medium") for _ in range(48)]
            await asyncio.sleep(0.3)
            long += [client.get_sandbox_json_async("long") for _ in range(36)]
            await asyncio.sleep(0.3)
            await client.get_sandbox_json_async("now")
            ended = time.perf_counter() - start
            await asyncio.gather(*medium)
            for f in long:
                f.cancel()
            await asyncio.gather(*long, return_exceptions=True)
            return ended

        print(f"16 + 36 answers after 20 s and 48 after 3 s: the call answered at once ended at "
              f"t={asyncio.run(scenario()):.2f} s")


if __name__ == "__main__":
    main()
