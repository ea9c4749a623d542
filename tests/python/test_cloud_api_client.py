"""CloudApiClient against the fake platform (tests/fakes/services/
platform_api.py): the class surface, construction, and each platform
method's requests and results, forms read back by a standard MIME parser,
event streams that finish, break or fail, and build logs printed on fd 2."""

import inspect
import json
import re
import socket
import threading

import pytest

from helpers import notices

NOTICE = re.compile(r"Retrying corvinthal platform API request after \d+\.\d\d seconds\. Retry count: \d+\. .*")

PLATFORM_METHODS = {
    "close": "()",
    "upsert_application": "(manifest_json, code_zip, upgrade_running_requests)",
    "delete_application": "(application_name)",
    "delete_sandbox_image": "(image_name)",
    "find_sandbox_image_by_name": "(organization_id, project_id, image_name)",
    "list_sandbox_images": "(organization_id, project_id)",
    "applications_json": "()",
    "application_manifest_json": "(application_name)",
    "run_request": "(application_name, inputs)",
    "wait_on_request_completion": "(application_name, request_id)",
    "request_metadata_json": "(application_name, request_id)",
    "request_output_bytes": "(application_name, request_id)",
    "list_secrets_json": "(organization_id=None, project_id=None, page_size=100)",
    "start_image_build": "(build_service_path, graph_name, graph_version, graph_function_name, image_name, image_id, context_tar_gz)",
    "create_application_build": "(build_service_path, request_json, image_contexts)",
    "application_build_info_json": "(build_service_path, application_build_id)",
    "cancel_application_build": "(build_service_path, application_build_id)",
    "build_info_json": "(build_service_path, build_id)",
    "cancel_build": "(build_service_path, build_id)",
    "stream_build_logs_json": "(build_service_path, build_id)",
    "stream_build_logs_to_stderr": "(build_service_path, build_id)",
    "stream_build_logs_to_stderr_prefixed": "(build_service_path, build_id, prefix, color=None)",
    "endpoint_url": "(endpoint)",
}

STORAGE_METHODS = [
    "artifact_storage_project_id", "git_repo_url", "create_git_repo", "list_git_repos", "delete_git_repo",
    "fork_git_repo", "archive_git_repo", "restore_git_repo", "git_repo_info", "list_git_branches",
    "list_git_refs", "delete_git_branch", "list_git_operations", "git_credential", "git_commit_status",
    "push_git_worktree", "create_filesystem", "fork_filesystem", "list_filesystems", "filesystem_meta",
    "delete_filesystem", "filesystem_ref_status", "retain_filesystem_snapshot", "list_filesystem_snapshots",
    "delete_filesystem_snapshot", "read_filesystem_file", "list_filesystem_tree", "push_filesystem_files",
    "push_filesystem_paths", "merge_git_repo", "git_commit_conflicts",
]

TABLE = (
    ["close", "artifact_storage_project_id", "upsert_application", "delete_application", "delete_sandbox_image",
     "find_sandbox_image_by_name", "list_sandbox_images"]
    + STORAGE_METHODS[1:]
    + ["applications_json", "application_manifest_json", "run_request", "wait_on_request_completion",
       "request_metadata_json", "request_output_bytes", "list_secrets_json", "start_image_build",
       "create_application_build", "application_build_info_json", "cancel_application_build", "build_info_json",
       "cancel_build", "stream_build_logs_json", "stream_build_logs_to_stderr",
       "stream_build_logs_to_stderr_prefixed", "endpoint_url"]
)


@pytest.fixture
def client(sdk, fake_platform):
    return sdk.CloudApiClient(fake_platform.url, "key-1")


def form(fake, i=-1):
    return json.loads(fake._call("GET", f"requests/{i}/form"))


def part_fields(parts):
    import base64

    return [(p["name"], p["filename"], base64.b64decode(p["content_b64"]),
             {k.lower(): v for k, v in p["headers"]}.get("content-type")) for p in parts]


