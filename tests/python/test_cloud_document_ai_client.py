"""CloudDocumentAIClient end to end against the fake document service
(tests/fakes/services/document_ai.py): raw requests, uploads read back by a
standard MIME parser, parse event streams, retries and failures."""

import base64
import inspect
import json
import re
import socket
import threading
import time

import pytest

PREFIX = "/document-ai/v1/"
NOTICE = re.compile(
    r"Retrying corvinthal Document AI request after (\d+\.\d\d) seconds\. Retry count: (\d+)\. "
    r"Retryable exception: (.*)"
)


@pytest.fixture
def client(sdk, fake_platform):
    return sdk.CloudDocumentAIClient(fake_platform.url + PREFIX, "doc-key")


def define_job(fake, job_id, events):
    fake._call("POST", "document_ai/jobs", {"id": job_id, "events": events})


def notices(captured_err):
    return [NOTICE.fullmatch(line).groups() for line in captured_err.splitlines() if line.startswith("Retrying")]


def test_class_surface(sdk, client):
    cls = sdk.CloudDocumentAIClient
    assert cls.__module__ == "_cloud_sdk" and cls.__text_signature__ == "(api_url, api_key)"
    assert [n for n in cls.__dict__ if not n.startswith("__")] == [
        "close",
        "request_json",
        "upload_file_json",
        "parse_events_json",
    ]
    assert str(inspect.signature(client.request_json)) == "(method, path, body_json=None)"
    assert str(inspect.signature(client.upload_file_json)) == "(file_name, content)"
    assert str(inspect.signature(client.parse_events_json)) == "(parse_id)"
    assert client.close() is None
    assert client.close() is None  # and it stays usable


@pytest.mark.parametrize(
    "call,name",
    [
        (lambda s: s.CloudDocumentAIClient("http://x/"), None),
        (lambda s: s.CloudDocumentAIClient("http://x/", None), "api_key"),
        (lambda s: s.CloudDocumentAIClient(api_url=1, api_key="k"), "api_url"),
        (lambda s: s.CloudDocumentAIClient("http://x/", "k").request_json(None, "p"), "method"),
        (lambda s: s.CloudDocumentAIClient("http://x/", "k").request_json("GET", "p", body_json={}), "body_json"),
        (lambda s: s.CloudDocumentAIClient("http://x/", "k").upload_file_json("a.pdf", "text"), "content"),
        (lambda s: s.CloudDocumentAIClient("http://x/", "k").upload_file_json(b"a.pdf", b""), "file_name"),
        (lambda s: s.CloudDocumentAIClient("http://x/", "k").parse_events_json(7), "parse_id"),
    ],
)
def test_argument_types(sdk, call, name):
    with pytest.raises(TypeError) as e:
        call(sdk)
    if name:
        assert str(e.value).startswith(f"argument '{name}'")


def test_constructor_refuses_a_key_that_is_no_header_value(sdk):
    with pytest.raises(sdk.CloudDocumentAIClientError) as e:
        sdk.CloudDocumentAIClient("http://x/", "line\nfeed")
    assert e.value.args == ("internal", None, "Invalid header value: failed to parse header value")


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda c: c.request_json("", "p"), "invalid HTTP method ``: invalid HTTP method"),
        (lambda c: c.request_json("GET X", "p"), "invalid HTTP method `GET X`: invalid HTTP method"),
        (lambda c: c.request_json("POST", "p", ""), "invalid JSON payload: EOF while parsing a value at line 1 column 0"),
        (lambda c: c.request_json("POST", "p", "{} 1"), "invalid JSON payload: trailing characters at line 1 column 4"),
        (lambda c: c.parse_events_json(""), 'parse_id: invalid path segment ""'),
        (lambda c: c.parse_events_json(".."), 'parse_id: invalid path segment ".."'),
    ],
)
def test_usage_errors_come_before_any_request(sdk, fake_platform, client, call, message):
    with pytest.raises(sdk.CloudDocumentAIClientError) as e:
        call(client)
    assert e.value.args == ("sdk_usage", None, message)
    assert fake_platform.requests() == []


