"""CloudSandboxProxyClient against the fake sandbox proxy, which runs real
processes and keeps real files: construction and routing, connect_proxy and
its shared pool, every method in both forms, the local checks and the retry
policies that set the class apart."""

import asyncio
import contextlib
import gc
import json
import math
import os
import re
import tempfile
import threading

import pytest
from fakes.client import FakePlatform
from helpers import TRACE, make_certificates, notices, paths, traced, wait_until

LABEL = "corvinthal sandbox proxy request"
SID = "sb-proxy"


@pytest.fixture
def proxy(sdk, fake_platform):
    return sdk.CloudSandboxProxyClient(fake_platform.url, SID)


def traced_list(result):
    trace_id, texts = result
    assert TRACE.match(trace_id) and isinstance(texts, list)
    return [json.loads(t) for t in texts]


def start(call, proxy, command, *args, **extra):
    payload = {"command": command, "args": list(args), **extra}
    return traced(call(proxy, "start_process_json", json.dumps(payload)))


# -- construction, routing and connect_proxy ----------------------------------------


@pytest.mark.parametrize(
    "url,base",
    [
        ("http://localhost:8080/", "http://localhost:8080"),
        ("http://127.0.0.1:9/base///", "http://127.0.0.1:9/base"),
        ("https://Proxy.Example.com:8443/some/path?q=1", "https://proxy.example.com:8443"),
        ("https://proxy.example.com:443/x", "https://proxy.example.com"),
        ("http://[::1]:8080/p", "http://[::1]:8080"),
    ],
)
def test_base_url(sdk, url, base):
    assert sdk.CloudSandboxProxyClient(url, "sb").base_url() == base


def test_local_proxy_headers_and_path_prefix(sdk, fake_platform):
    p = sdk.CloudSandboxProxyClient(
        fake_platform.url + "/base/", "sb-7", api_key="key", organization_id="org", project_id="proj",
        routing_hint="", user_agent="agent/2", request_timeout_sec=2.5)
    fake_platform.script({"path": "/base/api/v1/info", "body": '{"version":"v","uptime_secs":1,'
                          '"running_processes":0,"total_processes":0}'})
    assert traced(p.info_json()) == {"version": "v", "uptime_secs": 1, "running_processes": 0,
                                     "total_processes": 0}
    [r] = fake_platform.requests()
    h = lambda name: fake_platform.header(r, name)  # noqa: E731
    assert r["path"] == "/base/api/v1/info"
    assert h("Host") == "sb-7.local" and h("X-Corvinthal-Sandbox-Id") is None
    assert h("X-Corvinthal-Route-Hint") == ""
    assert h("Authorization") == "Bearer key"
    assert (h("X-Forwarded-Organization-Id"), h("X-Forwarded-Project-Id")) == ("org", "proj")
    assert h("User-Agent") == "agent/2" and h("X-Corvinthal-Request-Timeout-Ms") == "2500"


def test_one_scope_id_alone_is_ignored(sdk, fake_platform):
    sdk.CloudSandboxProxyClient(fake_platform.url, SID, organization_id="org").health_json()
    [r] = fake_platform.requests()
    assert fake_platform.header(r, "X-Forwarded-Organization-Id") is None
    assert fake_platform.header(r, "X-Corvinthal-Route-Hint") is None


@pytest.mark.parametrize("timeout", [0, -1, math.nan, math.inf])
def test_constructor_errors(sdk, timeout):
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        sdk.CloudSandboxProxyClient("http://localhost:1", "sb", request_timeout_sec=timeout)
    assert e.value.args == ("sdk_usage", None, "request_timeout_sec must be a positive finite number")
    # The URL is examined first.
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        sdk.CloudSandboxProxyClient("not a url", "sb", request_timeout_sec=timeout)
    kind, status, message = e.value.args
    assert (kind, status) == ("internal", None)
    assert message.startswith("Client error: invalid proxy url `not a url`: ")
    with pytest.raises(TypeError, match="argument 'request_timeout_sec'"):
        sdk.CloudSandboxProxyClient("http://localhost:1", "sb", request_timeout_sec="5")


def test_close_changes_nothing_and_methods_check_self(sdk, proxy):
    assert proxy.close() is None and proxy.close() is None
    assert traced(proxy.health_json()) == {"healthy": True}
    with pytest.raises(TypeError):
        type(proxy).health_json(sdk.CloudSandboxClient("http://localhost:1"))
    for name in ("close", "base_url", "info_json", "health_json", "list_processes_json"):
        with pytest.raises(TypeError):
            getattr(proxy, name)(1)