def deploy(client, name="app", code=b"PK\x03\x04"):
    client.upsert_application(json.dumps({"name": name}), code, False)


# -- surface -----------------------------------------------------------------------


def test_method_table_order_signatures_and_docs(sdk):
    cls = sdk.CloudApiClient
    names = [n for n in cls.__dict__ if not n.startswith("__")]
    assert names == TABLE and len(names) == 54
    obj = cls("http://x")
    for name, signature in PLATFORM_METHODS.items():
        assert str(inspect.signature(getattr(obj, name))) == signature, name
    assert cls.list_sandbox_images.__doc__ == (
        "List all registered sandbox images (templates) for the given scope.\n\n"
        "Returns a JSON array of templates. When organization/project are both\n"
        "omitted, the authenticated API key supplies the scope."
    )
    assert cls.find_sandbox_image_by_name.__doc__.startswith("Look up a registered sandbox image (template) by name.\n\n")
    assert cls.applications_json.__doc__ is None and cls.run_request.__doc__ is None
    assert str(inspect.signature(obj.merge_git_repo)) == (
        "(project_id, repo, ours, theirs, preflight=False, deep=False, materialize=False, message=None, base=None)"
    )


@pytest.mark.parametrize(
    "make,error,text",
    [
        (lambda s: s.CloudApiClient(), TypeError, None),
        (lambda s: s.CloudApiClient(api_url=b"x"), TypeError, "argument 'api_url'"),
        (lambda s: s.CloudApiClient("http://x", namespace=1), TypeError, "argument 'namespace'"),
        (lambda s: s.CloudApiClient("http://x", bogus=1), TypeError, None),
        (lambda s: s.CloudApiClient("http://x", "a\nb"), None, ("internal", None, "Invalid header value: failed to parse header value")),
        (lambda s: s.CloudApiClient("http://x", None, "o\x01", "p"), None, ("internal", None, "Invalid header value: failed to parse header value")),
    ],
)
def test_constructor_refusals(sdk, make, error, text):
    with pytest.raises(error or sdk.CloudApiClientError) as e:
        make(sdk)
    if error is None:
        assert e.value.args == text
    elif text:
        assert str(e.value).startswith(text)


def test_constructor_builds_no_request_and_self_is_checked(sdk, fake_platform):
    c = sdk.CloudApiClient("not a url")
    assert c.close() is None and c.close() is None
    assert fake_platform.requests() == []
    with pytest.raises(TypeError, match="CloudApiClient"):
        sdk.CloudApiClient.close(object())
    with pytest.raises(TypeError):
        c.applications_json(1)


@pytest.mark.parametrize(
    "kwargs,headers",
    [
        ({"api_key": "k", "organization_id": "o", "project_id": "p", "user_agent": "ua/1"},
         {"authorization": "Bearer k", "x-forwarded-organization-id": "o", "x-forwarded-project-id": "p", "user-agent": "ua/1"}),
        ({"api_key": "", "organization_id": "o"},
         {"authorization": "Bearer ", "x-forwarded-organization-id": None, "x-forwarded-project-id": None}),
        ({"project_id": "p"}, {"authorization": None, "x-forwarded-project-id": None}),
    ],
)
def test_default_headers_follow_the_constructor(sdk, fake_platform, kwargs, headers):
    sdk.CloudApiClient(fake_platform.url, **kwargs).applications_json()
    [sent] = fake_platform.requests()
    for name, value in headers.items():
        # The server strips the space that ends "Bearer " with an empty key.
        got = fake_platform.header(sent, name)
        assert (got if got is None or value is None else got + " " * (value.endswith(" "))) == value, name
    assert re.fullmatch(r"00-[0-9a-f]{32}-[0-9a-f]{16}-01", fake_platform.header(sent, "traceparent"))
    assert fake_platform.header(sent, "X-Corvinthal-Request-Timeout-Ms") is None
    if "user_agent" not in kwargs:
        assert fake_platform.header(sent, "user-agent").startswith("corvinthal-cloud-sdk/")


