"""FunctionAgentCore without a working Function Service: construction and
its checks, and the two awaitable calls against the embedded runtime's
runner driver."""

import asyncio
import inspect
import json
import os
import socket
import subprocess
import sys
import textwrap

import pytest

# Agents that get no answer: this port takes their connections and never
# answers, and it stays open until the process ends. They wait in their first
# registration request longer than any run, so none of them retries, fails
# or ends (which would end its runner driver too), and none writes a line
# once its test is over. A refused port would have them retry and log for a
# minute, past the end of the run.
_silent = socket.create_server(("127.0.0.1", 0))
URL = f"http://127.0.0.1:{_silent.getsockname()[1]}"
_silent.detach()  # its descriptor is closed only with the process
WAITING = {"request_timeout_ms": 2**40}


def core(sdk, url=URL, *args, **kwargs):
    return sdk.FunctionAgentCore(url, "t", *args, **WAITING, **kwargs)


def test_signature(sdk):
    assert str(inspect.signature(sdk.FunctionAgentCore)) == (
        "(function_service_url, registration_token, agent_id=None, incarnation=None, "
        "heartbeat_interval_ms=1000, request_timeout_ms=10000, io_transfer_timeout_ms=3600000, "
        "registration_attempts=120, registration_retry_ms=500, max_events_per_heartbeat=256, "
        "max_outbox_events=4096, shutdown_timeout_ms=10000, secret_service_workload_url=None, "
        "credential_request_timeout_ms=10000)"
    )
    assert sdk.FunctionAgentCore.next_input.__text_signature__ == "($self)"
    assert sdk.FunctionAgentCore.submit_output.__text_signature__ == "($self, output_json)"


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("http://h/x", "t"), {}, RuntimeError, "function-service URL must not contain a path, query, or fragment"),
        (("http://h?", "t"), {}, RuntimeError, "function-service URL must not contain a path, query, or fragment"),
        (("h", "t"), {}, RuntimeError, "relative URL without a base"),
        (("file:///x", "t"), {}, RuntimeError, "function-service URL must be an absolute HTTP origin"),
        ((URL, ""), {}, RuntimeError, "agent identity and registration token must not be empty"),
        ((URL, "t"), {"agent_id": ""}, RuntimeError, "agent identity and registration token must not be empty"),
        ((URL, "t"), {"heartbeat_interval_ms": 0}, RuntimeError,
         "function-agent intervals and work bounds must be non-zero"),
        ((URL, "t"), {"max_events_per_heartbeat": 4096}, RuntimeError,
         "function-agent outbox must exceed one heartbeat event batch"),
        ((URL, "t"), {"secret_service_workload_url": "http://s"}, RuntimeError,
         "Secret Service workload resolution requires HTTPS and a bounded timeout"),
        ((URL, "t"), {"secret_service_workload_url": "https://"}, RuntimeError, "empty host"),
        ((URL, "t"), {"heartbeat_interval_ms": None}, TypeError,
         "argument 'heartbeat_interval_ms': 'NoneType' object cannot be interpreted as an integer"),
        ((URL, "t"), {"heartbeat_interval_ms": -1}, OverflowError, None),
        ((URL, "t"), {"max_outbox_events": 2**64}, OverflowError, None),
        ((URL, None), {}, TypeError, "argument 'registration_token': 'None' is not an instance of 'str'"),
    ],
)
def test_constructor_checks(sdk, args, kwargs, error, message):
    with pytest.raises(error) as info:
        sdk.FunctionAgentCore(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_constructions_that_start(sdk):
    core(sdk)
    # Over http: a TLS handshake left pending at exit trips the sanitizers
    # inside OpenSSL's own clean-up (https is the C++ tests' to check).
    core(sdk, URL.replace("http://", "http://u:p@") + "/", "agent-x", "inc", credential_request_timeout_ms=0)
    core(sdk, max_events_per_heartbeat=4095, secret_service_workload_url="https://127.0.0.1:9/a/b",
         credential_request_timeout_ms=1)


def test_calls_need_a_running_loop(sdk):
    agent = core(sdk)
    with pytest.raises(RuntimeError, match="no running event loop"):
        agent.next_input()


def test_outputs_reach_the_driver_and_a_rejected_one_stops_the_core(sdk):
    agent = core(sdk)

    async def main():
        await agent.submit_output('{"type":"initialized"}\r\n\t ')
        with pytest.raises(RuntimeError, match="^trailing characters at line 1 column 24$"):
            await agent.submit_output('{"type":"initialized"} x')
        with pytest.raises(RuntimeError, match="^missing field `type` at line 1 column 2$"):
            await agent.submit_output("{}")
        # A second initialized message is the runner's fault: the driver stops.
        await agent.submit_output('{"type":"initialized"}')
        for call in (agent.next_input, agent.next_input):
            with pytest.raises(RuntimeError, match="^embedded function-agent core stopped$"):
                await asyncio.wait_for(call(), 10)
        with pytest.raises(RuntimeError, match="^embedded function-agent core stopped$"):
            await agent.submit_output('{"type":"initialized"}')

    asyncio.run(main())


def test_pending_next_inputs_are_served_in_order_and_cancellable(sdk):
    agent = core(sdk)

    async def main():
        first = asyncio.ensure_future(agent.next_input())
        second = asyncio.ensure_future(agent.next_input())
        await asyncio.sleep(0.05)
        first.cancel()
        await asyncio.sleep(0.05)
        assert not second.done()
        # Stopping the driver ends every waiter with the same error.
        await agent.submit_output('{"type":"progress","attempt_id":"a","message":"m"}')
        with pytest.raises(RuntimeError, match="^embedded function-agent core stopped$"):
            await asyncio.wait_for(second, 10)

    asyncio.run(main())


# A core made before a fork. In the child both calls fail at once, in the
# words every client of the SDK uses, while a core of the child's own works,
# and letting the object go at exit touches nothing of the parent's; the
# parent's core goes on working. The child reports through a pipe and is
# killed if it outlives a bound.
FORK_THEN_USE = """
    import asyncio, json, os, select, sys, time
    import corvinthal._cloud_sdk as m

    agent = m.FunctionAgentCore(sys.argv[1], "t", request_timeout_ms=2**40)
    report_r, report_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        async def calls():
            out = {}
            for name, call in [("next_input", agent.next_input),
                               ("submit_output", lambda: agent.submit_output('{"type":"initialized"}'))]:
                try:
                    out[name] = await asyncio.wait_for(call(), 5)
                except Exception as e:
                    out[name] = [type(e).__name__, str(e)]
            own = m.FunctionAgentCore(sys.argv[1], "t", request_timeout_ms=2**40)
            out["own"] = await asyncio.wait_for(own.submit_output('{"type":"initialized"}'), 5)
            return out

        os.write(report_w, json.dumps(asyncio.run(calls())).encode())
        sys.exit(0)
    os.close(report_w)
    ready, _, _ = select.select([report_r], [], [], 30)
    report = os.read(report_r, 65536) if ready else b""
    deadline = time.monotonic() + 30
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    if ended[0] == 0:
        os.kill(pid, 9)
        ended = os.waitpid(pid, 0)

    async def parent():
        await asyncio.wait_for(agent.submit_output('{"type":"initialized"}'), 10)

    asyncio.run(parent())
    print(json.dumps({"child": json.loads(report) if report else None, "status": ended[1]}))
"""

FORKED = ("the client was created before this process forked and cannot be used in the child: "
          "create the client after the fork")


@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="ThreadSanitizer cannot follow a child that starts threads after a fork with threads")
def test_a_core_made_before_a_fork_refuses_the_child():
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(FORK_THEN_USE), URL], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"child": {"next_input": ["RuntimeError", FORKED],
                                              "submit_output": ["RuntimeError", FORKED], "own": None},
                                    "status": 0}
