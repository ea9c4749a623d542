"""One client's `_async` calls to many origins at once, in every way a call
can go, with each runtime driver checking its connection records after
every turn of curl (the tests turn the check on: a driver's records against
the kernel, the budget's counts against the records; a difference ends the
process with both sides printed, where it starts).

The origins: cleartext HTTP/1.1 ones (answers quick, after 2 s, or dripped
over 2 s), an HTTP/2 front and a TLS HTTP/1.1 front (nginx), a peer whose
connect never completes, and one that completes every connection and never
speaks (cleartext and TLS). Rounds of calls to all of them with limits from
0.3 s to 4 s, half of them cancelled at a random moment; every few rounds a
round with the process out of descriptors (not under scripts/sanitize
address: UBSan's check of a dynamic type it meets for the first time needs a
descriptor of its own, and with none left it reports the object invalid).
Where the machine allows a network namespace, it all runs in one of its own
with an ephemeral range of 160 ports, so that the kernel gives one local
port to connections to different origins; elsewhere it runs with the
machine's range (and says so).

After each round no call is left past its limit, and the client still has
its whole bound: 100 gathered calls held 1 s by one origin are all there at
once.

On demand only, as the other stress tests:

    CORVINTHAL_STRESS=1 scripts/test tests/python/stress/test_connection_records.py -s

CORVINTHAL_STRESS_SECONDS sets how long the rounds go on (default 30)."""

import json
import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(os.environ.get("CORVINTHAL_STRESS") != "1",
                                reason="stress test: set CORVINTHAL_STRESS=1 to run it")

SECONDS = float(os.environ.get("CORVINTHAL_STRESS_SECONDS", "30"))

CHILD = r"""
import asyncio, json, os, random, resource, subprocess, sys, tempfile, time
tests, seconds, narrow = sys.argv[1], float(sys.argv[2]), sys.argv[3] == "1"
sys.path[:0] = [tests, os.path.join(tests, "python")]
import corvinthal._cloud_sdk as sdk
from fakes.origins import Origins
from helpers import http2_proxy, make_certificates, stalled_peers

if narrow:
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("40000 40159")
LIMIT = 1024
resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
# UBSan needs a descriptor of its own now and then (see above).
SHORT_ROUNDS = os.environ.get("CORVINTHAL_SANITIZER") != "address"
LIMITS = [0.3, 1.5, 4.0]
MARGIN = 5.0
# A call whose connection could not be made (descriptors short) is tried
# again within the SDK's window for that.
RETRY_WINDOW = 30.0
rng = random.Random(int(os.environ.get("CORVINTHAL_STRESS_SEED", "1")))
stats = {"rounds": 0, "out_of_descriptors": 0, "calls": 0, "cancelled": 0, "failed": {}, "late": [], "bound": []}


def failure_kind(e):
    # A time limit is a 504 whatever step the call was at (curl's own words
    # for one that ran out as it began are about resolving the host).
    if len(e.args) > 1 and e.args[1] == 504:
        return "timed out"
    text = str(e)
    for kind in ("Too many open files", "cancelled"):
        if kind in text:
            return kind
    return text


with tempfile.TemporaryDirectory(prefix="cvt-records-") as d:
    make_certificates(d)
    os.environ["SSL_CERT_FILE"] = os.path.join(d, "ca.pem")
    modes = ["random", "random", "hold-2000", "drip-2000"]
    with Origins(16, modes=modes) as origins, Origins(1, modes=["hold-1000"]) as holding, \
            stalled_peers() as (stall, mute), \
            http2_proxy(int(origins.urls[0].rsplit(":", 1)[1]), os.path.join(d, "server.pem"),
                        os.path.join(d, "server.key")) as h2, \
            http2_proxy(int(origins.urls[1].rsplit(":", 1)[1]), os.path.join(d, "server.pem"),
                        os.path.join(d, "server.key"), http2=False) as tls1:
        base = sdk.CloudSandboxClient(holding.urls[0], request_timeout_sec=30)
        hold = base.connect_proxy(holding.urls[0], "sb")
        urls = origins.urls + [h2, h2, tls1, f"http://127.0.0.1:{stall}", f"http://127.0.0.1:{mute}",
                                    f"https://127.0.0.1:{mute}"]
        clients = {(url, limit): base.connect_proxy(url, "sb", request_timeout_sec=limit)
                   for url in urls for limit in LIMITS}

        async def one(call, limit, cancel_at):
            task = asyncio.ensure_future(call)
            if cancel_at is not None:
                await asyncio.sleep(cancel_at)
                task.cancel()
            return await task

        async def a_round(short):
            held = []
            if short:
                # The program takes every descriptor left; the calls that
                # meet none wait for the connections open, or fail saying why.
                try:
                    while True:
                        held.append(os.open(os.devnull, os.O_RDONLY))
                except OSError:
                    pass
            calls = []
            for _ in range(400):
                url, limit = rng.choice(list(clients))
                cancel_at = rng.uniform(0, 2 * limit) if rng.random() < 0.5 else None
                stats["cancelled"] += cancel_at is not None
                calls.append((limit, asyncio.ensure_future(one(clients[url, limit].list_processes_json_async(),
                                                               limit, cancel_at))))
            if held:
                await asyncio.sleep(0.3)
                for fd in held:
                    os.close(fd)
            started = time.monotonic()
            for limit, task in calls:
                allowed = limit + MARGIN + (RETRY_WINDOW if short else 0)
                try:
                    await asyncio.wait_for(asyncio.shield(task), max(0.0, started + allowed - time.monotonic()))
                except asyncio.TimeoutError:
                    stats["late"].append({"round": stats["rounds"], "limit": limit, "short": short})
                    task.cancel()
                except asyncio.CancelledError:
                    pass
                except Exception as e:
                    kind = failure_kind(e)
                    stats["failed"][kind] = stats["failed"].get(kind, 0) + 1
            stats["calls"] += len(calls)
            stats["out_of_descriptors"] += short
            # The whole bound is still there.
            holding.counts(reset=True)
            await asyncio.wait_for(asyncio.gather(*[hold.list_processes_json_async() for _ in range(100)]), 60)
            stats["bound"].append(holding.counts()["most_at_once"])
            stats["rounds"] += 1

        async def main():
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                await a_round(short=SHORT_ROUNDS and stats["rounds"] % 4 == 3)

        asyncio.run(main())
print(json.dumps(stats))
"""


def test_records_stay_true_across_origins_protocols_stalls_and_cancellations():
    tests = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    narrow = subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0
    if not narrow:
        print("no network namespace here (unshare -n): the machine's own ephemeral range is used")
    cmd = [sys.executable, "-c", CHILD, tests, str(SECONDS), "1" if narrow else "0"]
    run = subprocess.run((["unshare", "-n"] if narrow else []) + cmd, capture_output=True, text=True,
                         timeout=SECONDS * 3 + 600)
    assert run.returncode == 0, run.stderr[-6000:]
    seen = json.loads(run.stdout)
    print(json.dumps(seen))
    assert seen["rounds"] >= 1
    assert seen["late"] == [], seen["late"][:10]
    assert set(seen["failed"]) <= {"timed out", "Too many open files", "cancelled"}, seen["failed"]
    assert seen["bound"] == [100] * seen["rounds"], seen["bound"]
