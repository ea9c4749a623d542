"""CloudSandboxClient's remote methods end to end against the fake platform:
every method in both forms, the local checks, the retry policies with their
notices and which methods keep the interpreter lock. The drivers themselves
(silent `_async` retries, the running loop, context delivery, cancellation,
threads) are tested once, in test_binding_frame.py."""

import asyncio
import json
import socket
import sys
import threading
import time

import pytest
from helpers import TRACE, notices, paths, traced

LABEL = "corvinthal sandbox API request"


@pytest.fixture
def client(sdk, fake_platform):
    return sdk.CloudSandboxClient(fake_platform.url)


NS = "/v1/namespaces/default"


# -- every method once ----------------------------------------------------------


def test_sandbox_lifecycle(client, fake_platform, call):
    created = traced(call(client, "create_sandbox", '{"image":"python","resources":{"cpus":2},"name":"one"}'))
    sid = created["sandbox_id"]
    assert created == {"sandbox_id": sid, "status": "running", "name": "one"}

    info = traced(call(client, "get_sandbox_json", sid))
    assert list(info)[0] == "sandbox_id" and list(info)[-1] == "file_systems" and len(info) == 21
    listed = traced(call(client, "list_sandboxes_json"))
    [item] = listed["sandboxes"]
    assert list(item) == sorted(item) and item == info

    updated = traced(call(client, "update_sandbox", sid, '{"name":"renamed","exposed_ports":[8080]}'))
    assert (updated["name"], updated["exposed_ports"]) == ("renamed", [8080])

    mounted = traced(call(client, "attach_file_system", sid, "fs-1", "/data", read_only=True))
    assert [m["mount_path"] for m in mounted["file_systems"]] == ["/data"]
    detached = traced(call(client, "detach_file_system", sid, "/data"))
    assert detached["file_systems"] == []

    copies = traced(call(client, "copy_sandbox", sid, 2))
    assert list(copies) == ["source_sandbox_id", "sandboxes"] and len(copies["sandboxes"]) == 2

    for name in ("suspend_sandbox", "resume_sandbox", "delete_sandbox"):
        assert TRACE.match(call(client, name, sid))
    assert traced(call(client, "get_archived_sandbox_json", sid))["sandbox_id"] == sid
    page = traced(call(client, "list_archived_sandboxes_json", limit=1, direction="forward"))
    assert len(page["sandboxes"]) == 1

    assert paths(fake_platform) == [
        ("POST", NS + "/sandboxes"),
        ("GET", NS + f"/sandboxes/{sid}"),
        ("GET", NS + "/sandboxes"),
        ("PATCH", NS + f"/sandboxes/{sid}"),
        ("POST", NS + f"/sandboxes/{sid}/file_systems"),
        ("DELETE", NS + f"/sandboxes/{sid}/file_systems"),
        ("POST", NS + f"/sandboxes/{sid}/copy"),
        ("POST", NS + f"/sandboxes/{sid}/suspend"),
        ("POST", NS + f"/sandboxes/{sid}/resume"),
        ("DELETE", NS + f"/sandboxes/{sid}"),
        ("GET", NS + f"/archived-sandboxes/{sid}"),
        ("GET", NS + "/archived-sandboxes"),
    ]
    copy_request = fake_platform.requests()[6]
    assert copy_request["query"] == "times=2" and copy_request["body"] == b""


def test_snapshots_and_pools(client, fake_platform, call):
    sid = traced(call(client, "create_sandbox", '{"resources":{}}'))["sandbox_id"]
    snap = traced(call(client, "create_snapshot", sid, "memory"))
    assert json.loads(fake_platform.requests()[-1]["body"]) == {"snapshot_type": "memory"}
    info = traced(call(client, "get_snapshot_json", snap["snapshot_id"]))
    assert list(info)[0] == "snapshot_id" and info["snapshot_type"] == "memory"
    listed = traced(call(client, "list_snapshots_json"))
    assert [s["snapshot_id"] for s in listed["snapshots"]] == [snap["snapshot_id"]]
    assert TRACE.match(call(client, "delete_snapshot", snap["snapshot_id"]))

    pool_id = traced(call(client, "create_pool", '{"image":"python","resources":{"cpus":1}}'))["pool_id"]
    pool = traced(call(client, "get_pool_json", pool_id))
    assert list(pool)[0] == "pool_id" and len(pool) == 12
    assert [p["pool_id"] for p in traced(call(client, "list_pools_json"))["pools"]] == [pool_id]
    updated = traced(call(client, "update_pool", pool_id, '{"image":"node","resources":{"cpus":1},"network":null}'))
    assert updated["image"] == "node"

    claimed = traced(call(client, "claim_sandbox", pool_id))
    assert fake_platform.requests()[-1]["body"] == b""
    mount = {"file_system_id": "fs", "mount_path": "/m"}
    with_fs = traced(call(client, "claim_sandbox", pool_id, json.dumps({"file_systems": [mount]})))
    assert "claim_configuration_applied" not in with_fs
    assert json.loads(fake_platform.requests()[-1]["body"])["file_systems"][0]["mount_path"] == "/m"
    assert claimed["sandbox_id"] != with_fs["sandbox_id"]
    assert TRACE.match(call(client, "delete_pool", pool_id))


