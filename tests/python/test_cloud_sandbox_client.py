"""CloudSandboxClient: construction, close, proxy URL selection and the frame
checks seen through the real class. Nothing here sends a request."""

import inspect
import math

import pytest

URL = "http://localhost:8900"


@pytest.fixture
def client(sdk):
    return sdk.CloudSandboxClient(URL)


def test_constructor_defaults_and_keywords(sdk):
    sdk.CloudSandboxClient(URL)
    sdk.CloudSandboxClient(
        api_url="https://api.example.com",
        api_key="key\twith tab",  # a tab is a valid header byte
        organization_id="org",
        project_id="proj",
        namespace="team",
        user_agent="agent/1.0",
        request_timeout_sec=2.5,
    )
    # One scope id without the other is ignored, not refused.
    sdk.CloudSandboxClient(URL, organization_id="org")
    sdk.CloudSandboxClient(URL, project_id="proj")
    # The API URL is not validated.
    sdk.CloudSandboxClient("not a url", namespace="")


@pytest.mark.parametrize("timeout", [5, 2.5, True, 1e-9])
def test_accepted_timeouts(sdk, timeout):
    sdk.CloudSandboxClient(URL, request_timeout_sec=timeout)


@pytest.mark.parametrize("timeout", [0, -1, 0.0, math.nan, math.inf, -math.inf, 2**64, 1e30])
def test_timeout_must_be_positive_and_finite(sdk, timeout):
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        sdk.CloudSandboxClient(URL, request_timeout_sec=timeout)
    assert e.value.args == ("sdk_usage", None, "request_timeout_sec must be a positive finite number")


@pytest.mark.parametrize(
    "kwargs",
    [
        {"api_key": "line\nfeed"},
        {"api_key": "nul\0byte"},
        {"api_key": "del\x7f"},
        {"organization_id": "o\x01", "project_id": "p"},
        {"organization_id": "o", "project_id": "p\r"},
    ],
)
def test_invalid_header_values(sdk, kwargs):
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        sdk.CloudSandboxClient(URL, **kwargs)
    assert e.value.args == ("internal", None, "Invalid header value: failed to parse header value")


def test_invalid_user_agent_is_an_internal_error(sdk):
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        sdk.CloudSandboxClient(URL, user_agent="agent\n")
    kind, status, _ = e.value.args
    assert (kind, status) == ("internal", None)


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((), {}, "CloudSandboxClient.__new__() missing 1 required positional argument: 'api_url'"),
        ((None,), {}, "argument 'api_url': 'None' is not an instance of 'str'"),
        ((URL,), {"api_key": 5}, "argument 'api_key': 'int' object is not an instance of 'str'"),
        ((URL,), {"request_timeout_sec": "5"}, "argument 'request_timeout_sec': must be real number, not str"),
        ((URL,), {"timeout": 5}, "CloudSandboxClient.__new__() got an unexpected keyword argument 'timeout'"),
        ((URL, None, None, None, None, None, None, None), {}, None),
    ],
)
def test_constructor_argument_errors(sdk, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        sdk.CloudSandboxClient(*args, **kwargs)
    if message:
        assert str(e.value) == message


def test_header_check_comes_after_the_timeout_check(sdk):
    # Both are wrong: the seconds check runs before any client is built.
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        sdk.CloudSandboxClient(URL, api_key="a\nb", request_timeout_sec=0)
    assert e.value.args[0] == "sdk_usage"


@pytest.mark.parametrize("namespace", ["", ".", ".."])
def test_unusable_namespace_is_a_usage_error_when_a_path_needs_it(sdk, namespace):
    # A local API host namespaces every path; nothing listens on it, so a
    # request that went out would fail as a connection error instead.
    c = sdk.CloudSandboxClient(URL, namespace=namespace)
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        c.list_sandboxes_json()
    assert e.value.args == ("sdk_usage", None, 'namespace must not be empty, "." or ".."')


def test_close_returns_none_and_keeps_the_object_usable(client):
    assert client.close() is None
    assert client.close() is None
    assert client.select_sandbox_proxy_url("s1", "http://p") == "http://p"


@pytest.mark.parametrize(
    "args,kwargs,expected",
    [
        (("s1", "  http://proxy:9000/  "), {}, "http://proxy:9000/"),
        (("s1", "http://a", None, "http://b"), {}, "http://a"),
        (("s1", "   ", None, " http://127.0.0.1:9000/ "), {}, "http://127.0.0.1:9000/"),
        (("s1",), {"sandbox_url": "", "explicit_proxy_url": "\u3000http://b\u2028"}, "http://b"),
        (("s1",), {"explicit_proxy_url": "not-a-url"}, "not-a-url"),  # not checked as a URL
        (("",), {"sandbox_url": "x"}, "x"),
    ],
)
def test_select_sandbox_proxy_url(client, args, kwargs, expected):
    assert client.select_sandbox_proxy_url(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"ingress_endpoint": "http://ingress"}, {"sandbox_url": " ", "explicit_proxy_url": "\t"}],
)
def test_select_sandbox_proxy_url_without_a_candidate(sdk, client, kwargs):
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        client.select_sandbox_proxy_url("s1", **kwargs)
    assert e.value.args == (
        "internal",
        None,
        "Client error: server response did not include sandbox_url; refusing to derive a proxy URL",
    )


