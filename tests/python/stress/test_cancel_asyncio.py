"""Cancellation of `_async` calls at random points, many times over: in the
step that made them (before their task starts, or just after), while their
operation is in flight, while their loop completes a burst of outcomes, and
with loops closed on calls still pending; from several threads at once, each
running loops of its own. Every call must end as its future says (a result,
or cancelled), nothing may reach a loop's exception handler or stderr, and no
task may be left behind.

On demand only, and meant to run under the sanitizers as well:

    CORVINTHAL_STRESS=1 scripts/sanitize thread tests/python/stress/test_cancel_asyncio.py

CORVINTHAL_STRESS_SECONDS sets how long each case runs (default 10). Each
case prints how many cancellations it made (run pytest with -s to see them)."""

import asyncio
import collections
import json
import os
import random
import threading
import time

import pytest
from helpers import wait_until

pytestmark = pytest.mark.skipif(os.environ.get("CORVINTHAL_STRESS") != "1",
                                reason="stress test: set CORVINTHAL_STRESS=1 to run it")

probe = pytest.importorskip("_binding_probe")

SECONDS = float(os.environ.get("CORVINTHAL_STRESS_SECONDS", "10"))
THREADS = 4
# Steps of a call: most end at once or within a few ms, so that cancellations
# land on calls being started, in flight and being delivered alike.
SANDBOX = {"sandbox_id": "sb", "namespace": "default", "status": "running",
           "resources": {"cpus": 1.0, "memory_mb": 1, "disk_mb": 1}}
STEPS = ["ok", "wait:0", "wait:1", "wait:2", "wait:5", "wait:20", "503,ok"]


def probe_call(p):
    return lambda rng: p.script_async(rng.choice(STEPS))


async def a_burst(make_call, rng, counts):
    """A burst of calls, some cancelled in the step that made them, others
    after pauses that let some start, some finish and some be delivered."""
    errors = []
    asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: errors.append(ctx))
    futures = []
    for _ in range(rng.randint(1, 200)):
        futures.append(make_call(rng))
        if rng.random() < 0.2:
            counts["at the call"] += futures[-1].cancel()
    for _ in range(rng.randint(0, 4)):
        await asyncio.sleep(rng.choice([0, 0, 0.0005, 0.002, 0.01]))
        for f in rng.sample(futures, k=len(futures) // 4):
            counts["after a pause"] += f.cancel()
    outcomes = await asyncio.gather(*futures, return_exceptions=True)
    for f, outcome in zip(futures, outcomes):
        if f.cancelled():
            assert isinstance(outcome, asyncio.CancelledError)
        else:
            assert isinstance(outcome, tuple) and len(outcome) == 2, outcome
            counts["completed"] += 1
    assert errors == []


def a_loop_closed_on_pending_calls(make_call, rng, counts):
    loop = asyncio.new_event_loop()

    async def leave_calls_behind():
        futures = [make_call(rng) for _ in range(rng.randint(1, 50))]
        await asyncio.sleep(rng.choice([0, 0.0005, 0.002]))
        for f in futures:
            if rng.random() < 0.5:
                counts["before the loop closed"] += f.cancel()
        counts["left pending"] += sum(not f.done() for f in futures)

    try:
        loop.run_until_complete(leave_calls_behind())
    finally:
        loop.close()


def run_threads(case):
    """Runs `case(rng, counts)` over and over on THREADS threads until the
    time is up; returns the threads' counts added up."""
    totals = collections.Counter()
    totals_lock = threading.Lock()
    failures = []
    deadline = time.monotonic() + SECONDS

    def loop_thread(seed):
        rng = random.Random(seed)
        counts = collections.Counter()
        try:
            while time.monotonic() < deadline:
                case(rng, counts)
        except BaseException as e:  # reported by the test, with its seed
            failures.append((seed, repr(e)))
        with totals_lock:
            totals.update(counts)

    seeds = [random.randrange(1 << 30) for _ in range(THREADS)]
    threads = [threading.Thread(target=loop_thread, args=(seed,)) for seed in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    return totals


def report(name, counts):
    made = sum(v for k, v in counts.items() if k not in ("completed", "left pending"))
    print(f"\n{name}: {made} cancellations ({dict(counts)})")
    return made


def checked(name, counts, capfd):
    made = report(name, counts)
    out = capfd.readouterr()
    assert out.err == ""
    print(out.out, end="")
    assert made > 0


def test_cancelling_bursts_on_several_loops(capfd):
    make_call = probe_call(probe.Probe("stress"))
    counts = run_threads(lambda rng, c: asyncio.run(a_burst(make_call, rng, c)))
    # Every cancelled task ended, every other one finished.
    wait_until(lambda: probe.stats()["waiting"] == 0, limit=60)
    checked("bursts", counts, capfd)
    assert counts["completed"] > 0


def test_closing_loops_on_pending_calls(capfd):
    make_call = probe_call(probe.Probe("stress"))
    counts = run_threads(lambda rng, c: a_loop_closed_on_pending_calls(make_call, rng, c))
    wait_until(lambda: probe.stats()["waiting"] == 0, limit=60)
    checked("closed loops", counts, capfd)


def test_cancelling_requests_to_the_fake_platform(sdk, fake_platform, capfd):
    # Real transfers: cancelled while connecting, sending or reading.
    fake_platform.script({"delay_ms": 2, "body": json.dumps(SANDBOX), "repeat": -1})
    client = sdk.CloudSandboxClient(fake_platform.url)
    counts = run_threads(lambda rng, c: asyncio.run(a_burst(lambda _: client.get_sandbox_json_async("sb"), rng, c)))
    checked("requests", counts, capfd)
    assert counts["completed"] > 0