def test_logs(client, fake_platform, call):
    logs = {"logs": [], "nextToken": "t2"}
    processes = {"processes": []}
    fake_platform.script(
        {"path": NS + "/sandboxes/sb-1/logs", "body": json.dumps(logs)},
        {"path": NS + "/sandboxes/sb-1/processes", "body": json.dumps(processes)},
    )
    request = {"sandbox_id": "sb-1", "levels": ["error"], "process_ids": [], "head": 5}
    assert traced(call(client, "get_sandbox_logs_json", json.dumps(request)))["logs"] == []
    assert traced(call(client, "list_sandbox_log_processes_json", "sb-1")) == processes
    [logs_request, _] = fake_platform.requests()
    assert logs_request["query"] == "level=5&head=5"


@pytest.mark.parametrize("name,key", [("list_sandboxes_json", "sandboxes"), ("list_snapshots_json", "snapshots"),
                                      ("list_pools_json", "pools")])
def test_empty_lists_keep_their_key(client, call, name, key):
    assert call(client, name)[1] == json.dumps({key: []}, separators=(",", ":"))


def test_namespace_and_id_encoding(sdk, fake_platform):
    c = sdk.CloudSandboxClient(fake_platform.url, namespace="team")
    fake_platform.script({"status": 204})
    assert TRACE.match(c.delete_sandbox("a/b"))
    assert paths(fake_platform) == [("DELETE", "/v1/namespaces/team/sandboxes/a%2Fb")]


# -- local checks ------------------------------------------------------------------


@pytest.mark.parametrize(
    "name,args,message",
    [
        ("get_sandbox_json", ("",), 'sandbox_id must not be empty, "." or ".."'),
        ("delete_sandbox", ("..",), 'sandbox_id must not be empty, "." or ".."'),
        ("copy_sandbox", (".", 1), 'sandbox_id must not be empty, "." or ".."'),
        ("attach_file_system", ("", "fs", "/m"), 'sandbox_id must not be empty, "." or ".."'),
        ("get_pool_json", ("",), 'pool_id must not be empty, "." or ".."'),
        ("claim_sandbox", ("..",), 'pool_id must not be empty, "." or ".."'),
        ("delete_snapshot", (".",), 'snapshot_id must not be empty, "." or ".."'),
        ("create_snapshot", ("", "memory"), 'sandbox_id must not be empty, "." or ".."'),
        ("get_sandbox_logs_json", ('{"sandbox_id":"..","levels":[],"process_ids":[]}',),
         'sandbox_id must not be empty, "." or ".."'),
        ("list_archived_sandboxes_json", (None, None, "Forward"),
         "invalid direction 'Forward': expected 'forward' or 'backward'"),
        ("list_archived_sandboxes_json", (None, None, ""), "invalid direction '': expected 'forward' or 'backward'"),
    ],
)
def test_usage_errors_before_any_request(sdk, client, fake_platform, name, args, message):
    for method in (getattr(client, name), getattr(client, name + "_async")):
        # The _async twin raises at the call, before it looks for a loop.
        with pytest.raises(sdk.CloudSandboxClientError) as e:
            method(*args)
        assert e.value.args == ("sdk_usage", None, message)
    assert fake_platform.requests() == []


@pytest.mark.parametrize(
    "name,args",
    [
        ("create_sandbox", ('{"name":"a","name":"b","resources":{}}',)),
        ("create_sandbox", ("",)),
        ("create_sandbox", ("[",)),
        ("update_sandbox", ("sb", '{"exposed_ports":"x"}')),
        ("claim_sandbox", ("pool", "not json")),
        ("create_pool", ('{"image":"x"}',)),
        ("update_pool", ("pool", '{"resources":{}} trailing')),
        ("get_sandbox_logs_json", ("{}",)),
    ],
)
def test_invalid_json_payloads(sdk, client, fake_platform, name, args):
    for method in (getattr(client, name), getattr(client, name + "_async")):
        with pytest.raises(sdk.CloudSandboxClientError) as e:
            method(*args)
        kind, status, message = e.value.args
        assert (kind, status) == ("sdk_usage", None) and message.startswith("invalid JSON payload: ")
    assert fake_platform.requests() == []