@pytest.mark.parametrize(
    "api_url,endpoint,url",
    [("https://h//", "jobs/list", "https://h/jobs/list"), ("https://h", "/jobs/list", "https://h//jobs/list"), ("", "x", "/x")],
)
def test_endpoint_url(sdk, api_url, endpoint, url):
    assert sdk.CloudApiClient(api_url).endpoint_url(endpoint) == url


# -- applications --------------------------------------------------------------------


def test_applications_round_trip(client, fake_platform):
    client.upsert_application('{"name": "app", "x": 1}', bytearray(b"PK\x03\x04zip"), True)
    assert part_fields(form(fake_platform)["parts"]) == [
        ("code", "code.zip", b"PK\x03\x04zip", None),
        ("code_content_type", None, b"application/zip", None),
        ("application", None, b'{"name": "app", "x": 1}', None),
        ("upgrade_requests_to_latest_code", None, b"true", None),
    ]
    assert json.loads(client.applications_json()) == {"applications": [{"name": "app", "x": 1}]}
    assert client.application_manifest_json("app") == '{"name": "app", "x": 1}'
    assert client.delete_application("app") is None
    sent = [(r["method"], r["path"]) for r in fake_platform.requests()]
    assert sent == [
        ("POST", "/v1/namespaces/default/applications"),
        ("GET", "/v1/namespaces/default/applications"),
        ("GET", "/v1/namespaces/default/applications/app"),
        ("DELETE", "/v1/namespaces/default/applications/app"),
    ]


def test_upsert_sends_empty_archive_and_false_and_any_manifest(client, fake_platform):
    fake_platform.script({"method": "POST", "status": 200})
    client.upsert_application("not json", [], False)
    fields = part_fields(form(fake_platform)["parts"])
    assert fields[0] == ("code", "code.zip", b"", None)
    assert fields[2:] == [("application", None, b"not json", None), ("upgrade_requests_to_latest_code", None, b"false", None)]


@pytest.mark.parametrize(
    "args,error",
    [(("{}", "zip", False), TypeError), (("{}", b"", 1), TypeError), (("{}", [256], False), OverflowError), ((1, b"", False), TypeError)],
)
def test_upsert_argument_errors_send_nothing(client, fake_platform, args, error):
    with pytest.raises(error):
        client.upsert_application(*args)
    assert fake_platform.requests() == []


def test_reads_return_the_body_as_text(client, fake_platform):
    fake_platform.script({"path": "/v1/namespaces/default/applications", "body_b64": "bm90IGpzb24g/w=="})
    assert client.applications_json() == "not json \ufffd"


def test_delete_of_unknown_application_is_not_retried(sdk, client, fake_platform, capfd):
    with pytest.raises(sdk.CloudApiClientError) as e:
        client.delete_application("ghost")
    assert e.value.args == ("remote_api", 404, '{"error": "application not found: ghost"}')
    assert len(fake_platform.requests()) == 1 and notices(capfd.readouterr().err) == []


def test_gateway_answers_are_retried_five_times(sdk, client, fake_platform, capfd):
    fake_platform.script({"path": "/v1/namespaces/default/applications", "status": 503, "body": "busy", "repeat": -1})
    with pytest.raises(sdk.CloudApiClientError) as e:
        client.upsert_application("{}", b"", False)
    assert e.value.args == ("remote_api", 503, "busy")
    assert len(fake_platform.requests()) == 6
    lines = notices(capfd.readouterr().err)
    assert len(lines) == 5 and all(NOTICE.fullmatch(line) for line in lines)