@pytest.mark.parametrize(
    "method,path,body_json,sent_path,sent_query,sent_body",
    [
        ("POST", "//jobs?x=1&y=%2F", ' {"b": 1, "a": [1.5, -2, 18446744073709551615, 1e2], "b": 3} ',
         PREFIX + "jobs", "x=1&y=%2F", b'{"a":[1.5,-2,18446744073709551615,100.0],"b":3}'),
        ("DELETE", "", "null", PREFIX, "", b"null"),
        ("PUT", "/", '{"z": {"y": "\\u00e9", "x": {}}}', PREFIX, "", '{"z":{"x":{},"y":"\u00e9"}}'.encode()),
        ("GET", "files", None, PREFIX + "files", "", b""),
    ],
)
def test_raw_requests(fake_platform, client, method, path, body_json, sent_path, sent_query, sent_body):
    fake_platform.script({"status": 201, "body": "made"})
    result = client.request_json(method, path, body_json)
    assert list(json.loads(result)) == ["status_code", "headers", "body"]
    assert json.loads(result)["status_code"] == 201 and json.loads(result)["body"] == "made"
    [sent] = fake_platform.requests()
    assert (sent["method"], sent["path"], sent["query"], sent["body"]) == (method, sent_path, sent_query, sent_body)
    assert fake_platform.header(sent, "Content-Type") == (None if body_json is None else "application/json")
    assert fake_platform.header(sent, "Authorization") == "Bearer doc-key"


def test_error_answers_come_back_with_headers_and_lossy_body(fake_platform, client):
    fake_platform.script(
        {
            "status": 503,
            "headers": [["X-Dup", "one"], ["x-dup", "two"], ["X-Utf8", "caf\u00e9"], ["Content-Type", "text/plain"]],
            "body_b64": base64.b64encode(b"busy \xff\xfe!").decode(),
        }
    )
    answer = json.loads(client.request_json("GET", "status"))
    assert answer["status_code"] == 503
    assert answer["body"] == "busy \ufffd\ufffd!"
    assert answer["headers"]["x-dup"] == "two"
    assert answer["headers"]["content-type"] == "text/plain"
    assert "x-utf8" not in answer["headers"] and "X-Dup" not in answer["headers"]
    assert len(fake_platform.requests()) == 1  # an error status is an answer, not retried


def test_extension_methods_go_out_unchanged(sdk):
    # The fake's HTTP parser upper-cases or refuses unknown methods: a raw
    # peer shows the request line as sent.
    server = socket.create_server(("127.0.0.1", 0))
    seen = []

    def serve():
        conn, _ = server.accept()
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                head += conn.recv(4096)
            seen.append(head.split(b"\r\n", 1)[0])
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        client = sdk.CloudDocumentAIClient(f"http://127.0.0.1:{server.getsockname()[1]}/svc/", "k")
        assert json.loads(client.request_json("get", "/a"))["body"] == "ok"
    finally:
        thread.join(10)
        server.close()
    assert seen == [b"get /svc/a HTTP/1.1"]


@pytest.mark.parametrize("content", [b"%PDF-1.7\x00\r\n--boundary\r\n" + bytes(range(256)) * 300, b"", bytearray(b"ab"), [0, 255, 10]])
def test_uploads_are_read_back_by_a_mime_parser(fake_platform, client, content):
    name = 'q"uote\nX-Injected: yes\r.pdf'
    answer = json.loads(client.upload_file_json(name, content))
    assert answer["status_code"] == 200
    form = json.loads(answer["body"])
    assert form["defects"] == []
    boundary = re.fullmatch(r"multipart/form-data; boundary=((?:[0-9a-f]{16}-){3}[0-9a-f]{16})", form["content_type"])
    assert boundary
    [part] = form["parts"]
    assert part["name"] == "file"
    assert part["filename"] == "q%22uote%0AX-Injected: yes%0D.pdf"
    assert [k for k, _ in part["headers"]] == ["Content-Disposition"]
    assert base64.b64decode(part["content_b64"]) == bytes(content)
    [sent] = fake_platform.requests()
    assert (sent["method"], sent["path"]) == ("PUT", PREFIX + "files")
    assert int(form["content_length"]) == len(sent["body"])
    assert sent["body"].endswith(f"\r\n--{boundary[1]}--\r\n".encode())