@pytest.mark.parametrize(
    "args,kwargs,name",
    [
        ((None,), {"sandbox_url": "http://a"}, "sandbox_id"),  # checked though unused
        (("s1",), {"ingress_endpoint": 1, "sandbox_url": "http://a"}, "ingress_endpoint"),
        (("s1", b"http://a"), {}, "sandbox_url"),
    ],
)
def test_select_sandbox_proxy_url_argument_types(client, args, kwargs, name):
    with pytest.raises(TypeError, match=f"^argument '{name}'"):
        client.select_sandbox_proxy_url(*args, **kwargs)


def test_frame_checks_on_the_class(sdk, client):
    cls = sdk.CloudSandboxClient
    assert cls.__name__ == "CloudSandboxClient" and cls.__module__ == "_cloud_sdk"
    assert cls.select_sandbox_proxy_url.__text_signature__ == (
        "($self, sandbox_id, sandbox_url=None, ingress_endpoint=None, explicit_proxy_url=None)"
    )
    assert str(inspect.signature(client.close)) == "()"
    with pytest.raises(TypeError):
        client.close(1)
    with pytest.raises(TypeError, match="CloudSandboxClient"):
        cls.select_sandbox_proxy_url(object(), 5)  # self is refused before 5 is converted
    with pytest.raises(TypeError) as e:
        client.select_sandbox_proxy_url("s1", sandbox_id="s2")
    assert "multiple values for argument 'sandbox_id'" in str(e.value)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


# The blocking methods in table order with their parameters; the `_async`
# twins follow in the same order, between them and connect_proxy.
REMOTE = [
    ("create_sandbox", "request_json"),
    ("claim_sandbox", "pool_id, request_json=None"),
    ("copy_sandbox", "sandbox_id, times"),
    ("get_sandbox_json", "sandbox_id"),
    ("list_sandboxes_json", ""),
    ("list_archived_sandboxes_json", "limit=None, cursor=None, direction=None"),
    ("get_archived_sandbox_json", "sandbox_id"),
    ("get_sandbox_logs_json", "request_json"),
    ("list_sandbox_log_processes_json", "sandbox_id"),
    ("update_sandbox", "sandbox_id, request_json"),
    ("delete_sandbox", "sandbox_id"),
    ("suspend_sandbox", "sandbox_id"),
    ("resume_sandbox", "sandbox_id"),
    ("attach_file_system",
     "sandbox_id, file_system_id, mount_path, read_only=False, prefetch=False, snapshot_id=None, owner=None"),
    ("detach_file_system", "sandbox_id, mount_path"),
    ("create_snapshot", "sandbox_id, snapshot_type=None"),
    ("get_snapshot_json", "snapshot_id"),
    ("list_snapshots_json", ""),
    ("delete_snapshot", "snapshot_id"),
    ("create_pool", "request_json"),
    ("get_pool_json", "pool_id"),
    ("list_pools_json", ""),
    ("update_pool", "pool_id, request_json"),
    ("delete_pool", "pool_id"),
]
TABLE = (
    [("close", ""),
     ("select_sandbox_proxy_url", "sandbox_id, sandbox_url=None, ingress_endpoint=None, explicit_proxy_url=None")]
    + REMOTE
    + [(name + "_async", params) for name, params in REMOTE]
    + [("connect_proxy", "proxy_url, sandbox_id, routing_hint=None, request_timeout_sec=None")]
)
CONNECT_PROXY_DOC = (
    "Create a proxy client for the given sandbox that shares this client's HTTP connection pool.\n"
    "All proxy clients created this way reuse the same underlying HTTP client,\n"
    "so HTTP/2 connections can be coalesced and only the first sandbox in a session\n"
    "pays the TCP and TLS handshake cost."
)


def test_method_table(sdk, client):
    cls = sdk.CloudSandboxClient
    assert cls.__text_signature__ == (
        "(api_url, api_key=None, organization_id=None, project_id=None, namespace=None, "
        "user_agent=None, request_timeout_sec=None)"
    )
    assert [n for n in vars(cls) if not n.startswith("__")] == [name for name, _ in TABLE]
    for name, params in TABLE:
        method = getattr(cls, name)
        assert method.__text_signature__ == "($self" + (", " + params if params else "") + ")", name
        # Nothing but the signature, except connect_proxy's paragraph.
        assert method.__doc__ == (CONNECT_PROXY_DOC if name == "connect_proxy" else None), name
        if not params:
            # The interpreter's own text for a no-argument method.
            with pytest.raises(TypeError, match="takes no arguments"):
                getattr(client, name)(1)