@pytest.mark.parametrize(
    "namespace,call,message",
    [
        ("default", lambda c: c.delete_application(""), "application_name must not be empty, \".\" or \"..\""),
        ("default", lambda c: c.request_metadata_json("app", ".."), "request_id must not be empty, \".\" or \"..\""),
        ("default", lambda c: c.build_info_json("/svc", "."), "build_id must not be empty, \".\" or \"..\""),
        ("default", lambda c: c.cancel_application_build("/svc", ""), "application_build_id must not be empty, \".\" or \"..\""),
        ("default", lambda c: c.delete_sandbox_image(".."), "image_name must not be empty, \".\" or \"..\""),
    ],
)
def test_path_values_that_address_a_neighbour_are_refused(sdk, fake_platform, namespace, call, message):
    with pytest.raises(sdk.CloudApiClientError) as e:
        call(sdk.CloudApiClient(fake_platform.url, namespace=namespace))
    assert e.value.args == ("sdk_usage", None, message)
    assert fake_platform.requests() == []


def test_empty_namespace_is_refused_by_the_operation(sdk, fake_platform):
    with pytest.raises(sdk.CloudApiClientError) as e:
        sdk.CloudApiClient(fake_platform.url, namespace="").applications_json()
    assert e.value.args == ("sdk_usage", None, 'namespace must not be empty, "." or ".."')
    assert fake_platform.requests() == []


# -- requests ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "inputs,content_type,body,parts",
    [
        ([], None, b"", None),
        ([("0", b"hello", "text/plain")], "text/plain", b"hello", None),
        ([("1", b"hello", "text/plain")], "multipart", None, [("1", None, b"hello", "text/plain")]),
        ((("0", [1, 2], "application/octet-stream"), ("x", b"{}", "application/json; charset=utf-8")), "multipart", None,
         # (the MIME parser quotes parameter values as it reads them)
         [("0", None, b"\x01\x02", "application/octet-stream"), ("x", None, b"{}", 'application/json; charset="utf-8"')]),
    ],
)
def test_run_request_chooses_its_body(client, fake_platform, inputs, content_type, body, parts):
    deploy(client)
    fake_platform.reset()
    deploy(client)
    request_id = client.run_request("app", inputs)
    assert re.fullmatch(r"req-\d+", request_id)
    sent = fake_platform.requests()[-1]
    assert (sent["method"], sent["path"]) == ("POST", "/v1/namespaces/default/applications/app")
    assert fake_platform.header(sent, "accept") == "application/json"
    sent_type = fake_platform.header(sent, "content-type")
    if content_type == "multipart":
        assert sent_type.startswith("multipart/form-data; boundary=")
        assert part_fields(form(fake_platform)["parts"]) == parts
    else:
        assert sent_type == content_type and sent["body"] == body
        assert fake_platform.header(sent, "content-length") in (None, str(len(body)))


@pytest.mark.parametrize(
    "answer,args",
    [
        ('{"request_id": 42}', ("internal", None, 'Client error: missing request_id in run request response body: {"request_id": 42}')),
        ("[1]", ("internal", None, "Client error: missing request_id in run request response body: [1]")),
        ("nope", ("internal", None, "expected ident at line 1 column 2")),
    ],
)
def test_run_request_needs_a_string_request_id(sdk, client, fake_platform, answer, args):
    fake_platform.script({"method": "POST", "body": answer})
    with pytest.raises(sdk.CloudApiClientError) as e:
        client.run_request("app", [])
    assert e.value.args == args and len(fake_platform.requests()) == 1


def test_run_request_argument_and_content_type_errors(sdk, client, fake_platform):
    with pytest.raises(TypeError):
        client.run_request("app", "abc")
    with pytest.raises(ValueError, match="^expected tuple of length 3, but got tuple of length 2$"):
        client.run_request("app", [("a", b"")])
    with pytest.raises(TypeError, match="argument 'inputs'"):
        client.run_request("app", [("a", "text", "text/plain")])
    with pytest.raises(sdk.CloudApiClientError) as e:
        client.run_request("app", [("a", b"", "not a type")])
    assert e.value.args[:2] == ("internal", None) and e.value.args[2].startswith("Client error: ")
    assert fake_platform.requests() == []


