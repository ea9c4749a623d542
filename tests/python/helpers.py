"""Helpers shared by the tests of the module's classes: reading traced
results, retry notices and recorded requests, waiting for a condition, and
a test certificate authority."""

import asyncio
import json
import os
import re
import subprocess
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


def make_certificates(d):
    """A test CA (ca.pem) and a certificate it signs for 127.0.0.1
    (server.pem, server.key), written into the directory `d`."""
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    cmd = (
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca "
        "-keyout ca.key -out ca.pem && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
        "-keyout server.key -out server.csr && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.pem"
    )
    subprocess.run(cmd, shell=True, cwd=d, check=True, capture_output=True)
