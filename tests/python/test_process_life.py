"""The module across the life of a process: a fork taken after import,
signals that arrive while a call waits, and interpreter exit while threads
or loops still have calls in flight. Each case runs in a process of its
own, since what it checks is how that process ends."""

import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest

from helpers import traced

SANDBOX = {"sandbox_id": "sb", "namespace": "default", "status": "running",
           "resources": {"cpus": 1.0, "memory_mb": 1, "disk_mb": 1}}

COPIES = {"source_sandbox_id": "sb", "sandboxes": [{"sandbox_id": "sb-1", "status": "running"}]}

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
    # A loop that keeps running across the fork, whose wake-up the child
    # inherits too.
    async def calls(n):
        return await asyncio.gather(*(old.get_sandbox_json_async("sb") for _ in range(n)))

    loop = asyncio.new_event_loop()
    loop.run_until_complete(calls(3))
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
    out["parent_async_after"] = loop.run_until_complete(asyncio.wait_for(calls(1), 10))[0]
    loop.close()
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
    assert traced(parent["parent_async_after"])["sandbox_id"] == "sb"
    assert len(fake_platform.requests()) == 8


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


def test_exit_with_daemon_threads_in_calls(fake_platform):
    fake_platform.script({"delay_ms": 5, "body": json.dumps(SANDBOX), "repeat": -1})
    statuses = [run_script(DAEMONS_IN_CALLS, fake_platform.url) for _ in range(20)]
    failed = [(r.returncode, r.stderr[-500:]) for r in statuses if r.returncode != 0]
    assert failed == []


# Calls a method of a client of argv[1] and says how it ended. A Python
# SIGUSR1 handler that returns normally counts the signals it saw.
CALL_AND_REPORT = f"""
    import json, signal, sys
    import corvinthal._cloud_sdk as m

    signal.alarm({ALARM_SECS})
    seen = []
    signal.signal(signal.SIGUSR1, lambda *_: seen.append(1))
    client = m.CloudSandboxClient(sys.argv[1])
    print("ready", flush=True)
    try:
        out = {{"result": getattr(client, sys.argv[2])(*json.loads(sys.argv[3]))}}
    except KeyboardInterrupt:
        out = {{"interrupted": True}}
    out["handled"] = len(seen)
    print(json.dumps(out), flush=True)
"""


def start_call(url, method, args):
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CALL_AND_REPORT), url, method, json.dumps(args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "ready\n"
    return proc


def outcome(proc):
    out, err = proc.communicate(timeout=ALARM_SECS * 2)
    assert proc.returncode == 0, err
    return json.loads(out), err


def read_request_head(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(4096)
        assert chunk, "the client closed before sending its request"
        head += chunk
    return head


# The retried form releases the interpreter lock while it waits; the copy
# keeps it and checks signals without letting go.
WAITING_CALLS = [("get_sandbox_json", ["sb"]), ("copy_sandbox", ["sb", 1])]


@contextlib.contextmanager
def call_in_flight(method, args):
    """A process inside `method` on a connection whose request has arrived
    and is not answered: yields (process, server side of the connection)."""
    with socket.create_server(("127.0.0.1", 0)) as server:
        server.settimeout(ALARM_SECS)
        proc = start_call(f"http://127.0.0.1:{server.getsockname()[1]}", method, args)
        conn, _ = server.accept()
        with conn:
            conn.settimeout(ALARM_SECS)
            read_request_head(conn)
            yield proc, conn


@pytest.mark.parametrize("method,args", WAITING_CALLS)
def test_ctrl_c_stops_a_call_to_a_server_that_never_answers(method, args):
    with call_in_flight(method, args) as (proc, conn):
        proc.send_signal(signal.SIGINT)
        # The transfer is abandoned: the server sees the connection end.
        assert conn.recv(4096) == b""
        report, err = outcome(proc)
    assert report == {"interrupted": True, "handled": 0}
    assert "Retrying" not in err


@pytest.mark.parametrize("method,args", WAITING_CALLS)
def test_a_handler_that_returns_lets_the_call_go_on(method, args):
    with call_in_flight(method, args) as (proc, conn):
        proc.send_signal(signal.SIGUSR1)
        time.sleep(0.3)  # several checks of the waiting call go by
        body = json.dumps(COPIES if method == "copy_sandbox" else SANDBOX).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                     % (len(body), body))
        report, _ = outcome(proc)
    assert report["handled"] == 1
    assert "interrupted" not in report and "sb" in json.dumps(report["result"])


def test_ctrl_c_stops_the_retries_against_a_refused_port():
    probe = socket.create_server(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()  # nothing listens: every attempt is refused and retried
    proc = start_call(f"http://127.0.0.1:{port}", "get_sandbox_json", ["sb"])
    deadline = time.monotonic() + ALARM_SECS
    err = ""
    # Interrupted inside a back-off, after the first notice.
    while "Retrying" not in err and time.monotonic() < deadline:
        err += os.read(proc.stderr.fileno(), 4096).decode()
    proc.send_signal(signal.SIGINT)
    report, rest = outcome(proc)
    assert report == {"interrupted": True, "handled": 0}
    assert "Retrying" in err and "Retrying" not in rest


ASYNC_AFTER_EXIT_HOOK = """
    import asyncio, atexit, sys

    def late():  # registered first, so it runs after the module's exit hook
        import corvinthal._cloud_sdk as m

        async def call():
            try:
                await asyncio.wait_for(client.get_sandbox_json_async("sb"), 10)
            except RuntimeError as e:
                print("refused:", e, flush=True)

        asyncio.run(call())

    atexit.register(late)
    import corvinthal._cloud_sdk as m
    client = m.CloudSandboxClient(sys.argv[1])
"""


def test_async_call_after_the_exit_hook_fails_at_once(fake_platform):
    fake_platform.script({"body": json.dumps(SANDBOX), "repeat": -1})
    r = run_script(ASYNC_AFTER_EXIT_HOOK, fake_platform.url)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("refused: ") and "shutting down" in r.stdout
    assert r.stderr == ""
    assert fake_platform.requests() == []


CLOSED_LOOP_WITH_PENDING_CALLS = f"""
    import asyncio, sys, time
    import corvinthal._cloud_sdk as m

    client = m.CloudSandboxClient(sys.argv[1])

    async def leave_calls_behind():
        for _ in range(20):
            client.get_sandbox_json_async("sb")

    asyncio.run(leave_calls_behind())
    time.sleep(0.5)  # the answers come back to a closed loop
    print("done", flush=True)
"""


def test_answers_for_a_closed_loop_are_dropped_silently(fake_platform):
    fake_platform.script({"delay_ms": 50, "body": json.dumps(SANDBOX), "repeat": -1})
    r = run_script(CLOSED_LOOP_WITH_PENDING_CALLS, fake_platform.url)
    assert (r.returncode, r.stdout, r.stderr) == (0, "done\n", "")
    assert len(fake_platform.requests()) == 20
