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

from fakes import slow_resolver as shim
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



# Forks inside a running loop while a burst of calls is in flight, argv[1]
# times, and has each child do one of CHILD_CASES with what it inherited:
# the futures of the burst and tasks awaiting some of them. Each child reports
# through a pipe how its futures and tasks ended and how many attempts it
# made; the parent reports what its own loop got. The first child that hangs
# is killed and ends the run.
FORK_DURING_A_BURST = f"""
    import asyncio, json, os, random, select, signal, sys
    import _binding_probe as probe

    signal.alarm({ALARM_SECS} * 2)
    p = probe.Probe("lab")
    OK = ["attempt-1", "lab"]
    rounds = int(sys.argv[1])
    rng = random.Random(7)

    def ending(f):
        if not f.done():
            return "pending"
        if f.cancelled():
            return "cancelled"
        if f.exception() is None:
            return "result" if list(f.result()) == OK else repr(f.result())
        e = f.exception()
        if e.args[:2] == ("sdk_usage", None) and "created before this process forked" in e.args[2]:
            return "forked"
        return repr(e)

    async def wrap(f):
        return await f

    def in_child(case, futures, tasks, w):
        attempts = probe.stats()["attempts"]

        def report():
            out = {{"futures": [ending(f) for f in futures], "tasks": [ending(t) for t in tasks],
                    "attempts": probe.stats()["attempts"] - attempts}}
            os.write(w, json.dumps(out).encode())
            os._exit(0)

        async def child():
            if case == "cancel_tasks":
                for t in tasks:
                    t.cancel()
                await asyncio.gather(*tasks, return_exceptions=True)
            elif case == "cancel_gather":
                gathered = asyncio.gather(*futures)
                gathered.cancel()
                await asyncio.gather(gathered, return_exceptions=True)
            else:
                await asyncio.gather(*futures, return_exceptions=True)
            report()

        return child, report

    async def burst(case, w):
        futures = [p.script_async(f"wait:{{i % 20}}") for i in range(500)]
        tasks = [asyncio.ensure_future(wrap(f)) for f in futures[::5]]
        await asyncio.sleep(rng.choice([0, 0.001, 0.003, 0.01]))
        before = [f.done() for f in futures]
        pid = os.fork()
        if pid == 0:
            signal.alarm({ALARM_SECS})
            child, report = in_child(case, futures, tasks, w)
            if case == "leave_asyncio_run":  # asyncio.run cancels what is left
                sys.exit(report)
            await child()
        outcomes = await asyncio.gather(*futures, return_exceptions=True)
        return pid, before, [list(o) == OK for o in outcomes]

    cases = ["await", "cancel_tasks", "cancel_gather", "leave_asyncio_run"]
    summary = {{"hung": [], "children": [], "parent_ok": True}}
    for i in range(rounds):
        case = cases[i % len(cases)]
        r, w = os.pipe()
        try:
            pid, before, parent = asyncio.run(burst(case, w))
        except SystemExit as leaving:  # only the child of leave_asyncio_run gets here
            leaving.code()
        os.close(w)
        summary["parent_ok"] &= all(parent)
        ready, _, _ = select.select([r], [], [], 5)
        report = os.read(r, 1 << 20) if ready else b""
        os.close(r)
        if not report:
            os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        if not report:
            summary["hung"].append(case)
            break
        summary["children"].append([case, before, json.loads(report)])
    print(json.dumps(summary), flush=True)
"""


def test_a_forked_child_ends_the_calls_it_inherited_and_sends_nothing():
    pytest.importorskip("_binding_probe")
    r = run_script(FORK_DURING_A_BURST, "80")
    assert r.returncode == 0, r.stderr
    summary = json.loads(r.stdout)
    assert summary["hung"] == []
    assert summary["parent_ok"]
    assert len(summary["children"]) == 80
    for case, before, child in summary["children"]:
        assert child["attempts"] == 0, case
        # Finished before the fork: its result; else it never ends in the
        # child but with the usage error, or cancelled where cancelled.
        for done, ending in zip(before, child["futures"]):
            allowed = {"result"} if done else {"forked", "cancelled"} if case == "cancel_gather" else {"forked"}
            assert ending in allowed, (case, done, ending)
        # A task may still be waiting to take its future's outcome.
        for done, ending in zip(before[::5], child["tasks"]):
            assert ending in {"result" if done else "forked", "cancelled"}, (case, done, ending)


# The child runs the parent's loop again while the parent, holding that loop,
# gets the rest of the burst's outcomes. The child counts its loop's wake-ups.
LOOP_RUN_AGAIN_IN_THE_CHILD = f"""
    import asyncio, json, os, signal, time
    import _binding_probe as probe

    signal.alarm({ALARM_SECS})
    p = probe.Probe("lab")
    loop = asyncio.new_event_loop()

    async def burst():
        futures = [p.script_async(f"wait:{{10 + i % 40}}") for i in range(200)]
        await asyncio.sleep(0.002)
        return futures

    futures = loop.run_until_complete(burst())
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        wake_ups = []
        select = loop._selector.select

        def counted(timeout=None):
            wake_ups.append(1)
            return select(timeout)

        loop._selector.select = counted
        loop.run_until_complete(asyncio.sleep(0.3))
        out = {{"wake_ups": len(wake_ups)}}

        async def own_calls():  # the loop's wake-ups in the child are its own
            return await asyncio.gather(*(p.script_async("wait:5") for _ in range(20)))

        out["own"] = loop.run_until_complete(asyncio.wait_for(own_calls(), 10))
        os.write(w, json.dumps(out).encode())
        os._exit(0)
    os.close(w)
    while probe.stats()["waiting"]:  # the outcomes wait for this loop
        time.sleep(0.005)
    child = json.loads(os.read(r, 1000))
    os.waitpid(pid, 0)
    outcomes = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*futures), 10))
    print(json.dumps({{"child": child, "parent_ok": all(list(o) == ["attempt-1", "lab"] for o in outcomes)}}))
"""