def test_method_table(sdk):
    cls = sdk.CloudSandboxProxyClient
    names = [n for n in vars(cls) if not n.startswith("__")]
    blocking = [
        ("start_process_json", "payload_json"), ("list_processes_json", ""), ("get_process_json", "process"),
        ("kill_process", "process"), ("restart_process_json", "process"), ("send_signal_json", "process, signal"),
        ("write_stdin", "process, data"), ("close_stdin", "process"), ("get_stdout_json", "process"),
        ("get_stderr_json", "process"), ("get_output_json", "process"), ("follow_stdout_json", "process"),
        ("follow_stderr_json", "process"), ("follow_output_json", "process"), ("read_file_bytes", "path"),
        ("write_file", "path, content"), ("upload_file", "path, local_path"), ("delete_file", "path"),
        ("list_directory_json", "path"), ("create_pty_session_json", "payload_json"),
        ("run_process_json", "payload_json"), ("health_json", ""), ("info_json", ""),
    ]
    table = [("close", ""), ("base_url", "")] + blocking + [(n + "_async", p) for n, p in blocking]
    assert names == [name for name, _ in table]
    assert cls.__text_signature__ == (
        "(proxy_url, sandbox_id, api_key=None, organization_id=None, project_id=None, routing_hint=None, "
        "user_agent=None, request_timeout_sec=None)"
    )
    unconnected = cls("http://127.0.0.1:9/", SID)  # nothing below sends
    for name, params in table:
        method = getattr(cls, name)
        assert method.__text_signature__ == "($self" + (", " + params if params else "") + ")", name
        assert method.__doc__ is None, name
        if not params:
            with pytest.raises(TypeError, match="takes no arguments"):
                getattr(unconnected, name)(1)


def test_connect_proxy_shares_the_parent_pool(sdk, fake_platform):
    parent = sdk.CloudSandboxClient(fake_platform.url, api_key="k", request_timeout_sec=5)
    assert "shares this client's HTTP connection pool" in type(parent).connect_proxy.__doc__
    one = parent.connect_proxy(fake_platform.url + "/", "sb-a")
    two = parent.connect_proxy(fake_platform.url, "sb-b", routing_hint="hint", request_timeout_sec=2)
    assert isinstance(one, sdk.CloudSandboxProxyClient) and one.base_url() == fake_platform.url
    parent.list_sandboxes_json()
    one.health_json()
    two.health_json()
    del parent
    gc.collect()
    one.info_json()  # the proxy client holds the pool on its own
    own = sdk.CloudSandboxProxyClient(fake_platform.url, "sb-c")
    own.health_json()
    reqs = fake_platform.requests()
    assert len({r["peer"] for r in reqs[:4]}) == 1
    assert reqs[4]["peer"] != reqs[0]["peer"]
    h = fake_platform.header
    assert [h(r, "Host") for r in reqs[1:]] == ["sb-a.local", "sb-b.local", "sb-a.local", "sb-c.local"]
    assert h(reqs[1], "Authorization") == "Bearer k" and h(reqs[4], "Authorization") is None
    # The parent's time limit is not inherited; the hint goes with its client.
    assert h(reqs[0], "X-Corvinthal-Request-Timeout-Ms") == "5000"
    assert h(reqs[1], "X-Corvinthal-Request-Timeout-Ms") is None
    assert h(reqs[2], "X-Corvinthal-Request-Timeout-Ms") == "2000"
    assert (h(reqs[1], "X-Corvinthal-Route-Hint"), h(reqs[2], "X-Corvinthal-Route-Hint")) == (None, "hint")


def test_connect_proxy_errors(sdk):
    parent = sdk.CloudSandboxClient("http://localhost:1")
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        parent.connect_proxy("http://", "sb", request_timeout_sec=0)
    assert e.value.args[:2] == ("internal", None) and "invalid proxy url `http://`" in e.value.args[2]
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        parent.connect_proxy("http://localhost:1", "sb", request_timeout_sec=-1)
    assert e.value.args == ("sdk_usage", None, "request_timeout_sec must be a positive finite number")
    with pytest.raises(TypeError, match="argument 'sandbox_id'"):
        parent.connect_proxy("http://localhost:1", 5)


# -- every method, both forms ------------------------------------------------------------


