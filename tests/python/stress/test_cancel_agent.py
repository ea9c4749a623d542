"""Agents stopped and cancelled at random points, many times over, for the
sanitizers (scripts/sanitize thread|address tests/python/stress) to judge:
the agent's main loop ended by SIGTERM, SIGINT or fencing while it
registers, heartbeats, prepares (reading local inputs on the blocking pool)
and stores outputs (writing local files there); the embedded runtime by
awaitables cancelled mid-wait and by cores dropped while their driver works.
On demand only: CORVINTHAL_STRESS=1 (CORVINTHAL_STRESS_ROUNDS rounds, 40 by
default). It prints how many cancellations it made."""

import asyncio
import collections
import gc
import hashlib
import json
import os
import random
import signal
import time

import pytest

pytestmark = pytest.mark.skipif(os.environ.get("CORVINTHAL_STRESS") != "1",
                                reason="on demand: CORVINTHAL_STRESS=1")

ROUNDS = int(os.environ.get("CORVINTHAL_STRESS_ROUNDS", "40"))
AGENTS = 3


def assignment(attempt, directory, rng):
    data = os.urandom(rng.randint(0, 4096))
    path = directory / attempt
    path.write_bytes(data)
    blob = {"uri": f"blob://{attempt}", "size_bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    return {"attempt_id": attempt, "fence_token": 1, "function_run_id": "r", "request_id": "q", "namespace": "ns",
            "application": "app", "application_version": "v1", "function": "f",
            "timeout_ms": rng.choice([5, 50, 10000]), "initialization_timeout_ms": rng.choice([20, 10000]),
            "call_metadata_base64": "", "application_code_sha256": "",
            "inputs": [{"blob": blob, "read": {"url": f"file://{path}", "method": "GET", "expires_at_ms": 0},
                        "data_base64": "", "metadata_base64": "", "content_type": "x"}]}


async def maybe_cancelled(call, rng, counts):
    """Awaits the call, or cancels it after a short random wait."""
    if rng.random() < 0.3:
        try:
            return await asyncio.wait_for(call(), rng.uniform(0, 0.01))
        except asyncio.TimeoutError:
            counts["awaitables cancelled"] += 1
            return None
    return await call()


async def serve(core, rng, counts):
    """A runtime that echoes each input, its own calls cancelled at random."""
    initialized = False
    while True:
        try:
            text = await maybe_cancelled(core.next_input, rng, counts)
            if text is None:
                continue
            message = json.loads(text)
            if message["type"] == "shutdown":
                return
            if message["type"] != "assignment":
                continue
            a = message["assignment"]
            if not initialized:
                initialized = True
                await maybe_cancelled(lambda: core.submit_output('{"type":"initialized"}'), rng, counts)
            output = json.dumps({"type": "success", "attempt_id": a["attempt_id"],
                                 "result": {"type": "value", "output_base64": a["inputs"][0]["data_base64"],
                                            "metadata_base64": "", "content_type": "x"}})
            await maybe_cancelled(lambda: core.submit_output(output), rng, counts)
        except RuntimeError:
            return  # the core stopped


def requests(fake):
    return int(fake.control("GET", "requests/count"))


async def one_round(sdk, fake, directory, rng, counts, n):
    fake.reset()
    out = directory / "out"
    fake.control("POST", "agent/config", {"upload": rng.choice(["file", "single_put", "multipart"]),
                                          "file_url": f"file://{out}/{n}.bin", "part_size": 512})
    for i in range(rng.randint(0, 8)):
        fake.control("POST", "agent/assign", assignment(f"a{n}-{i}", directory, rng))
    cores = [sdk.FunctionAgentCore(fake.url, "t", agent_id=f"agent-{n}-{i}", heartbeat_interval_ms=rng.choice([2, 20]),
                                   registration_retry_ms=5, request_timeout_ms=2000, shutdown_timeout_ms=100,
                                   max_events_per_heartbeat=4, max_outbox_events=rng.choice([5, 64]))
             for i in range(AGENTS)]
    tasks = [asyncio.ensure_future(serve(core, rng, counts)) for core in cores]
    await asyncio.sleep(rng.uniform(0, 0.25))
    action = rng.choice(["SIGTERM", "SIGINT", "fence", "drop"])
    if action in ("SIGTERM", "SIGINT"):
        os.kill(os.getpid(), getattr(signal, action))
        counts[f"{action} sent"] += 1
    elif action == "drop":
        for task in tasks:
            task.cancel()
        del cores[:]
        gc.collect()
        counts["cores dropped"] += AGENTS
    # Whatever is still running ends here: fenced at its next heartbeat.
    fake.control("POST", "agent/config", {"fenced": True})
    counts["fence stops"] += 1
    done, pending = await asyncio.wait(tasks, timeout=60)
    assert not pending, f"round {n}: a runtime never saw its agent end"
    # Dropped cores leave agents that only the Function Service sees end.
    deadline = time.monotonic() + 60
    seen = requests(fake)
    while time.monotonic() < deadline:
        await asyncio.sleep(0.2)
        now = requests(fake)
        if now == seen:
            break
        seen = now
    else:
        raise AssertionError(f"round {n}: agents still heartbeat after fencing")


def test_agents_stopped_and_cancelled_at_random_points(sdk, fake_platform, tmp_path, capsys):
    seed = int(os.environ.get("CORVINTHAL_STRESS_SEED", str(random.randrange(2**32))))
    rng = random.Random(seed)
    counts = collections.Counter()
    # The process's own handlers: the agents hear the signals beside them,
    # and the test process lives through every one.
    previous = {s: signal.signal(s, lambda number, frame: counts.update([f"{signal.Signals(number).name} handled"]))
                for s in (signal.SIGINT, signal.SIGTERM)}
    (tmp_path / "out").mkdir()
    try:
        async def main():
            for n in range(ROUNDS):
                await one_round(sdk, fake_platform, tmp_path, rng, counts, n)

        asyncio.run(main())
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
    cancellations = sum(v for k, v in counts.items() if not k.endswith("handled"))
    with capsys.disabled():
        print(f"\nseed {seed}: {cancellations} cancellations over {ROUNDS} rounds: {dict(sorted(counts.items()))}")
    assert counts["SIGINT handled"] == counts["SIGINT sent"] and counts["SIGTERM handled"] == counts["SIGTERM sent"]
