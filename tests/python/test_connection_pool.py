"""A client's connections are bounded: a burst of `_async` calls neither keeps
the process's descriptors nor opens a connection per call; the calls beyond
the bound wait for a connection and all complete. The bound is the client's
as a whole, counts the connections really open (HTTP/2 streams ride on them
as the server allows), and a waiting call keeps its time limit."""

import asyncio
import json
import os
import signal
import socket
import subprocess
import sys

import pytest
from helpers import (async_wait_until, connections_to, http2_proxy, make_certificates, peak_connections,
                     socket_descriptors_to, wait_until)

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
sys.path.insert(0, sys.argv[4])
from helpers import connections_to
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
client = sdk.CloudSandboxClient(url)

async def burst():
    out = await asyncio.gather(*[client.get_sandbox_json_async("sb-1") for _ in range(n)],
                               return_exceptions=True)
    return [repr(r) for r in out if isinstance(r, BaseException)][:3], sum(isinstance(r, BaseException) for r in out)

async def main():
    await client.get_sandbox_json_async("sb-1")
    examples, failed = await burst()
    held = connections_to(int(url.rsplit(":", 1)[1]))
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
    run = subprocess.run([sys.executable, "-c", BURST_UNDER_A_DESCRIPTOR_LIMIT, fake_platform.url, str(limit), str(n),
                          os.path.dirname(os.path.abspath(__file__))],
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


def test_a_call_waits_only_while_all_the_clients_connections_are_busy(sdk, fake_platform):
    # The bound is the client's, not a share of it per driver: once the
    # medium answers are in, their connections serve the next call at once,
    # whichever driver it goes to, while the long answers are still coming.
    for sid, delay in (("long", 60_000), ("medium", 300), ("now", 0)):
        fake_platform.script({"method": "GET", "path": PATH.replace("sb-1", sid), "delay_ms": delay,
                              "body": json.dumps(dict(SANDBOX, sandbox_id=sid)), "repeat": -1})
    client = sdk.CloudSandboxClient(fake_platform.url)

    async def main():
        long = [client.get_sandbox_json_async("long") for _ in range(16)]
        await asyncio.sleep(0.1)
        medium = [client.get_sandbox_json_async("medium") for _ in range(48)]
        await asyncio.sleep(0.1)
        long += [client.get_sandbox_json_async("long") for _ in range(BOUND - 16 - 48)]
        await asyncio.sleep(0.1)
        try:
            # Waits for the medium answers, then takes one of their connections.
            _, text = await asyncio.wait_for(client.get_sandbox_json_async("now"), 30)
            assert json.loads(text)["sandbox_id"] == "now"
            assert not any(f.done() for f in long)
        finally:
            for f in long:
                f.cancel()
            await asyncio.gather(*long, *medium, return_exceptions=True)

    asyncio.run(main())


def test_a_waiting_call_keeps_its_time_limit(sdk, fake_platform):
    # Clients made by connect_proxy share one pool, each with its own limit.
    # While every connection is busy, a call with a short limit fails when its
    # limit passes, and one whose limit is too long for the clock (saturated
    # to the clock's end) waits for a connection rather than expire at once.
    fake_platform.script({"method": "GET", "path": "/api/v1/processes", "delay_ms": 1500,
                          "body": json.dumps({"processes": []}), "repeat": -1})
    fake_platform.script({"method": "GET", "path": "/api/v1/health", "body": json.dumps({"healthy": True}),
                          "repeat": -1})
    parent = sdk.CloudSandboxClient(fake_platform.url)
    busy = parent.connect_proxy(fake_platform.url, "sb")
    short = parent.connect_proxy(fake_platform.url, "sb", request_timeout_sec=0.3)
    endless = [parent.connect_proxy(fake_platform.url, "sb", request_timeout_sec=t) for t in (1e10, 1.8e19)]

    async def main():
        held = [busy.list_processes_json_async() for _ in range(BOUND)]
        await asyncio.sleep(0.2)
        waiting = [c.health_json_async() for c in endless]
        with pytest.raises(sdk.CloudSandboxClientError, match="timed out"):
            await short.health_json_async()
        assert not any(f.done() for f in held + waiting)
        answers = await asyncio.gather(*waiting)
        await asyncio.gather(*held)
        return answers

    for _, text in asyncio.run(main()):
        assert json.loads(text)["healthy"] is True


def test_a_call_waiting_for_another_calls_connection_keeps_its_time_limit(sdk):
    # A TLS origin whose handshake never completes (the kernel accepts the
    # connection, nobody answers it): a second call waits for the first
    # call's connection, to learn whether it carries HTTP/2. It still fails
    # by its own short limit while the first call goes on.
    with socket.socket() as mute:
        mute.bind(("127.0.0.1", 0))
        mute.listen(16)
        url = f"https://127.0.0.1:{mute.getsockname()[1]}"
        patient = sdk.CloudSandboxClient(url, request_timeout_sec=60)
        hasty = patient.connect_proxy(url, "sb", request_timeout_sec=0.5)

        async def main():
            first = asyncio.ensure_future(patient.get_sandbox_json_async("sb-1"))
            try:
                await async_wait_until(lambda: connections_to(mute.getsockname()[1]) == 1)
                with pytest.raises(sdk.CloudSandboxClientError, match="timed out"):
                    await asyncio.wait_for(hasty.health_json_async(), 20)
                assert not first.done()
            finally:
                first.cancel()
                await asyncio.gather(first, return_exceptions=True)

        asyncio.run(main())


@pytest.mark.parametrize("streams", [1, None])
def test_http2_connections_are_counted_as_the_server_allows_streams(sdk, fake_platform, tmp_path, monkeypatch,
                                                                     streams):
    # Behind an HTTP/2 front that allows one stream per connection, curl opens
    # a connection per concurrent call: the bound holds them to 100. With the
    # front's default (128 streams), a burst rides on a handful.
    make_certificates(str(tmp_path))
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "ca.pem"))
    fake_platform.script({"method": "GET", "path": PATH, "body": json.dumps(SANDBOX), "delay_ms": 500,
                          "repeat": -1})
    extra = f"http2_max_concurrent_streams {streams};" if streams else ""
    upstream = int(fake_platform.url.rsplit(":", 1)[1])
    with http2_proxy(upstream, tmp_path / "server.pem", tmp_path / "server.key", extra) as url:
        client = sdk.CloudSandboxClient(url)
        port = int(url.rsplit(":", 1)[1])

        async def main():
            await client.get_sandbox_json_async("sb-1")  # the origin is known to speak HTTP/2
            with peak_connections(port) as seen:
                results = await asyncio.gather(*[client.get_sandbox_json_async("sb-1") for _ in range(400)])
            return results, seen.most

        results, peak = asyncio.run(main())
    assert all(json.loads(text)["sandbox_id"] == "sb-1" for _, text in results)
    assert 0 < peak <= BOUND
    if streams is None:
        assert peak <= 2 * 4, peak  # a connection or two per runtime driver