def test_health_and_info(proxy, call):
    assert call(proxy, "health_json")[1] == '{"healthy":true}'
    info = traced(call(proxy, "info_json"))
    assert list(info) == ["version", "uptime_secs", "running_processes", "total_processes"]


def test_process_output_and_listing(proxy, fake_platform, call):
    assert traced(call(proxy, "list_processes_json")) == {"processes": []}
    started = start(call, proxy, "sh", "-c", "echo out1; echo err1 >&2; sleep 0.2; echo out2")
    assert list(started)[:3] == ["handle", "pid", "status"] and list(started)[-1] == "managed"
    pid = str(started["pid"])

    events = traced_list(call(proxy, "follow_output_json", pid))  # returns once the process is done
    assert [(e["line"], e["stream"]) for e in events] == [("out1", "stdout"), ("err1", "stderr"),
                                                          ("out2", "stdout")]
    assert all(list(e) == ["line", "timestamp", "stream"] for e in events)
    assert [e["line"] for e in traced_list(call(proxy, "follow_stdout_json", pid))] == ["out1", "out2"]
    assert [e["line"] for e in traced_list(call(proxy, "follow_stderr_json", pid))] == ["err1"]

    assert traced(call(proxy, "get_output_json", pid)) == {"pid": int(pid), "lines": ["out1", "err1", "out2"],
                                                           "line_count": 3}
    assert traced(call(proxy, "get_stdout_json", pid))["lines"] == ["out1", "out2"]
    assert traced(call(proxy, "get_stderr_json", "00" + pid))["lines"] == ["err1"]

    record = traced(call(proxy, "get_process_json", pid))
    assert (record["status"], record["exit_code"], record["signal"]) == ("exited", 0, None)
    [listed] = traced(call(proxy, "list_processes_json"))["processes"]
    assert list(listed) == sorted(listed) and listed["pid"] == int(pid)
    # Leading zeros are dropped from a PID.
    assert ("GET", f"/api/v1/processes/{pid}/stderr") in paths(fake_platform)


def test_run_process_events(proxy, fake_platform, call):
    payload = '{"command":"sh","args":["-c","echo one; echo two >&2; exit 3"]}'
    events = traced_list(call(proxy, "run_process_json", payload))
    started, *lines, exited = events
    assert list(started) == ["pid", "started_at"]
    assert sorted((e["line"], e["stream"]) for e in lines) == [("one", "stdout"), ("two", "stderr")]
    assert exited == {"exit_code": 3, "signal": None, "oom_killed": False}
    [r] = fake_platform.requests()
    assert r["body"] == b'{"args":["-c","echo one; echo two >&2; exit 3"],"command":"sh"}'
    assert fake_platform.header(r, "Accept") == "text/event-stream"


def test_signal_kill_and_restart(proxy, fake_platform, call):
    pid = str(start(call, proxy, "sleep", "30")["pid"])
    assert traced(call(proxy, "send_signal_json", pid, 15)) == {"success": True}
    call(proxy, "follow_output_json", pid)
    record = traced(call(proxy, "get_process_json", pid))
    assert (record["status"], record["signal"]) == ("killed", 15)
    # A finished process cannot take a signal; the answer is passed on.
    assert call(proxy, "send_signal_json", pid, True)[1] == '{"success":false}'
    signal_body = fake_platform.requests()[-1]["body"]
    assert signal_body == b'{"signal":1}'

    managed = start(call, proxy, "sleep", "30", name="web worker")
    assert managed["managed"]["name"] == "web worker" and list(managed["managed"])[0] == "id"
    restarted = traced(call(proxy, "restart_process_json", "web worker"))
    assert restarted["pid"] != managed["pid"] and restarted["managed"]["restart_count"] == 1
    assert TRACE.match(call(proxy, "kill_process", "web worker"))
    wait_until(lambda: traced(proxy.get_process_json("web worker"))["status"] == "killed")
    assert ("POST", "/api/v1/processes/web%20worker/restart") in paths(fake_platform)


def test_stdin_reaches_cat(proxy, call):
    pid = str(start(call, proxy, "cat")["pid"])
    for data in (b"hello ", bytearray(b"from "), [112, 121, 10], (10,)):
        assert TRACE.match(call(proxy, "write_stdin", pid, data))
    assert TRACE.match(call(proxy, "close_stdin", pid))
    lines = [e["line"] for e in traced_list(call(proxy, "follow_stdout_json", pid))]
    assert lines == ["hello from py", ""]
    assert traced(call(proxy, "get_process_json", pid))["stdin_writable"] is False