def test_parse_events(fake_platform, client):
    define_job(
        fake_platform,
        "job/1 x",
        [{"event": "progress", "id": "7", "data": '{"page": 1}'}, {"data": "line one\nline two"}, {"event": "done", "data": ""}],
    )
    events = client.parse_events_json("job/1 x")
    assert events == [
        '{"event":"progress","data":"{\\"page\\": 1}"}',
        '{"event":"message","data":"line one\\nline two"}',
        '{"event":"done","data":""}',
    ]
    [sent] = fake_platform.requests()
    assert sent["path"] == PREFIX + "parse/job%2F1%20x"
    assert fake_platform.header(sent, "Accept") == "text/event-stream"

    fake_platform.script({"path": PREFIX + "parse/empty", "body": ""})
    assert client.parse_events_json("empty") == []


@pytest.mark.parametrize(
    "answer,expected",
    [
        ({"status": 404, "body": "parse job not found"}, ("remote_api", 404, "parse job not found")),
        ({"status": 401, "body": "bad key"}, ("remote_api", 401, "bad key")),
        ({"status": 400, "body": "data: x\n\n"}, ("remote_api", 400, "data: x\n\n")),
    ],
)
def test_parse_event_error_answers(sdk, fake_platform, client, answer, expected):
    fake_platform.script({"path": PREFIX + "parse/j1", **answer})
    with pytest.raises(sdk.CloudDocumentAIClientError) as e:
        client.parse_events_json("j1")
    assert e.value.args == expected
    assert len(fake_platform.requests()) == 1


def test_gateway_answers_and_broken_streams_are_retried_with_notices(fake_platform, client, capfd):
    define_job(fake_platform, "j1", [{"event": "done", "data": "last"}])
    path = PREFIX + "parse/j1"
    fake_platform.script(
        {"path": path, "status": 502, "body": "bad gateway"},
        {"path": path, "status": 503, "body": "unavailable"},
        {"path": path, "chunks": [{"data": "data: dropped\n\n"}, {"data": "data: cut"}], "abort": True},
    )
    assert client.parse_events_json("j1") == ['{"event":"done","data":"last"}']
    assert len(fake_platform.requests()) == 4
    seen = notices(capfd.readouterr().err)
    assert [count for _, count, _ in seen] == ["1", "2", "3"]
    assert seen[0][2] == "Server error: 502 Bad Gateway - bad gateway"
    assert seen[1][2] == "Server error: 503 Service Unavailable - unavailable"
    assert seen[2][2].startswith("EventSource error: ")
    delays = [float(d) for d, _, _ in seen]
    assert delays == sorted(delays) and delays[0] > 0


def test_a_refused_connection_is_retried_until_the_service_listens(sdk, capfd):
    probe = socket.create_server(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()  # nothing listens on the port for now
    served = []

    def serve_later():
        time.sleep(0.5)
        with socket.create_server(("127.0.0.1", port)) as server:
            conn, _ = server.accept()
            with conn:
                head = b""
                while b"\r\n\r\n" not in head:
                    head += conn.recv(4096)
                served.append(head)
                conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")

    thread = threading.Thread(target=serve_later)
    thread.start()
    try:
        client = sdk.CloudDocumentAIClient(f"http://127.0.0.1:{port}/", "k")
        assert json.loads(client.request_json("GET", "x"))["status_code"] == 204
    finally:
        thread.join(30)
    assert len(served) == 1
    seen = notices(capfd.readouterr().err)
    assert seen and [count for _, count, _ in seen] == [str(i) for i in range(1, len(seen) + 1)]
    assert {text for _, _, text in seen} == {f"error sending request for url (http://127.0.0.1:{port}/x)"}


def test_a_url_that_does_not_parse_fails_at_once(sdk, capfd):
    client = sdk.CloudDocumentAIClient("not a url", "k")
    with pytest.raises(sdk.CloudDocumentAIClientError) as e:
        client.request_json("GET", "x")
    kind, status, _ = e.value.args
    assert (kind, status) == ("internal", None)
    assert notices(capfd.readouterr().err) == []
