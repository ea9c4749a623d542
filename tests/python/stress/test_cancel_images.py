"""On demand (CORVINTHAL_STRESS=1): image builds interrupted by Ctrl-C at
random points, over and over, to be run under scripts/sanitize. The rootfs
road must still delete every builder sandbox it knew of; the image service
road (its wait and a builder log follower) must stop cleanly wherever it is.
Neither may leave its context archive behind.
CORVINTHAL_STRESS_ROUNDS sets the rounds per road (default 60); each test
prints how many calls it cancelled."""

import _thread
import json
import os
import random
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from test_image_builds import context, platform, prepared, requests_to, script_build  # noqa: E402,F401

pytestmark = pytest.mark.skipif(os.environ.get("CORVINTHAL_STRESS") != "1",
                                reason="stress test: set CORVINTHAL_STRESS=1")

ROUNDS = int(os.environ.get("CORVINTHAL_STRESS_ROUNDS", "60"))


def interrupted_after(delay, call):
    """Runs `call`, with Ctrl-C sent to this thread after `delay` seconds
    unless it ended first: None when the interrupt ended it, else how long
    the call took."""
    timer = threading.Timer(delay, _thread.interrupt_main)
    try:
        try:
            start = time.monotonic()
            timer.start()
            call()
            return time.monotonic() - start
        finally:
            timer.cancel()
            timer.join()
            # A Ctrl-C that came just as the call returned lands here, not
            # in the next round.
            time.sleep(0.001)
    except KeyboardInterrupt:
        return None


@pytest.fixture
def scratch(tmp_path_factory, monkeypatch):
    """The temporary directory of the builds' context archives."""
    path = tmp_path_factory.mktemp("scratch")
    monkeypatch.setenv("TMPDIR", str(path))
    return path


def test_rootfs_builds_cancelled_anywhere_leave_no_builder_sandbox(sdk, platform, tmp_path, scratch):
    path = context(tmp_path)

    def build():
        sdk.build_sandbox_image(platform.url, "tok", path, emit=lambda e: None)

    def fresh():
        platform.reset()
        script_build(platform, prepared({"stdout": [f"line {i}" for i in range(20)], "sleep": 0.2}))

    fresh()
    whole = interrupted_after(3600, build)
    cancelled = 0
    for _ in range(ROUNDS):
        fresh()
        # Anywhere in a build as long as the last one that ran to its end.
        took = interrupted_after(random.uniform(0, whole), build)
        if took is None:
            cancelled += 1
        else:
            whole = took
        # Once the build has read its sandbox back, that sandbox is its to delete.
        if requests_to(platform, "GET", "/v1/namespaces/default/sandboxes/sb-1"):
            assert requests_to(platform, "DELETE", "/v1/namespaces/default/sandboxes/sb-1")
        assert os.listdir(scratch) == []
    print(f"\nrootfs road: {cancelled} of {ROUNDS} builds cancelled")
    assert cancelled > 0


def sse(lines):
    return "".join(f"data: {json.dumps({'line': l, 'timestamp': 1})}\n\n" for l in lines)


def script_builder(fake):
    info = {"sandbox_id": "builder-1", "namespace": "default", "status": "running",
            "resources": {"cpus": 1, "memory_mb": 1, "disk_mb": 1}, "sandbox_url": fake.url}
    process = {"pid": 12, "status": "running", "command": "/usr/local/bin/vq-image-builder", "args": [],
               "started_at": None}
    fake.script(
        {"method": "GET", "path": "/v1/namespaces/default/sandboxes/builder-1", "body": json.dumps(info),
         "repeat": -1},
        {"method": "GET", "path": "/api/v1/processes", "body": json.dumps({"processes": [process]}), "repeat": -1},
        # Lines now and later, then the stream ends while the builder runs on.
        {"method": "GET", "path": "/api/v1/processes/12/output/follow",
         "headers": {"Content-Type": "text/event-stream"}, "repeat": -1,
         "chunks": [{"data": sse(["a", "b"])}, {"data": sse(["c"]), "delay_ms": 150},
                    {"data": sse(["d"]), "delay_ms": 150}]},
        {"method": "GET", "path": "/api/v1/processes/12", "body": json.dumps(process), "repeat": -1},
    )


def test_image_service_waits_and_followers_cancelled_anywhere(sdk, platform, tmp_path, scratch):
    path = context(tmp_path)
    cancelled = 0
    for _ in range(ROUNDS):
        platform.reset()
        script_builder(platform)
        # Running for ever: only Ctrl-C ends the call.
        platform.control("POST", "image_service/builds", {"build_id": "cas-s", "statuses": [
            {"status": "running", "attempt_no": 1, "builder_sandbox_id": "builder-1"}]})
        if interrupted_after(random.uniform(0, 2.5), lambda: sdk.build_sandbox_image(
                platform.url, "tok", path, registered_name="app", cas=True, emit=lambda e: None)) is None:
            cancelled += 1
        assert os.listdir(scratch) == []
    print(f"\nimage service road: {cancelled} of {ROUNDS} builds cancelled")
    assert cancelled == ROUNDS