DESCRIPTORS_RUN_SHORT = r"""
import asyncio, json, os, resource, sys
import corvinthal._cloud_sdk as sdk

url, held_n = sys.argv[1], int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
held = [os.open(os.devnull, os.O_RDONLY) for _ in range(held_n)]
client = sdk.CloudSandboxClient(url, request_timeout_sec=20)

async def burst(sid, n):
    calls = [asyncio.ensure_future(client.get_sandbox_json_async(sid)) for _ in range(n)]
    done, pending = await asyncio.wait(calls, timeout=60)
    for call in pending:
        call.cancel()
    return {"ok": sum(not c.exception() for c in done), "pending": len(pending),
            "errors": sorted({str(c.exception()) for c in done if c.exception()})[:3]}

async def main():
    short = await burst("slow", 1000)
    for fd in held:
        os.close(fd)
    return {"short": short, "after": await burst("sb-1", 200)}

print(json.dumps(asyncio.run(main())))
"""


@pytest.mark.parametrize("held", [60, 150])
def test_calls_end_and_the_client_goes_on_when_descriptors_run_short(fake_platform, held):
    # Under a limit of 256 descriptors, most of them held by the program, the
    # client cannot open all the connections its bound allows: no call may
    # crash the process or be left without an end, one that fails says why,
    # and the client serves calls once descriptors are free.
    for sid, delay in (("slow", 300), ("sb-1", 0)):
        fake_platform.script({"method": "GET", "path": PATH.replace("sb-1", sid), "delay_ms": delay,
                              "body": json.dumps(dict(SANDBOX, sandbox_id=sid)), "repeat": -1})
    run = subprocess.run([sys.executable, "-c", DESCRIPTORS_RUN_SHORT, fake_platform.url, str(held)],
                         capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, (run.returncode, run.stderr[-3000:])
    seen = json.loads(run.stdout)
    assert seen["short"]["pending"] == 0, seen
    assert all("Too many open files" in e for e in seen["short"]["errors"]), seen
    assert seen["after"] == {"ok": 200, "pending": 0, "errors": []}, seen


def test_a_call_never_waits_behind_a_connection_being_set_up_to_another_origin(sdk, fake_platform, tmp_path,
                                                                                 monkeypatch):
    # Origin A speaks HTTP/2 and its front stalls in the handshake of a new
    # connection: a second call to A waits for that connection, and a call
    # to origin B, which has an idle connection, goes ahead of both.
    make_certificates(str(tmp_path))
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "ca.pem"))
    fake_platform.script({"method": "GET", "path": PATH, "body": json.dumps(SANDBOX), "repeat": -1},
                         {"method": "GET", "path": "/api/v1/processes", "body": json.dumps({"processes": []}),
                          "repeat": -1})
    upstream = int(fake_platform.url.rsplit(":", 1)[1])
    front = []
    # One request per connection: the front closes it after the answer.
    with http2_proxy(upstream, tmp_path / "server.pem", tmp_path / "server.key", "keepalive_requests 1;",
                     front) as url:
        a = sdk.CloudSandboxClient(url)
        b = a.connect_proxy(fake_platform.url, "sb")
        port = int(url.rsplit(":", 1)[1])

        async def main():
            await a.get_sandbox_json_async("sb-1")  # A is known to speak HTTP/2
            await b.list_processes_json_async()  # B has an idle connection
            wait_until(lambda: connections_to(port) == 0)
            front[0].send_signal(signal.SIGSTOP)
            try:
                to_a = []
                for _ in range(2):
                    to_a.append(asyncio.ensure_future(a.get_sandbox_json_async("sb-1")))
                    await asyncio.sleep(0.2)
                await asyncio.wait_for(b.list_processes_json_async(), 20)
                assert not any(call.done() for call in to_a)
            finally:
                front[0].send_signal(signal.SIGCONT)
            return await asyncio.gather(*to_a)

        for _, text in asyncio.run(main()):
            assert json.loads(text)["sandbox_id"] == "sb-1"


