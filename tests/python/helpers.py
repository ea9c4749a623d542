"""Helpers shared by the tests of the module's classes: reading traced
results, retry notices and recorded requests, and waiting for a condition."""

import asyncio
import json
import re
import time

TRACE = re.compile(r"^[0-9a-f]{32}$")


def traced(result):
    """The JSON of a (trace id, text) result, after checking the trace id."""
    trace_id, text = result
    assert TRACE.match(trace_id)
    return json.loads(text)


def notices(err):
    return [line for line in err.splitlines() if line.startswith("Retrying ")]


def paths(fake):
    return [(r["method"], r["path"]) for r in fake.requests()]


def wait_until(condition, limit=10.0):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.005)


async def async_wait_until(condition, limit=10.0):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        await asyncio.sleep(0.005)
