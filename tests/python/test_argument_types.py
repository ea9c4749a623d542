"""Every class and module function refuses a value of the wrong type with one
wording: "argument '{name}': '{type}' object is not an instance of
'{wanted}'" ('None' standing alone for None), raised before anything is
sent. The interpreter's own conversions (integers, floats) keep their texts,
with the argument's name in front."""

import sys

import pytest

URL = "http://127.0.0.1:9"  # never reached: every call below fails first


@pytest.fixture(scope="module")
def objects(sdk):
    return {
        "sandbox": sdk.CloudSandboxClient(URL),
        "proxy": sdk.CloudSandboxProxyClient(URL, "sb-1"),
        "api": sdk.CloudApiClient(URL, "key"),
        "document": sdk.CloudDocumentAIClient(URL, "key"),
    }


class Named:
    """A nested class: the text shows its qualified name."""

    class Inner:
        pass


@pytest.mark.parametrize(
    "call,message",
    [
        # str
        (lambda s, o: o["sandbox"].get_sandbox_json(5),
         "argument 'sandbox_id': 'int' object is not an instance of 'str'"),
        (lambda s, o: o["proxy"].get_process_json(17),
         "argument 'process': 'int' object is not an instance of 'str'"),
        (lambda s, o: o["api"].git_repo_url(None, "r"),
         "argument 'project_id': 'None' is not an instance of 'str'"),
        (lambda s, o: o["document"].parse_events_json(b"id"),
         "argument 'parse_id': 'bytes' object is not an instance of 'str'"),
        (lambda s, o: s.CloudSandboxDesktopClient(URL, Named.Inner()),
         "argument 'sandbox_id': 'Named.Inner' object is not an instance of 'str'"),
        (lambda s, o: s.FunctionAgentCore(URL, 1.5),
         "argument 'registration_token': 'float' object is not an instance of 'str'"),
        (lambda s, o: s.validate_managed_name(["x"]),
         "argument 'name': 'list' object is not an instance of 'str'"),
        # optional str: None is absence, anything else must be a str
        (lambda s, o: s.CloudSandboxClient(URL, api_key=5),
         "argument 'api_key': 'int' object is not an instance of 'str'"),
        (lambda s, o: o["document"].request_json("GET", "/p", {}),
         "argument 'body_json': 'dict' object is not an instance of 'str'"),
        # bool
        (lambda s, o: o["sandbox"].attach_file_system("sb", "/m", "fs", read_only=1),
         "argument 'read_only': 'int' object is not an instance of 'bool'"),
        (lambda s, o: s.CloudSandboxDesktopClient(URL, "d", shared=None),
         "argument 'shared': 'None' is not an instance of 'bool'"),
        # int and float: the interpreter's conversion texts
        (lambda s, o: o["proxy"].send_signal_json("1", "TERM"),
         "argument 'signal': 'str' object cannot be interpreted as an integer"),
        (lambda s, o: s.CloudSandboxProxyClient(URL, "sb", request_timeout_sec="5"),
         "argument 'request_timeout_sec': must be real number, not str"),
        # bytes
        (lambda s, o: o["proxy"].write_file("p", None),
         "argument 'content': 'None' is not an instance of 'Sequence'"),
        (lambda s, o: o["proxy"].write_stdin("1", 7),
         "argument 'data': 'int' object is not an instance of 'Sequence'"),
        (lambda s, o: o["document"].upload_file_json("f", "text"),
         "argument 'content': 'str' object is a text, not 'bytes'"),
        # list of str, dict of str
        (lambda s, o: s.build_sandbox_image(URL, "t", "Dockerfile", build_args=[("A", "1")]),
         "argument 'build_args': 'list' object is not an instance of 'dict'"),
        (lambda s, o: s.build_sandbox_image(URL, "t", "Dockerfile", build_args={"A": 1}),
         "argument 'build_args': 'int' object is not an instance of 'str'"),
        # sequences of pairs
        (lambda s, o: o["api"].push_filesystem_files("p", "fs", [], [], [("a",)], [], "m", "main"),
         "argument 'moves': expected tuple of length 2, but got tuple of length 1"),
        (lambda s, o: o["api"].push_filesystem_files("p", "fs", [["a", b""]], [], [], [], "m", "main"),
         "argument 'files': 'list' object is not an instance of 'tuple'"),
        (lambda s, o: o["api"].push_filesystem_files("p", "fs", [], "abc", [], [], "m", "main"),
         "argument 'deletes': 'str' object is a text, not 'Sequence'"),
        (lambda s, o: o["api"].run_request("app", 5),
         "argument 'inputs': 'int' object is not an instance of 'Sequence'"),
        (lambda s, o: o["api"].run_request("app", [("a", b"", None)]),
         "argument 'inputs': 'None' is not an instance of 'str'"),
    ],
)
def test_wrong_types_read_alike_in_every_class(sdk, objects, call, message):
    with pytest.raises(TypeError) as e:
        call(sdk, objects)
    assert str(e.value) == message


def test_an_application_build_context_of_another_length_is_a_value_error(objects):
    # A pair parameter whose contract keeps the unnamed ValueError (as the
    # triples of run_request do); the storage pairs raise the named TypeError.
    with pytest.raises(ValueError) as e:
        objects["api"].create_application_build("/b", "{}", [("web", b"", 1)])
    assert type(e.value) is ValueError
    assert str(e.value) == "expected tuple of length 2, but got tuple of length 3"


class Overstated(list):
    """A list whose len() claims far more items than it holds."""

    def __init__(self, items, claimed):
        super().__init__(items)
        self.claimed = claimed

    def __len__(self):
        return self.claimed


# Each call gets its real items: sent as they are, or refused for what they
# hold, after the arguments were read.
OVERSTATED_CALLS = [
    pytest.param(lambda s, url, seq: s.CloudSandboxProxyClient(url, "sb-1").write_file("data/f", seq([104, 105])),
                 ("PUT", b"hi"), id="write_file"),
    pytest.param(lambda s, url, seq: s.CloudApiClient(url, "key").run_request("app", seq([("0", b"hi", "text/plain")])),
                 ("POST", b"hi"), id="run_request"),
    pytest.param(lambda s, url, seq: s.CloudApiClient(url, "key").push_filesystem_files(
        "p", "fs", seq([("b/../c", b"hi")]), [], [], [], "m", "main"),
        ("internal", None, 'Client error: invalid native filesystem path "b/../c"'), id="push_filesystem_files"),
]


@pytest.mark.parametrize("claimed", [10**12, sys.maxsize])
@pytest.mark.parametrize("call,outcome", OVERSTATED_CALLS)
def test_a_sequence_that_overstates_its_length_gives_its_real_items(sdk, fake_platform, call, outcome, claimed):
    fake_platform.script({"method": "POST", "path": "/v1/namespaces/default/applications/app",
                          "body": '{"request_id": "req-1"}'})
    seq = lambda items: Overstated(items, claimed)  # noqa: E731
    if len(outcome) == 2:
        call(sdk, fake_platform.url, seq)
        sent = fake_platform.requests()[-1]
        assert (sent["method"], sent["body"]) == outcome
    else:
        with pytest.raises(sdk.CloudApiClientError) as e:
            call(sdk, fake_platform.url, seq)
        assert e.value.args == outcome