def test_request_lifecycle(client, fake_platform):
    deploy(client)
    request_id = client.run_request("app", [("0", b"out", "text/x; charset=utf-8")])
    assert client.wait_on_request_completion("app", request_id) is None
    assert json.loads(client.request_metadata_json("app", request_id))["id"] == request_id
    assert client.request_output_bytes("app", request_id) == (b"out", "text/x; charset=utf-8")
    progress = fake_platform.requests()[-3]
    assert progress["path"] == f"/v1/namespaces/default/applications/app/requests/{request_id}/progress"
    assert fake_platform.header(progress, "accept") == "text/event-stream"


def test_output_without_content_type(sdk):
    # aiohttp always names a type; a raw peer can leave it out.
    server = socket.create_server(("127.0.0.1", 0))

    def serve():
        conn, _ = server.accept()
        with conn:
            while b"\r\n\r\n" not in conn.recv(65536):
                pass
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nout")

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        c = sdk.CloudApiClient(f"http://127.0.0.1:{server.getsockname()[1]}")
        assert c.request_output_bytes("app", "r1") == (b"out", "")
    finally:
        thread.join()
        server.close()


@pytest.mark.parametrize("headers,content_type", [([["Content-Type", "caf\u00e9/x"]], ""), ([["Content-Type", "a/b\tc"]], "a/b\tc")])
def test_output_content_type_filter(client, fake_platform, headers, content_type):
    fake_platform.script({"path": "/v1/namespaces/default/applications/app/requests/r/1/output", "headers": headers, "chunks": [{"data": "x"}]})
    assert client.request_output_bytes("app", "r/1") == (b"x", content_type)


def stream(*datas):
    return {"chunks": [{"data": "".join(f"data: {d}\n\n" for d in datas)}]}


def test_wait_ends_only_at_a_top_level_request_finished(client, fake_platform, capfd):
    path = "/v1/namespaces/default/applications/app/requests/r1/progress"
    fake_platform.script(
        dict(stream('{"status": "RequestFinished"}', '["RequestFinished"]', '{"a": {"RequestFinished": 1}}', "7"), path=path),
        dict(stream("null", '{"RequestFinished": null}'), path=path),
    )
    assert client.wait_on_request_completion("app", "r1") is None
    assert len(fake_platform.requests()) == 2
    [line] = notices(capfd.readouterr().err)
    assert line.endswith("Retryable exception: EventSource error: progress stream ended before request completion")


def test_wait_raises_the_status_of_the_progress_stream(sdk, client, fake_platform):
    with pytest.raises(sdk.CloudApiClientError) as e:
        client.wait_on_request_completion("ghost", "r1")
    assert e.value.args[:2] == ("remote_api", 404)
    assert len(fake_platform.requests()) == 1


def test_wait_does_not_retry_event_data_that_is_not_json(sdk, client, fake_platform):
    fake_platform.script(dict(stream("{oops"), path="/v1/namespaces/default/applications/app/requests/r1/progress"))
    with pytest.raises(sdk.CloudApiClientError) as e:
        client.wait_on_request_completion("app", "r1")
    assert e.value.args[0:2] == ("internal", None) and "line 1 column" in e.value.args[2]
    assert len(fake_platform.requests()) == 1


# -- secrets -------------------------------------------------------------------------


def test_secrets_page(sdk, fake_platform):
    fake_platform._call("POST", "platform/secrets", {"namespace": "a b/c", "secrets": [
        {"id": "s1", "name": "db", "created_at_ms": -1, "value": "hidden"}, 7, {"id": 3, "created_at_ms": "5"}]})
    c = sdk.CloudApiClient(fake_platform.url, namespace="a b/c")
    assert json.loads(c.list_secrets_json("o", "p", page_size=2)) == {
        "items": [
            {"createdAt": "1969-12-31T23:59:59.999+00:00", "id": "s1", "name": "db"},
            {"createdAt": "1970-01-01T00:00:00+00:00", "id": None, "name": None},
        ],
        "pagination": {"next": None, "prev": None, "total": 3},
    }
    assert c.list_secrets_json(page_size=-5) == '{"items":[],"pagination":{"next":null,"prev":null,"total":3}}'
    assert [r["path"] for r in fake_platform.requests()] == ["/v1/namespaces/a%20b%2Fc/secrets"] * 2


