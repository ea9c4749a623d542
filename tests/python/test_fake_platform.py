"""The fake platform's own contract, which the service tests build on."""

import http.client


def _get(fake, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=10)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, dict(resp.getheaders()), data


def test_scripts_answer_in_order_and_requests_are_recorded(fake_platform):
    fake_platform.script(
        {"method": "POST", "path": "/v1/things", "status": 201, "body": "one"},
        {"path": "/v1/things", "status": 503, "headers": {"Retry-After": "1"}},
    )
    assert _get(fake_platform, "POST", "/v1/things?a=%2Fx+y", body=b"\x00{}", headers={"X-K": "v"})[0::2] == (201, b"one")
    status, headers, _ = _get(fake_platform, "GET", "/v1/things")
    assert status == 503 and headers["Retry-After"] == "1"
    assert _get(fake_platform, "GET", "/v1/things")[0] == 404  # scripts used up

    first = fake_platform.requests()[0]
    assert (first["method"], first["path"], first["query"], first["body"]) == ("POST", "/v1/things", "a=%2Fx+y", b"\x00{}")
    assert fake_platform.header(first, "x-k") == "v"
    assert len(fake_platform.requests()) == 3


def test_streams_arrive_in_their_chunks(fake_platform):
    fake_platform.script({"path": "/events", "chunks": [{"data": "data: 1\n\n"}, {"data_b64": "ZGF0YTogMgoK", "delay_ms": 10}]})
    assert _get(fake_platform, "GET", "/events")[2] == b"data: 1\n\ndata: 2\n\n"