def test_a_connection_left_idle_by_a_cancelled_stream_makes_room(sdk, fake_platform, tmp_path, monkeypatch):
    # The only stream of an HTTP/2 connection to A is cancelled while its
    # answer is on the way; 99 calls to B hold the rest of the bound. One more
    # call to B is served by closing A's connection, now idle, while the 99
    # are still waiting for their answers.
    make_certificates(str(tmp_path))
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "ca.pem"))
    fake_platform.script({"method": "GET", "path": PATH, "delay_ms": 3000, "body": json.dumps(SANDBOX), "repeat": -1},
                         {"method": "GET", "path": "/api/v1/processes", "delay_ms": 60_000,
                          "body": json.dumps({"processes": []}), "repeat": -1},
                         {"method": "GET", "path": "/api/v1/health", "body": json.dumps({"healthy": True}),
                          "repeat": -1})
    upstream = int(fake_platform.url.rsplit(":", 1)[1])
    with http2_proxy(upstream, tmp_path / "server.pem", tmp_path / "server.key") as url:
        a = sdk.CloudSandboxClient(url)
        b = a.connect_proxy(fake_platform.url, "sb")
        port = int(url.rsplit(":", 1)[1])

        async def main():
            cancelled = asyncio.ensure_future(a.get_sandbox_json_async("sb-1"))
            await asyncio.sleep(0.5)
            cancelled.cancel()
            await asyncio.gather(cancelled, return_exceptions=True)
            assert connections_to(port) == 1
            long = [asyncio.ensure_future(b.list_processes_json_async()) for _ in range(BOUND - 1)]
            try:
                await asyncio.sleep(0.3)
                _, text = await asyncio.wait_for(b.health_json_async(), 20)
                assert not any(call.done() for call in long)
                assert connections_to(port) == 0
                return text
            finally:
                for call in long:
                    call.cancel()
                await asyncio.gather(*long, return_exceptions=True)

        assert json.loads(asyncio.run(main()))["healthy"] is True