def test_secrets_argument_checks(sdk, client, fake_platform):
    with pytest.raises(ValueError, match="^organization_id and project_id must be provided together$"):
        client.list_secrets_json("")
    with pytest.raises(OverflowError):
        client.list_secrets_json(page_size=2**31)
    with pytest.raises(TypeError):
        client.list_secrets_json(page_size=1.0)
    assert fake_platform.requests() == []
    fake_platform.script({"path": "/v1/namespaces/default/secrets", "body": '{"a": 1}'})
    with pytest.raises(sdk.CloudApiClientError) as e:
        client.list_secrets_json()
    assert e.value.args == ("internal", None, "error decoding response body")


# -- image builds and logs --------------------------------------------------------------


def test_image_build_lifecycle(client, fake_platform):
    answer = json.loads(client.start_image_build("/svc///", "g", "v1", "", "img", "id-1", b"\x1f\x8b"))
    assert part_fields(answer["parts"]) == [
        ("graph_name", None, b"g", None), ("graph_version", None, b"v1", None), ("graph_function_name", None, b"", None),
        ("image_name", None, b"img", None), ("image_id", None, b"id-1", None), ("context", "context.tar.gz", b"\x1f\x8b", None),
    ]
    assert answer["defects"] == []
    build_id = answer["id"]
    assert json.loads(client.build_info_json("/svc", build_id)) == {"id": build_id, "status": "pending"}
    assert client.cancel_build("/svc/", build_id) is None
    assert [(r["method"], r["path"]) for r in fake_platform.requests()] == [
        ("PUT", "/svc/builds"), ("GET", f"/svc/builds/{build_id}"), ("POST", f"/svc/builds/{build_id}/cancel")]


@pytest.mark.parametrize(
    "call,method,path",
    [
        (lambda c: c.build_info_json("", "b1"), "GET", "/builds/b1"),
        (lambda c: c.start_image_build("/", "", "", "", "", "", b""), "PUT", "/builds"),
        (lambda c: c.cancel_build("/svc", "a/b"), "POST", "/svc/builds/a%2Fb/cancel"),
        (lambda c: c.stream_build_logs_json("/svc//", "b 1"), "GET", "/svc/builds/b%201/logs"),
        (lambda c: c.application_build_info_json("/svc/app-builds//", "b1"), "GET", "/svc/app-builds/b1"),
        (lambda c: c.cancel_application_build("/svc/app-builds//", "b1"), "POST", "/svc/app-builds/b1/cancel"),
    ],
)
def test_build_service_paths(client, fake_platform, call, method, path):
    fake_platform.script({"status": 200, "body": '{"id":"b1","name":"n","version":"v","image_builds":[]}'})
    call(client)
    [sent] = fake_platform.requests()
    assert (sent["method"], sent["path"]) == (method, path)


@pytest.mark.parametrize("call", [
    lambda c: c.build_info_json("@127.0.0.2:1/x", "b1"),
    lambda c: c.stream_build_logs_to_stderr(":1/x", "b1"),
    lambda c: c.create_application_build("@127.0.0.2:1/x", '{"name":"n","version":"v","images":[]}', []),
])
def test_build_service_paths_that_leave_the_origin_are_refused(sdk, client, fake_platform, call):
    with pytest.raises(sdk.CloudApiClientError) as e:
        call(client)
    assert e.value.args[:2] == ("internal", None) and "origin" in e.value.args[2]
    assert fake_platform.requests() == []