def test_argument_conversions(sdk, client, fake_platform):
    for bad in ("Memory", " memory", ""):
        with pytest.raises(ValueError) as e:
            client.create_snapshot_async("sb", bad)
        assert e.value.args == (f"invalid snapshot_type '{bad}': expected 'memory' or 'filesystem'",)
    with pytest.raises(TypeError, match="snapshot_type"):
        client.create_snapshot("sb", 5)
    with pytest.raises(OverflowError):
        client.copy_sandbox("sb", -1)
    with pytest.raises(TypeError, match="times"):
        client.copy_sandbox("sb", 1.5)
    with pytest.raises(OverflowError):
        client.list_archived_sandboxes_json(limit=2**64)
    with pytest.raises(TypeError, match="read_only"):
        client.attach_file_system("sb", "fs", "/m", read_only=None)
    with pytest.raises(TypeError, match="request_json"):
        client.get_sandbox_logs_json({"sandbox_id": "sb"})
    with pytest.raises(TypeError):
        client.list_pools_json(1)
    assert fake_platform.requests() == []


def test_mount_rules_fail_inside_the_operation(sdk, client, fake_platform, call):
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        call(client, "attach_file_system", "sb", "fs", "/m", snapshot_id="snap")
    assert e.value.args[:2] == ("internal", None)
    assert "sets snapshot_id without read_only" in e.value.args[2]
    assert fake_platform.requests() == []


def test_unacknowledged_claim_is_undone(sdk, client, fake_platform):
    fake_platform.script(
        {"method": "POST", "path": NS + "/sandbox-pools/p/sandboxes", "body": '{"sandbox_id":"sb-9","status":"running"}'},
        {"method": "DELETE", "status": 204},
    )
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        client.claim_sandbox("p", "{}")
    assert e.value.args[:2] == ("internal", None)
    assert "termination was requested for sandbox" in e.value.args[2]
    assert paths(fake_platform) == [("POST", NS + "/sandbox-pools/p/sandboxes"), ("DELETE", NS + "/sandboxes/sb-9")]


# -- retry policies -------------------------------------------------------------------


SANDBOX = {"sandbox_id": "sb", "namespace": "default", "status": "running", "resources": {"cpus": 1.0, "memory_mb": 1, "disk_mb": 1}}


def test_gateway_failures_are_retried_with_notices(client, fake_platform, capfd):
    fake_platform.script(
        {"status": 503, "body": "busy"},
        {"status": 502, "body": "bad"},
        {"body": json.dumps(SANDBOX)},
    )
    trace_id, _ = client.get_sandbox_json("sb")
    lines = notices(capfd.readouterr().err)
    assert [line.split(". Retryable")[0] for line in lines] == [
        f"Retrying {LABEL} after 0.15 seconds. Retry count: 1",
        f"Retrying {LABEL} after 0.30 seconds. Retry count: 2",
    ]
    assert "503" in lines[0] and "502" in lines[1]
    traces = [fake_platform.header(r, "traceparent").split("-")[1] for r in fake_platform.requests()]
    assert len(set(traces)) == 3 and traces[-1] == trace_id


def test_transient_code_is_retried_even_without_gateway_retries(client, fake_platform, capfd):
    fake_platform.script(
        {"status": 500, "body": '{"code":"SANDBOX_UNREACHABLE"}'},
        {"body": '{"sandbox_id":"sb","status":"running"}'},
    )
    assert traced(client.create_sandbox('{"resources":{}}'))["sandbox_id"] == "sb"
    [line] = notices(capfd.readouterr().err)
    assert line.startswith(f"Retrying {LABEL} after 0.15 seconds. Retry count: 1. ")


@pytest.mark.parametrize(
    "name,args,answer,expected",
    [
        ("create_sandbox", ('{"resources":{}}',), {"status": 503, "body": "x"}, ("remote_api", 503)),
        ("copy_sandbox", ("sb", 1), {"status": 502, "body": "x"}, ("remote_api", 502)),
        ("claim_sandbox", ("p",), {"status": 503, "body": "x"}, ("remote_api", 503)),
        ("get_sandbox_json", ("sb",), {"status": 404, "body": '{"error":"nope"}'}, ("remote_api", 404)),
        ("get_sandbox_json", ("sb",), {"status": 500, "body": '{"code":"sandbox_unreachable"}'}, ("remote_api", 500)),
        ("delete_pool", ("p",), {"status": 401, "body": "x"}, ("sdk_usage", 401)),
    ],
)
def test_failures_raised_after_one_attempt(sdk, client, fake_platform, capfd, call, name, args, answer, expected):
    fake_platform.script(answer)
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        call(client, name, *args)
    assert e.value.args[:2] == expected
    assert len(fake_platform.requests()) == 1
    assert notices(capfd.readouterr().err) == []


