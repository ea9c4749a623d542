"""A client's connections are bounded: a burst of `_async` calls neither keeps
the process's descriptors nor opens a connection per call; the calls beyond
the bound wait for a connection and all complete."""

import asyncio
import json
import subprocess
import sys

SANDBOX = {
    "sandbox_id": "sb-1",
    "namespace": "default",
    "status": "running",
    "image": "python:3.12-slim",
    "resources": {"cpus": 1.0, "memory_mb": 1024, "disk_mb": 10240},
    "timeout_secs": 3600,
}
PATH = "/v1/namespaces/default/sandboxes/sb-1"
# What aiohttp and httpx allow a client by default.
BOUND = 100

BURST_UNDER_A_DESCRIPTOR_LIMIT = r"""
import asyncio, json, os, resource, sys
import corvinthal._cloud_sdk as sdk

url, limit, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
client = sdk.CloudSandboxClient(url)

async def burst():
    out = await asyncio.gather(*[client.get_sandbox_json_async("sb-1") for _ in range(n)],
                               return_exceptions=True)
    return [repr(r) for r in out if isinstance(r, BaseException)][:3], sum(isinstance(r, BaseException) for r in out)

def connections():
    # This process's TCP connections to the fake.
    port = int(url.rsplit(":", 1)[1])
    ours = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            ours.add(os.readlink(f"/proc/self/fd/{fd}"))
        except FileNotFoundError:  # the listing's own
            pass
    with open("/proc/self/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return sum(1 for r in rows if int(r[2].split(":")[1], 16) == port and f"socket:[{r[9]}]" in ours)

async def main():
    await client.get_sandbox_json_async("sb-1")
    examples, failed = await burst()
    held = connections()
    # What the program does next needs descriptors of its own.
    files = [open(os.devnull) for _ in range(limit - len(os.listdir("/proc/self/fd")) - 8)]
    for f in files:
        f.close()
    return {"failed": failed, "examples": examples, "held": held, "opened": len(files)}

print(json.dumps(asyncio.run(main())))
"""


def test_a_burst_leaves_descriptors_for_the_program(fake_platform):
    # Under a descriptor limit of 512, a burst of four times as many calls:
    # connections beyond the bound would fail the calls, idle ones would
    # keep the descriptors the program needs next.
    fake_platform.script({"method": "GET", "path": PATH, "body": json.dumps(SANDBOX), "repeat": -1})
    limit, n = 512, 2048
    run = subprocess.run([sys.executable, "-c", BURST_UNDER_A_DESCRIPTOR_LIMIT, fake_platform.url, str(limit), str(n)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout)
    assert seen["failed"] == 0, seen["examples"]
    assert seen["held"] <= BOUND, seen


def test_calls_beyond_the_bound_wait_for_a_connection(sdk, fake_platform):
    # Each answer takes a while, so the calls overlap: three times the bound
    # at once, served on no more connections than the bound.
    fake_platform.script({"method": "GET", "path": PATH, "body": json.dumps(SANDBOX), "delay_ms": 200,
                          "repeat": -1})
    client = sdk.CloudSandboxClient(fake_platform.url)

    async def main():
        return await asyncio.gather(*[client.get_sandbox_json_async("sb-1") for _ in range(3 * BOUND)])

    results = asyncio.run(main())
    assert all(json.loads(text)["sandbox_id"] == "sb-1" for _, text in results)
    requests = fake_platform.requests()
    assert len(requests) == 3 * BOUND
    assert len({r["peer"] for r in requests}) <= BOUND


def test_a_cancelled_burst_beyond_the_bound_leaves_the_client_working(sdk, fake_platform):
    # Cancelled together, the calls holding connections and those waiting
    # for one: the connections come back with no one left to take them.
    fake_platform.script({"method": "GET", "path": PATH, "body": json.dumps(SANDBOX), "delay_ms": 1000,
                          "repeat": -1})
    fake_platform.script({"method": "GET", "path": PATH.replace("sb-1", "sb-2"),
                          "body": json.dumps(dict(SANDBOX, sandbox_id="sb-2")), "repeat": -1})
    client = sdk.CloudSandboxClient(fake_platform.url)

    async def main():
        for _ in range(3):
            calls = [client.get_sandbox_json_async("sb-1") for _ in range(3 * BOUND)]
            await asyncio.sleep(0.2)
            # The waiting ones first.
            for call in reversed(calls):
                call.cancel()
            await asyncio.gather(*calls, return_exceptions=True)
        return await client.get_sandbox_json_async("sb-2")

    _, text = asyncio.run(main())
    assert json.loads(text)["sandbox_id"] == "sb-2"