@pytest.mark.parametrize("call", [
    lambda sdk, url: sdk.CloudApiClient(url + "/svc\x00/x").delete_application("app"),
    lambda sdk, url: sdk.CloudApiClient(url).cancel_build("/svc\x00", "b1"),
    lambda sdk, url: sdk.CloudSandboxClient(url + "/v\x00").get_sandbox_json("s1"),
])
def test_urls_holding_nul_are_refused_before_sending(sdk, fake_platform, call):
    # Cut at the NUL, the URL would name another resource of the service.
    fake_platform.script({"status": 200, "repeat": -1})
    with pytest.raises((sdk.CloudApiClientError, sdk.CloudSandboxClientError)) as e:
        call(sdk, fake_platform.url)
    assert e.value.args == ("internal", None, "builder error: invalid URL")
    assert fake_platform.requests() == []


def test_build_logs_as_json(client, fake_platform):
    build_id = json.loads(client.start_image_build("/svc", "g", "v", "f", "i", "d", b""))["id"]
    assert client.stream_build_logs_json("/svc", build_id) == [
        '{"build_status":"pending"}',
        '{"message":"building","stream":"info","timestamp":"12:00"}',
        '{"message":"step 1\\n","stream":"stdout"}',
        '{"message":"warning","stream":"stderr"}',
    ]


@pytest.mark.parametrize(
    "prefix,color,printed",
    [
        (None, None, "Build waiting in queue...\n12:00: building\nstep 1\nwarning\n"),
        ("p", "Red", "p: Build waiting in queue...\np: 12:00: building\np: step 1\np: warning\n"),
        ("", None, ": Build waiting in queue...\n: 12:00: building\n: step 1\n: warning\n"),
        ("p", "red", "".join(f"\x1b[31mp:\x1b[0m {line}\n" for line in
                             ["Build waiting in queue...", "12:00: building", "step 1", "warning"])),
    ],
)
def test_build_logs_printed_on_fd2(client, fake_platform, capfd, prefix, color, printed):
    build_id = json.loads(client.start_image_build("/svc", "g", "v", "f", "i", "d", b""))["id"]
    capfd.readouterr()
    if prefix is None:
        assert client.stream_build_logs_to_stderr("/svc", build_id) is None
    else:
        assert client.stream_build_logs_to_stderr_prefixed("/svc", build_id, prefix, color=color) is None
    out = capfd.readouterr()
    assert out.err == printed and out.out == ""


def test_build_log_failures(sdk, client, fake_platform, capfd):
    with pytest.raises(sdk.CloudApiClientError) as e:
        client.stream_build_logs_json("/svc", "ghost")
    assert e.value.args[:2] == ("remote_api", 404) and len(fake_platform.requests()) == 1
    fake_platform.reset()
    fake_platform.script({"path": "/svc/builds/b1/logs", "chunks": [{"data": 'data: {"message": "x"}\n\n'}], "abort": True, "repeat": -1})
    with pytest.raises(sdk.CloudApiClientError) as e:
        client.stream_build_logs_to_stderr("/svc", "b1")
    assert e.value.args[:2] == ("internal", None) and e.value.args[2].startswith("EventSource error: ")
    assert len(fake_platform.requests()) == 3
    err = capfd.readouterr().err
    assert err.count("x\n") == 3 and len(notices(err)) == 2


# -- application builds and sandbox images ------------------------------------------------

REQUEST = {"name": "app", "version": "v1", "extra": 1, "images": [
    {"key": "k", "name": "web", "context_tar_part_name": "web", "context_sha256": "0" * 64, "function_names": ["f"]}]}