@pytest.fixture(scope="module")
def tls_fake():
    """The fake platform serving over TLS too, with the CA that signed it."""
    with tempfile.TemporaryDirectory(prefix="cvt-ca-") as d:
        make_certificates(d)
        with FakePlatform(tls=(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))) as fake:
            yield fake, os.path.join(d, "ca.pem")


def test_bodies_around_the_upload_buffer_size_arrive_whole_over_tls(sdk, tls_fake, monkeypatch):
    # Over TLS on HTTP/1.1 the request goes out through curl's upload
    # buffer, which a small body makes small: bodies on either side of it,
    # and past the default's size, must arrive byte for byte.
    fake, ca = tls_fake
    monkeypatch.setenv("SSL_CERT_FILE", ca)
    proxy = sdk.CloudSandboxProxyClient(f"https://127.0.0.1:{fake.tls_port}", SID)
    pattern = bytes(range(251))
    for size in (0, 1, 16 * 1024 - 300, 16 * 1024 - 1, 16 * 1024, 16 * 1024 + 1, 64 * 1024 + 3, 300_000):
        content = (pattern * (size // len(pattern) + 1))[:size]
        proxy.write_file(f"tls/{size}.bin", content)
        assert proxy.read_file_bytes(f"tls/{size}.bin")[1] == content, size


def test_files(proxy, call):
    assert TRACE.match(call(proxy, "write_file", "/data/a.bin", bytes(range(256))))
    assert TRACE.match(call(proxy, "write_file", "data/empty", b""))
    assert TRACE.match(call(proxy, "write_file", "data/list", [104, 105]))
    trace_id, content = call(proxy, "read_file_bytes", "data/a.bin")
    assert TRACE.match(trace_id) and type(content) is bytes and content == bytes(range(256))
    assert call(proxy, "read_file_bytes", "/data/empty")[1] == b""
    assert call(proxy, "read_file_bytes", "data/list")[1] == b"hi"
    listing = traced(call(proxy, "list_directory_json", "data"))
    assert listing["path"] == "data"
    assert [(e["name"], e["size"]) for e in listing["entries"]] == [("a.bin", 256), ("empty", 0), ("list", 2)]
    assert all(list(e) == ["name", "is_dir", "size", "modified_at"] for e in listing["entries"])
    assert TRACE.match(call(proxy, "delete_file", "data/a.bin"))
    with pytest.raises(Exception) as e:
        call(proxy, "read_file_bytes", "data/a.bin")
    assert e.value.args[:2] == ("remote_api", 404)


@pytest.mark.parametrize("limit", [1e10, 1.8e19])
def test_a_request_limit_too_long_for_the_clock_never_expires(sdk, fake_platform, call, limit):
    # Redirected, then answered late: the deadline carried to the second hop
    # lies at the clock's end, not in the past.
    fake_platform.script({"status": 307, "headers": {"Location": "/api/v1/files/list?path=again"}},
                         {"status": 200, "body": '{"path":"data","entries":[]}', "delay_ms": 300})
    proxy = sdk.CloudSandboxProxyClient(fake_platform.url, SID, request_timeout_sec=limit)
    assert traced(call(proxy, "list_directory_json", "data")) == {"path": "data", "entries": []}
    assert [r["query"] for r in fake_platform.requests()] == ["path=data", "path=again"]


def test_upload_reopens_the_local_file_on_every_attempt(proxy, fake_platform, call, tmp_path, capfd):
    local = tmp_path / "upload.txt"
    local.write_bytes(b"first version")
    fake_platform.script({"method": "PUT", "path": "/api/v1/files", "status": 502, "delay_ms": 300})

    def replace_after_first_attempt():
        wait_until(lambda: len(fake_platform.requests()) == 1)
        fresh = tmp_path / "fresh.txt"
        fresh.write_bytes(b"second, longer version")
        os.replace(fresh, local)

    t = threading.Thread(target=replace_after_first_attempt)
    t.start()
    trace_id = call(proxy, "upload_file", "up/file.txt", str(local))
    t.join()
    first, second = fake_platform.requests()
    assert (first["body"], second["body"]) == (b"first version", b"second, longer version")
    assert fake_platform.header(second, "Content-Length") == "22"
    assert fake_platform.header(second, "traceparent").split("-")[1] == trace_id
    assert proxy.read_file_bytes("up/file.txt")[1] == b"second, longer version"
    err_notices = notices(capfd.readouterr().err)
    assert len(err_notices) == (1 if call.__name__ == "blocking" else 0)


def test_upload_of_a_missing_file_fails_before_sending(sdk, proxy, fake_platform, call, tmp_path, capfd):
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        call(proxy, "upload_file", "x", str(tmp_path / "missing"))
    assert e.value.args[:2] == ("internal", None)
    assert fake_platform.requests() == [] and notices(capfd.readouterr().err) == []
    with pytest.raises(TypeError, match="argument 'local_path'"):
        call(proxy, "upload_file", "x", tmp_path / "missing")


def test_cancelled_uploads_leave_nothing_behind(proxy, tmp_path):
    # Cancelled at different points of the transfer, block reads may still
    # be running on the blocking pool when the call is gone.
    local = tmp_path / "big.bin"
    data = os.urandom((8 << 20) + 1)
    local.write_bytes(data)

    async def run():
        for delay in (0, 0.001, 0.005, 0.02, 0.05):
            future = proxy.upload_file_async("up/cancelled", str(local))
            await asyncio.sleep(delay)
            future.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await future
        return await proxy.upload_file_async("up/after", str(local))

    assert TRACE.match(asyncio.run(run()))
    assert proxy.read_file_bytes("up/after")[1] == data


def test_pty_session(proxy, call):
    session = traced(call(proxy, "create_pty_session_json",
                          '{"rows":30,"command":"sh","args":["-c","echo from-pty"]}'))
    assert list(session) == sorted(session) and session["rows"] == 30
    lines = [e["line"].strip() for e in traced_list(call(proxy, "follow_output_json", str(session["pid"])))]
    assert "from-pty" in lines


# -- local checks: nothing is sent ---------------------------------------------------------


@pytest.mark.parametrize("form", ["blocking", "async"])
def test_checks_before_any_request(sdk, proxy, fake_platform, form):
    suffix = "" if form == "blocking" else "_async"

    def check(exc, name, *args):
        # The `_async` forms raise from the call itself, with no loop running.
        with pytest.raises(exc) as e:
            getattr(proxy, name + suffix)(*args)
        return e.value

    e = check(sdk.CloudSandboxClientError, "start_process_json", "{")
    assert e.args[:2] == ("sdk_usage", None) and e.args[2].startswith("invalid JSON payload: ")
    check(sdk.CloudSandboxClientError, "run_process_json", '{"command": "x"} trailing')
    check(sdk.CloudSandboxClientError, "create_pty_session_json", "")
    for ref in ("", ".", ".."):
        e = check(sdk.CloudSandboxClientError, "get_process_json", ref)
        assert e.args == ("sdk_usage", None, 'process must not be empty, "." or ".."')
        check(sdk.CloudSandboxClientError, "write_stdin", ref, b"x")
        check(sdk.CloudSandboxClientError, "send_signal_json", ref, 9)
    assert "argument 'process'" in str(check(TypeError, "get_process_json", 17))
    assert "argument 'process'" in str(check(TypeError, "send_signal_json", 1, "TERM"))
    assert "argument 'signal'" in str(check(TypeError, "send_signal_json", "1", "TERM"))
    check(OverflowError, "send_signal_json", "1", 2**63)
    assert re.match(r"^argument 'content': .*str", str(check(TypeError, "write_file", "p", "text")))
    assert re.match(r"^argument 'data': .*str", str(check(TypeError, "write_stdin", "1", "text")))
    e = check(TypeError, "write_file", "p", None)
    assert str(e) == "argument 'content': 'None' is not an instance of 'Sequence'"
    e = check(TypeError, "write_file", "p", 7)
    assert str(e) == "argument 'content': 'int' object is not an instance of 'Sequence'"
    e = check(OverflowError, "write_file", "p", [1, 256])
    assert str(e) == "out of range integral type conversion attempted"
    check(OverflowError, "write_stdin", "1", [-1])
    if form == "async":
        with pytest.raises(RuntimeError):
            proxy.health_json_async()
    assert fake_platform.requests() == []


@pytest.mark.parametrize(
    "name,message",
    [
        ("12345", "managed process name must not be all digits; numeric strings are reserved for PID addressing"),
        ("a/b", "managed process name must not contain '/'"),
        ("", "managed process name must not be empty"),
    ],
)
def test_managed_name_rule(sdk, proxy, fake_platform, call, name, message, capfd):
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        call(proxy, "start_process_json", json.dumps({"command": "true", "name": name}))
    assert e.value.args == ("internal", None, f"Client error: {message}")
    assert fake_platform.requests() == [] and notices(capfd.readouterr().err) == []


def test_unknown_process_and_reference_encoding(sdk, proxy, fake_platform, call):
    for ref in ("999999", "no such", "+7", "18446744073709551616"):
        with pytest.raises(sdk.CloudSandboxClientError) as e:
            call(proxy, "get_process_json", ref)
        assert e.value.args[:2] == ("remote_api", 404) and "not found" in e.value.args[2]
    assert [r["path"] for r in fake_platform.requests()] == [
        "/api/v1/processes/999999",
        "/api/v1/processes/no%20such",
        "/api/v1/processes/%2B7",
        "/api/v1/processes/18446744073709551616",
    ]


def test_signal_numbers_are_sent_as_given(proxy, fake_platform):
    fake_platform.script({"path": "/api/v1/processes/5/signal", "body": '{"success":false,"extra":1}'})
    assert proxy.send_signal_json("5", -1)[1] == '{"success":false}'
    assert fake_platform.requests()[0]["body"] == b'{"signal":-1}'


# -- retries ------------------------------------------------------------------------------


def test_control_calls_retry_gateway_failures(sdk, proxy, fake_platform, capfd):
    fake_platform.script(
        {"path": "/api/v1/processes/3/stdin", "status": 502, "body": "bad"},
        {"path": "/api/v1/processes/3/stdin", "status": 504, "body": "slow"},
        {"path": "/api/v1/processes/3/stdin", "body": "{}"},
    )
    trace_id = proxy.write_stdin("3", b"again")
    lines = notices(capfd.readouterr().err)
    assert [line.split(". Retryable")[0] for line in lines] == [
        f"Retrying {LABEL} after 0.15 seconds. Retry count: 1",
        f"Retrying {LABEL} after 0.30 seconds. Retry count: 2",
    ]
    reqs = fake_platform.requests()
    assert [r["body"] for r in reqs] == [b"again"] * 3
    assert fake_platform.header(reqs[-1], "traceparent").split("-")[1] == trace_id


def test_run_is_not_retried_after_a_gateway_failure(sdk, proxy, fake_platform, call):
    fake_platform.script({"path": "/api/v1/processes/run", "status": 502, "body": "bad gateway"})
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        call(proxy, "run_process_json", '{"command":"true"}')
    assert e.value.args == ("remote_api", 502, "bad gateway")
    assert len(fake_platform.requests()) == 1


def test_run_is_retried_after_a_transient_failure(proxy, fake_platform, call):
    fake_platform.script({"path": "/api/v1/processes/run", "status": 503,
                          "body": '{"code":"SANDBOX_NOT_READY"}'})
    events = traced_list(call(proxy, "run_process_json", '{"command":"echo","args":["ok"]}'))
    assert [e.get("line") for e in events] == [None, "ok", None]
    assert len(fake_platform.requests()) == 2


def test_follow_requires_an_event_stream(sdk, proxy, fake_platform, call):
    fake_platform.script({"path": "/api/v1/processes/4/output/follow", "body": "[]",
                          "headers": {"Content-Type": "Application/JSON"}})
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        call(proxy, "follow_output_json", "4")
    assert e.value.args == (
        "internal", None, "Client error: expected text/event-stream response from "
        "/api/v1/processes/4/output/follow, got content-type: application/json")
    assert len(fake_platform.requests()) == 1


def test_broken_follow_is_read_again(proxy, fake_platform, call):
    event = 'data: {"line":"lost","timestamp":1}\n\n'
    fake_platform.script(
        {"path": "/api/v1/processes/4/stdout/follow", "headers": {"Content-Type": "text/event-stream"},
         "chunks": [{"data": event}], "abort": True},
        {"path": "/api/v1/processes/4/stdout/follow", "headers": {"Content-Type": "text/event-stream"},
         "chunks": [{"data": 'data: {"line":"kept","timestamp":null,"stream":null}\n\n'},
                    {"data": "data: not an event\n\n"}]},
    )
    trace_id, texts = call(proxy, "follow_stdout_json", "4")
    assert texts == ['{"line":"kept","timestamp":null,"stream":null}']
    assert fake_platform.header(fake_platform.requests()[1], "traceparent").split("-")[1] == trace_id