def test_connections_closed_to_make_room_give_their_descriptors_back(sdk):
    # 100 idle connections to one origin, then bursts to another and back:
    # each burst closes the other origin's connections to make room, and the
    # process holds a descriptor only for the connections the client has.
    # Origins of the test's own: clients of other tests may still hold
    # connections to the shared fake.
    from fakes.client import FakePlatform

    with FakePlatform() as first, FakePlatform() as other:
        first.script({"method": "GET", "path": PATH, "body": json.dumps(SANDBOX), "delay_ms": 100, "repeat": -1})
        other.script({"method": "GET", "path": "/api/v1/processes", "body": json.dumps({"processes": []}),
                      "delay_ms": 100, "repeat": -1})
        one = sdk.CloudSandboxClient(first.url)
        two = one.connect_proxy(other.url, "sb")
        ports = [first.port, other.port]

        async def main():
            for burst in range(4):
                if burst % 2 == 0:
                    await asyncio.gather(*[one.get_sandbox_json_async("sb-1") for _ in range(3 * BOUND)])
                else:
                    await asyncio.gather(*[two.list_processes_json_async() for _ in range(3 * BOUND)])
            # Answers came back while connections closed around them: the
            # last of those closes are seen within a moment.
            wait_until(lambda: socket_descriptors_to(*ports) <= BOUND, 5)
            return socket_descriptors_to(*ports), connections_to(other.port)

        held, to_other = asyncio.run(main())
    assert held <= BOUND and to_other > 0, (held, to_other)


def test_a_first_burst_to_a_new_tls_origin_closes_no_more_idle_connections_than_it_uses(sdk, tmp_path, monkeypatch):
    # The client is at its bound with idle connections to A. A burst to B, an
    # HTTPS origin it has never called, must not close all of them: until B's
    # first connection shows whether it multiplexes, the burst's other calls
    # wait for it, and then share it (B speaks HTTP/2).
    from fakes.client import FakePlatform

    make_certificates(str(tmp_path))
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "ca.pem"))
    with FakePlatform() as fake:
        fake.script({"method": "GET", "path": "/api/v1/processes", "body": json.dumps({"processes": []}),
                     "delay_ms": 200, "repeat": -1},
                    {"method": "GET", "path": PATH, "body": json.dumps(SANDBOX), "delay_ms": 200, "repeat": -1})
        with http2_proxy(fake.port, tmp_path / "server.pem", tmp_path / "server.key") as url:
            b = sdk.CloudSandboxClient(url)
            a = b.connect_proxy(fake.url, "sb")

            async def main():
                await asyncio.gather(*[a.list_processes_json_async() for _ in range(BOUND)])
                idle_before = connections_to(fake.port)
                results = await asyncio.gather(*[b.get_sandbox_json_async("sb-1") for _ in range(3 * BOUND)])
                return idle_before, connections_to(fake.port), results

            before, after, results = asyncio.run(main())
    assert before == BOUND
    assert all(json.loads(text)["sandbox_id"] == "sb-1" for _, text in results)
    # A connection or two per runtime driver, as many as the burst rode on.
    assert before - after <= 2 * 4, (before, after)


def in_a_network_namespace(script):
    """Runs `script` (given the tests' directory as its argument) in a
    network namespace of its own, where it may narrow the ephemeral port
    range for itself alone; the JSON it prints. Skips the test where the
    machine allows no such namespace."""
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        pytest.skip("this machine does not allow a network namespace (unshare -n), where the ephemeral range can be "
                    "narrowed for the test alone")
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    run = subprocess.run(["unshare", "-n", sys.executable, "-c", script, tests], capture_output=True, text=True,
                         timeout=400)
    assert run.returncode == 0, run.stderr[-4000:]
    return json.loads(run.stdout)