def test_application_build_lifecycle(client, fake_platform):
    answer = json.loads(client.create_application_build("/svc/application-builds", json.dumps(REQUEST), [("web", b"tgz")]))
    assert list(answer)[:7] == ["id", "organization_id", "project_id", "name", "version", "status", "image_builds"]
    fields = part_fields(form(fake_platform)["parts"])
    assert fields[0][0] == "app_version" and fields[0][3] == "application/json"
    assert json.loads(fields[0][2]) == {k: v for k, v in REQUEST.items() if k != "extra"}
    assert fields[1:] == [("web", "web.tar.gz", b"tgz", None)]
    assert json.loads(client.application_build_info_json("/svc/application-builds/", answer["id"]))["status"] == "pending"
    assert json.loads(client.cancel_application_build("/svc/application-builds", answer["id"]))["status"] == "cancelled"


@pytest.mark.parametrize(
    "request_json,contexts,error,message",
    [
        ("{}", [], None, "missing field `name` at line 1 column 2"),
        (json.dumps(REQUEST), [("web", b""), ("extra", b"")], None, "Invalid build request: unexpected image context for part 'extra'"),
        (json.dumps(REQUEST), "web", TypeError, None),
        (json.dumps(REQUEST), [["web", b""]], TypeError, None),
        (json.dumps(REQUEST), [("web", b"", 1)], ValueError, None),
    ],
)
def test_application_build_refusals_send_nothing(sdk, client, fake_platform, request_json, contexts, error, message):
    with pytest.raises(error or sdk.CloudApiClientError) as e:
        client.create_application_build("/svc/application-builds", request_json, contexts)
    if message:
        assert e.value.args == ("internal", None, message)
    assert fake_platform.requests() == []


def test_sandbox_images(sdk, client, fake_platform):
    templates = [{"name": f"t{i}", "id": str(i), "public": i == 0} for i in range(3)]
    fake_platform._call("POST", "platform/templates", {"templates": templates + [{"name": "my image/x", "_scope": "o/p"}]})
    listed = json.loads(client.list_sandbox_images(None, None))
    assert [t["name"] for t in listed] == ["t0", "t1", "t2"] and len(listed[0]) == 10
    assert client.list_sandbox_images("o", "p") == json.dumps([{
        "id": None, "name": "my image/x", "snapshotId": None, "snapshotSandboxId": None, "snapshotUri": None,
        "snapshotFormatVersion": None, "snapshotSizeBytes": None, "rootfsDiskBytes": None, "rootfsNodeKind": None,
        "public": None}], separators=(",", ":"))
    assert json.loads(client.find_sandbox_image_by_name("o", "p", "my image/x"))["name"] == "my image/x"
    assert client.find_sandbox_image_by_name(None, None, "ghost") is None
    sent = [r["path"] + ("?" + r["query"] if r["query"] else "") for r in fake_platform.requests()]
    assert sent == [
        "/platform/v1/sandbox-templates?pageSize=100", "/platform/v1/sandbox-templates?cursor=2",
        "/platform/v1/organizations/o/projects/p/sandbox-templates?pageSize=100",
        "/platform/v1/organizations/o/projects/p/sandbox-templates/by-name/my%20image%2Fx",
        "/platform/v1/sandbox-templates/by-name/ghost",
    ]
    for call in (lambda: client.list_sandbox_images("o", None), lambda: client.find_sandbox_image_by_name(None, "p", "x")):
        with pytest.raises(ValueError, match="^organization_id and project_id must be provided together$"):
            call()


def test_delete_sandbox_image(sdk, client, fake_platform):
    fake_platform._call("POST", "platform/images", {"name": "a b"})
    assert client.delete_sandbox_image("a b") is None
    with pytest.raises(sdk.CloudApiClientError) as e:
        client.delete_sandbox_image("tmpl_1.2-x~y")
    assert e.value.args[:2] == ("remote_api", 404)
    assert [(r["method"], r["path"]) for r in fake_platform.requests()] == [
        ("DELETE", "/v1/namespaces/default/sandbox-images/a%20b"),
        ("DELETE", "/v1/namespaces/default/sandbox-images/tmpl_1.2-x~y"),
    ]