def test_timeout_is_never_retried(sdk, fake_platform, capfd, call):
    c = sdk.CloudSandboxClient(fake_platform.url, request_timeout_sec=0.2)
    fake_platform.script({"delay_ms": 2000, "body": json.dumps(SANDBOX)})
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        call(c, "get_sandbox_json", "sb")
    assert e.value.args[:2] == ("connection", 504)
    assert len(fake_platform.requests()) == 1
    assert notices(capfd.readouterr().err) == []


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_refused_connection_is_503(sdk, capfd, call):
    # copy makes one attempt, so the 30-second transient window is not waited out.
    c = sdk.CloudSandboxClient(f"http://127.0.0.1:{closed_port()}")
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        call(c, "copy_sandbox", "sb", 1)
    assert e.value.args[:2] == ("connection", 503)
    assert notices(capfd.readouterr().err) == []


# -- the interpreter lock: released by retried methods, kept by one-attempt ones --------


@pytest.mark.parametrize("name,args,runs", [("get_sandbox_json", ("sb",), True), ("copy_sandbox", ("sb", 1), False)])
def test_counting_thread_during_a_blocking_call(client, fake_platform, name, args, runs):
    answer = SANDBOX if name == "get_sandbox_json" else {"source_sandbox_id": "sb", "sandboxes": []}
    fake_platform.script({"delay_ms": 300, "body": json.dumps(answer)})
    state = {"in_call": False, "during": 0, "stop": False}

    def count():
        while not state["stop"]:
            if state["in_call"]:
                state["during"] += 1
            time.sleep(0.001)

    # Without forced switches, the counter runs only when the lock is free.
    old = sys.getswitchinterval()
    sys.setswitchinterval(30)
    t = threading.Thread(target=count)
    t.start()
    try:
        state["in_call"] = True
        getattr(client, name)(*args)
        state["in_call"] = False
    finally:
        state["stop"] = True
        sys.setswitchinterval(old)
        t.join()
    assert (state["during"] > 0) == runs


def test_blocking_and_async_calls_keep_their_connections(sdk, fake_platform):
    # Blocking calls are served on the calling thread and take the same idle
    # connection, also from other threads; async ones keep to the runtime's
    # own, which the client's connection budget counts.
    body = json.dumps({"sandbox_id": "sb", "namespace": "default", "status": "running",
                       "resources": {"cpus": 1.0, "memory_mb": 1, "disk_mb": 1}})
    fake_platform.script({"path": "/v1/namespaces/default/sandboxes/sb", "body": body, "repeat": -1})
    client = sdk.CloudSandboxClient(fake_platform.url)

    async def on_a_loop():
        return await client.get_sandbox_json_async("sb")

    outcomes = [client.get_sandbox_json("sb"), asyncio.run(on_a_loop()), client.get_sandbox_json("sb")]
    worker = threading.Thread(target=lambda: outcomes.append(client.get_sandbox_json("sb")))
    worker.start()
    worker.join()
    outcomes.append(asyncio.run(on_a_loop()))
    assert [traced(o)["sandbox_id"] for o in outcomes] == ["sb"] * 5
    peers = [r["peer"] for r in fake_platform.requests()]
    blocking, on_runtime = {peers[0], peers[2], peers[3]}, {peers[1], peers[4]}
    assert len(blocking) == 1 and len(on_runtime) == 1 and blocking != on_runtime


def test_a_call_cancelled_while_connecting_leaves_the_client_able_to_connect(sdk):
    # curl closes a socket whose connect a cancellation cut short without
    # the close callback; the next connection usually gets the same
    # descriptor number, and must be watched as the new socket it is.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    answer = json.dumps(SANDBOX).encode()
    serving = threading.Event()

    def serve():  # a round at a time: its filler, then one call
        while True:
            serving.wait()
            serving.clear()
            try:
                listener.accept()[0].close()
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.recv(65536)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                             b"Content-Length: %d\r\n\r\n%s" % (len(answer), answer))

    threading.Thread(target=serve, daemon=True).start()
    client = sdk.CloudSandboxClient(f"http://127.0.0.1:{port}")
    fillers = []

    async def main():
        for _ in range(3):
            # It fills the accept queue: the client's connect waits for an
            # answer to its SYN until the server accepts the filler.
            fillers.append(socket.create_connection(("127.0.0.1", port)))
            f = client.get_sandbox_json_async("sb")
            await asyncio.sleep(0.2)
            f.cancel()
            await asyncio.sleep(0.05)
            serving.set()
            got = await asyncio.wait_for(client.get_sandbox_json_async("sb"), 10)
            assert traced(got)["sandbox_id"] == "sb"

    try:
        asyncio.run(main())
    finally:
        listener.close()
        serving.set()
        for f in fillers:
            f.close()