ORIGINS_SHARING_LOCAL_PORTS = r"""
import asyncio, json, os, random, subprocess, sys
sys.path.insert(0, sys.argv[1])
import corvinthal._cloud_sdk as sdk
from fakes.origins import Origins

# A network namespace of this process's own: its loopback, and an ephemeral
# range so narrow that the kernel gives one local port to connections to
# many origins.
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
    f.write("40000 40079")
random.seed(7)
with Origins(48) as origins:
    base = sdk.CloudSandboxClient(origins.urls[0], request_timeout_sec=30)
    clients = [base.connect_proxy(url, "sb") for url in origins.urls]

    async def main():
        failed, late = [], 0
        for _ in range(6):
            calls = [asyncio.ensure_future(random.choice(clients).list_processes_json_async()) for _ in range(300)]
            done, pending = await asyncio.wait(calls, timeout=60)
            late += len(pending)
            for call in pending:
                call.cancel()
            failed += [str(c.exception()) for c in done if c.exception()]
        return failed, late

    failed, late = asyncio.run(main())
    print(json.dumps({"failed": len(failed), "examples": sorted(set(failed))[:3], "late": late, **origins.counts()}))
"""


def test_requests_are_never_cut_when_connections_to_many_origins_share_local_ports():
    # Connections to different origins with the same local port are
    # different connections: a transfer counted on another origin's
    # connection left its own looking idle, and it was closed to make room
    # while its answer was on the way.
    seen = in_a_network_namespace(ORIGINS_SHARING_LOCAL_PORTS)
    assert seen["requests"] >= 1800, seen
    assert (seen["cut"], seen["failed"], seen["late"]) == (0, 0, 0), seen


BUDGET_AFTER_CHURN = r"""
import asyncio, json, os, random, resource, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import corvinthal._cloud_sdk as sdk
from fakes.origins import Origins

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
    f.write("40000 40159")
rng = random.Random(11)


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


with Origins(48) as origins, Origins(1, modes=["hold-3000"]) as holding:
    base = sdk.CloudSandboxClient(holding.urls[0], request_timeout_sec=30)
    clients = [base.connect_proxy(url, "sb") for url in origins.urls]
    hold = base.connect_proxy(holding.urls[0], "sb")

    async def churn():
        async def one(call):
            task = asyncio.ensure_future(call)
            if rng.random() < 0.5:
                await asyncio.sleep(rng.uniform(0, 0.3))
                task.cancel()
            return await task

        for _ in range(6):
            await asyncio.gather(*[one(rng.choice(clients).list_processes_json_async()) for _ in range(300)],
                                 return_exceptions=True)

    async def main():
        await churn()
        holding.counts(reset=True)
        # The whole bound held, and one call more waiting for a place.
        held = [asyncio.ensure_future(hold.list_processes_json_async()) for _ in range(101)]
        await asyncio.sleep(1)
        before, start = cpu(), time.monotonic()
        await asyncio.sleep(1.5)
        busy = (cpu() - before) / (time.monotonic() - start)
        await asyncio.gather(*held)
        return busy

    busy = asyncio.run(main())
    print(json.dumps({"busy": busy, **holding.counts()}))
"""


def test_after_calls_across_origins_the_whole_bound_is_there_and_a_waiting_call_costs_nothing():
    # Calls to many origins, half cancelled at a random moment, with local
    # ports shared between origins: the budget's counts of idle connections
    # had drifted above the drivers' (a place lost for good), and a call
    # waiting then made the runtime ask again and again for an idle
    # connection to close that was not there, burning cores.
    seen = in_a_network_namespace(BUDGET_AFTER_CHURN)
    assert seen["most_at_once"] == BOUND, seen
    assert seen["requests"] == BOUND + 1, seen
    # Processor time per second of waiting: a spinning runtime takes cores.
    assert seen["busy"] < 0.25, seen