def test_a_child_running_its_parents_loop_is_not_woken_by_the_parents_outcomes():
    pytest.importorskip("_binding_probe")
    r = run_script(LOOP_RUN_AGAIN_IN_THE_CHILD)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["parent_ok"]
    # A sleep and the inherited futures' endings: a handful of turns, where
    # a descriptor left ready made the loop spin.
    assert out["child"]["wake_ups"] < 50
    assert out["child"]["own"] == [["attempt-1", "lab"]] * 20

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


SLOW_HOST = "slow-host.invalid"
SLOW_RESOLVER_SECS = 10


@pytest.fixture(scope="session")
def slow_resolver(tmp_path_factory):
    """The environment of a process whose resolver takes SLOW_RESOLVER_SECS
    to fail SLOW_HOST (tests/fakes/slow_resolver.c, preloaded)."""
    return shim.environment(shim.build(str(tmp_path_factory.mktemp("slow-resolver"))), SLOW_HOST,
                            SLOW_RESOLVER_SECS)


# A call to a host whose name is still being resolved when the call ends (by
# argv[2]: its `_async` future dropped by wait_for, or the blocking form's
# time limit on a thread of its own), then a fork from the main thread while
# a second client keeps calling the fake platform at argv[1]. Reports how the
# slow call ended and how long it took, how long the fork took, and the
# second client's longest wait for an answer.
FORK_AFTER_A_CALL_STILL_RESOLVING = f"""
    import asyncio, json, os, signal, sys, threading, time
    import corvinthal._cloud_sdk as m

    signal.alarm({ALARM_SECS} * 2)
    fake_url, ending = sys.argv[1], sys.argv[2]
    slow_url = "http://{SLOW_HOST}:8080"
    other = m.CloudSandboxClient(fake_url)
    answers = [time.monotonic()]
    stop = threading.Event()

    def keep_calling():
        while not stop.is_set():
            other.get_sandbox_json("sb")
            answers.append(time.monotonic())

    caller = threading.Thread(target=keep_calling)
    caller.start()
    out = {{}}
    started = time.monotonic()
    if ending == "wait_for":
        async def dropped():
            try:
                await asyncio.wait_for(m.CloudSandboxProxyClient(slow_url, "sb").health_json_async(), 0.5)
            except asyncio.TimeoutError:
                out["error"] = "wait_for"

        asyncio.run(dropped())
        out["call_secs"] = time.monotonic() - started
    else:
        def limited():
            try:
                m.CloudSandboxProxyClient(slow_url, "sb", request_timeout_sec=0.5).health_json()
            except m.CloudSandboxClientError as e:
                out["error"] = e.args[:2] + ("Resolving timed out" in e.args[2],)
            out["call_secs"] = time.monotonic() - started

        limiting = threading.Thread(target=limited, daemon=True)
        limiting.start()
    # The transfer is removed on another thread after the call ends: a
    # removal that joined the resolver's thread would be under way by now.
    time.sleep(max(0.0, started + 1.0 - time.monotonic()))
    before = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    out["fork_secs"] = time.monotonic() - before
    os.waitpid(pid, 0)
    time.sleep(0.2)  # the second client answers again after the fork
    stop.set()
    caller.join()
    if ending == "time_limit":
        limiting.join()
    out["longest_gap_secs"] = max(b - a for a, b in zip(answers, answers[1:]))
    print(json.dumps(out), flush=True)
    os._exit(0)  # a resolver thread may still be asleep in the shim
"""


@pytest.mark.parametrize("ending,error", [("wait_for", "wait_for"), ("time_limit", ["connection", 504, True])])
def test_fork_does_not_wait_for_a_name_still_being_resolved(fake_platform, slow_resolver, ending, error):
    fake_platform.script({"body": json.dumps(SANDBOX), "repeat": -1})
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(FORK_AFTER_A_CALL_STILL_RESOLVING),
                        fake_platform.url, ending], env=slow_resolver, capture_output=True, text=True,
                       timeout=ALARM_SECS * 3)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["error"] == error, out
    # Waiting for the resolver took most of its delay, in the fork, in the
    # call ended by its time limit and in the whole process (the forking
    # thread keeps the interpreter lock): a loaded machine takes nowhere
    # near as long.
    assert out["fork_secs"] < 2, out
    assert out["call_secs"] < SLOW_RESOLVER_SECS / 2, out
    assert out["longest_gap_secs"] < SLOW_RESOLVER_SECS / 2, out
