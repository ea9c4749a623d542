"""The module across the life of a process: a fork taken after import, and
interpreter exit while threads are still inside calls. Each case runs in a
process of its own, since what it checks is how that process ends."""

import json
import subprocess
import sys
import textwrap

import pytest

from helpers import traced

SANDBOX = {"sandbox_id": "sb", "namespace": "default", "status": "running",
           "resources": {"cpus": 1.0, "memory_mb": 1, "disk_mb": 1}}

# Every process that runs here ends within this: a hang fails the test.
ALARM_SECS = 20


def run_script(script, *args):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], capture_output=True,
                          text=True, timeout=ALARM_SECS * 3)


FORK_THEN_CALL = f"""
    import asyncio, json, os, signal, sys
    import corvinthal._cloud_sdk as m

    signal.alarm({ALARM_SECS})
    url = sys.argv[1]
    old = m.CloudSandboxClient(url)
    old.get_sandbox_json("sb")  # a pooled connection, which the child inherits
    out = {{}}
    pid = os.fork()
    if pid == 0:
        signal.alarm({ALARM_SECS})
        new = m.CloudSandboxClient(url)
        out["new"] = new.get_sandbox_json("sb")

        async def twice():
            return await new.get_sandbox_json_async("sb")

        out["new_async"] = asyncio.run(twice())
        try:
            out["old"] = old.get_sandbox_json("sb")
        except m.CloudSandboxClientError as e:
            out["old_error"] = list(e.args)
        print(json.dumps(out), flush=True)
        # A normal exit: the parent's client is released here, which must not
        # reach the parent's connections.
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    out["child_status"] = status
    out["parent_after"] = old.get_sandbox_json("sb")
    print(json.dumps(out), flush=True)
"""


def test_fork_then_call_in_the_child(fake_platform):
    fake_platform.script({"body": json.dumps(SANDBOX), "repeat": -1})
    r = run_script(FORK_THEN_CALL, fake_platform.url)
    assert r.returncode == 0, r.stderr
    child, parent = (json.loads(line) for line in r.stdout.splitlines())
    assert traced(child["new"])["sandbox_id"] == "sb"
    assert traced(child["new_async"])["sandbox_id"] == "sb"
    # A client of the parent fails at once and says what to do, unretried.
    assert "old" not in child
    kind, status, message = child["old_error"]
    assert (kind, status) == ("sdk_usage", None)
    assert "create the client after the fork" in message
    assert "Retrying" not in r.stderr
    assert parent["child_status"] == 0
    assert traced(parent["parent_after"])["sandbox_id"] == "sb"
    assert len(fake_platform.requests()) == 4


DAEMONS_IN_CALLS = f"""
    import signal, sys, threading, time
    import corvinthal._cloud_sdk as m

    signal.alarm({ALARM_SECS})
    client = m.CloudSandboxClient(sys.argv[1])
    busy = threading.Barrier(9)

    def spin():
        busy.wait()
        while True:
            try:
                client.get_sandbox_json("sb")
            except m.CloudSandboxClientError:
                pass

    for _ in range(8):
        threading.Thread(target=spin, daemon=True).start()
    busy.wait()
    time.sleep(0.05)
"""


@pytest.mark.xfail(reason="the blocking driver re-takes the interpreter lock in a noexcept "
                          "destructor, which the thread-exit unwind of a daemon thread aborts "
                          "through; that driver is reworked on its own", strict=False)
def test_exit_with_daemon_threads_in_calls(fake_platform):
    fake_platform.script({"delay_ms": 5, "body": json.dumps(SANDBOX), "repeat": -1})
    statuses = [run_script(DAEMONS_IN_CALLS, fake_platform.url) for _ in range(20)]
    failed = [(r.returncode, r.stderr[-500:]) for r in statuses if r.returncode != 0]
    assert failed == []
