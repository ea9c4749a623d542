"""build_sandbox_image and import_sandbox_image against the fake platform:
template builds are scripted, the builder sandbox is the fake's (its
processes are real: mkdir, chmod, tar and the stand-in rootfs builder of
tests/fakes/rootfs_builder.py run in the sandbox's temporary root)."""

import _thread
import contextvars
import json
import os
import sys
import threading
import urllib.request

import pytest

BUILDER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes", "rootfs_builder.py")
BUILDS = "/platform/v1/sandbox-template-builds"


@pytest.fixture
def platform(fake_platform, monkeypatch, tmp_path_factory):
    # The fake's create answer names no sandbox URL: the proxy comes from here.
    monkeypatch.setenv("CORVINTHAL_SANDBOX_PROXY_URL", fake_platform.url)
    # No registry credentials of this machine's own.
    home = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("DOCKER_CONFIG", str(home / ".docker"))
    return fake_platform


def prepared(behaviour=None, **extra):
    answer = {
        "buildId": "b-1",
        "snapshotId": "snap-1",
        "rootfsNodeKind": "base",
        "snapshotRelPath": "snapshots/snap-1",
        "builder": {"image": "rootfs-builder:1", "command": f"{sys.executable} {BUILDER} --quiet",
                    "cpus": 2, "memoryMb": 4096, "diskMb": 20480},
        "platformExtra": {"kept": True},
    }
    if behaviour is not None:
        answer["fakeBuilder"] = behaviour
    answer.update(extra)
    return answer


def script_build(fake, answer, completion=None):
    fake.script(
        {"method": "POST", "path": BUILDS, "body": json.dumps(answer)},
        {"method": "POST", "path": f"{BUILDS}/b-1/complete",
         "body": json.dumps(completion if completion is not None else {"id": "img-1", "name": "app"})},
    )


def script_diagnosis(fake, kernel_log, df_lines):
    def run(lines):
        events = [{"pid": 1, "started_at": 0}] + [{"line": l, "timestamp": 0, "stream": "stdout"} for l in lines]
        events.append({"exit_code": 0})
        return {"method": "POST", "path": "/api/v1/processes/run", "headers": {"Content-Type": "text/event-stream"},
                "body": "".join(f"data: {json.dumps(e)}\n\n" for e in events)}

    fake.script(run(kernel_log), run(df_lines))


def sandbox_root(fake, sandbox_id):
    with urllib.request.urlopen(f"{fake.url}/__fake__/sandboxes/{sandbox_id}/root", timeout=10) as r:
        return r.read().decode()


def work_dir(fake, sandbox_id="sb-1"):
    return os.path.join(sandbox_root(fake, sandbox_id), "var/lib/corvinthal/rootfs-builder/build")


def context(tmp_path, dockerfile="FROM python:3.11-slim\nCOPY app.py /app/\nEXPOSE 80\nLABEL a=b\n"):
    (tmp_path / "app.py").write_text("print('hi')\n")
    (tmp_path / "Dockerfile").write_text(dockerfile)
    return str(tmp_path / "Dockerfile")


class Events(list):
    def __call__(self, event):
        self.append(event)

    def texts(self):
        return [f"{e['type']}: {e['message']}" for e in self]


def requests_to(fake, method, path):
    return [r for r in fake.requests() if r["method"] == method and r["path"] == path]


def test_rootfs_build_end_to_end(sdk, platform, tmp_path):
    script_build(platform, prepared({"stdout": ["building layer 1", "done"], "stderr": ["warn: x"]}))
    events = Events()
    result = sdk.build_sandbox_image(platform.url, "tok", context(tmp_path), registered_name="app",
                                     disk_mb=1024, emit=events)
    assert result == '{"id":"img-1","name":"app"}'

    texts = events.texts()
    expected_in_order = [
        "status: Loading Dockerfile...",
        "status: Selected image name: app",
        "warning: Dockerfile instruction 'EXPOSE' is applied during the image build but has no effect when running sandboxes from this image.",
        "warning: Dockerfile instruction 'LABEL' is applied during the image build but has no effect when running sandboxes from this image.",
        "status: Preparing rootfs build...",
        "status: Build mode: RootfsBase",
        "status: Builder resources: 2.00 CPU, 4.00 GiB, 20.0 GiB disk",
        "status: Target rootfs size: 1.00 GiB",
        "status: Creating rootfs builder sandbox from rootfs-builder:1...",
        "status: Rootfs builder sandbox sb-1 is running",
        "status: Uploading build context...",
        "status: Untarring build context archive in builder sandbox...",
        "status: Build context extracted; removed remote archive",
        "status: Running offline rootfs builder...",
        "status: Completing image registration...",
        "status: Image 'app' registered (img-1)",
    ]
    positions = [texts.index(t) for t in expected_in_order]
    assert positions == sorted(positions)
    logs = [e for e in events if e["type"] == "build_log"]
    assert [list(e) for e in logs[:1]] == [["type", "stream", "message"]]
    assert {(e["stream"], e["message"]) for e in logs} >= {("stdout", "building layer 1"), ("stdout", "done"),
                                                           ("stderr", "warn: x")}

    body = json.loads(requests_to(platform, "POST", BUILDS)[0]["body"])
    assert body == {"additionalLocalImages": [], "baseImage": "python:3.11-slim", "dockerfile": open(tmp_path / "Dockerfile").read(),
                    "name": "app", "parentTemplate": None, "public": False, "rootfsNodeKind": "base"}
    create = json.loads(requests_to(platform, "POST", "/v1/namespaces/default/sandboxes")[0]["body"])
    assert create == {"image": "rootfs-builder:1", "resources": {"cpus": 2.0, "memory_mb": 4096, "disk_mb": 20480},
                      "timeout_secs": 300}
    completion = requests_to(platform, "POST", f"{BUILDS}/b-1/complete")[0]["body"].decode()
    assert completion == ('{"snapshotId":"snap-1","snapshotUri":"blob://artifacts/sb-1/snapshots/snap-1",'
                          '"snapshotFormatVersion":"v3","snapshotSizeBytes":4096,"rootfsDiskBytes":1073741824,'
                          '"rootfsNodeKind":"base"}')
    # The builder sandbox is gone.
    assert requests_to(platform, "DELETE", "/v1/namespaces/default/sandboxes/sb-1")

    work = work_dir(platform)
    seen = json.load(open(os.path.join(work, "seen.json")))
    # The fake places the builder paths in the sandbox's root.
    assert seen["argv"] == ["--quiet", "--spec", os.path.join(work, "spec.json"), "--metadata-out",
                            os.path.join(work, "metadata.json")]
    assert seen["spec_mode"] == "0o600" and seen["cwd"] == work
    assert seen["path"] == "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    assert seen["context_files"] == ["Dockerfile", "app.py"]
    spec = json.loads(seen["spec_text"])
    assert seen["spec_text"] == json.dumps(spec, indent=2, sort_keys=True, ensure_ascii=False)
    assert spec["contextDir"] == "/var/lib/corvinthal/rootfs-builder/build/context"
    assert spec["rootfsDiskBytes"] == 1073741824 and spec["platformExtra"] == {"kept": True}
    assert spec["snapshotUri"] == spec["upload"]["uri"] and "dockerCompat" not in spec
    # The credentials-bearing spec does not outlive the builder run.
    assert not os.path.exists(os.path.join(work, "spec.json"))
    assert not os.path.exists(os.path.join(work, "context.tar.gz"))


@pytest.mark.parametrize(
    "behaviour,kernel_log,df,message",
    [
        # Killed by the kernel for lack of memory, seen in its log; the disk is fine.
        ({"kill": 9}, ["[ 1.0] Out of memory: Killed process 42 (builder)"],
         ["Filesystem 1024-blocks Used Available Capacity Mounted on", "/dev/vda 100 42 58 42% /"],
         "Command '{exe}' failed with exit code -9\n"
         "The builder sandbox ran out of memory. Retry with a larger `memory_mb` / `memoryMb` / `--memory` value."),
        # A non-zero exit whose output says the disk is full, though df does not.
        ({"stdout": ["write: No space left on device"], "exit": 3}, [], ["/dev/vda 100 10 90 10% /"],
         "Command '{exe}' failed with exit code 3\n"
         "The builder sandbox ran out of disk space. Retry with a larger `builder_disk_mb` / `builderDiskMb` / "
         "`--builder_disk_mb` value."),
        # No sign of either: the failure as it is.
        ({"exit": 1}, ["all quiet"], ["/dev/vda 100 94 6 94% /"], "Command '{exe}' failed with exit code 1"),
    ],
)
def test_failed_builder_is_diagnosed_and_its_sandbox_deleted(sdk, platform, tmp_path, behaviour, kernel_log, df,
                                                              message):
    script_build(platform, prepared(behaviour))
    script_diagnosis(platform, kernel_log, df)
    events = Events()
    with pytest.raises(sdk.CloudSandboxClientError) as err:
        sdk.build_sandbox_image(platform.url, "tok", context(tmp_path), emit=events)
    assert err.value.args == ("sandbox_image_build", None,
                              message.format(exe=sys.executable) + " (builder sandbox: sb-1, build: b-1)")
    assert requests_to(platform, "DELETE", "/v1/namespaces/default/sandboxes/sb-1")
    assert not requests_to(platform, "POST", f"{BUILDS}/b-1/complete")
    assert not os.path.exists(os.path.join(work_dir(platform), "spec.json"))


def test_import_takes_the_rootfs_road_without_a_context(sdk, platform):
    script_build(platform, prepared(), completion={"id": "img-9"})
    events = Events()
    result = sdk.import_sandbox_image(platform.url, "tok", "  registry:5000/team/app:1.2@sha256:abc  ",
                                      docker_compat=True, emit=events)
    assert result == '{"id":"img-9"}'
    texts = events.texts()
    assert texts[0] == "status: Importing registry image   registry:5000/team/app:1.2@sha256:abc  ..."
    assert "status: Selected image name: app" in texts and "status: Uploading build context..." not in texts
    assert texts.index("warning: Docker compatibility mode is enabled. This uses Docker/BuildKit export for rootfs "
                       "materialization, which can be slower and may require a larger builder sandbox disk.") \
        < texts.index("status: Preparing rootfs build...")
    body = json.loads(requests_to(platform, "POST", BUILDS)[0]["body"])
    assert body["dockerfile"] == "FROM registry:5000/team/app:1.2@sha256:abc\n" and body["rootfsNodeKind"] == "base"
    # No parent lookup for an import.
    assert not [r for r in platform.requests() if "/by-name/" in r["path"]]
    spec = json.loads(json.load(open(os.path.join(work_dir(platform), "seen.json")))["spec_text"])
    assert spec["importImageReference"] == "registry:5000/team/app:1.2@sha256:abc"
    assert spec["contextDir"] == "/var/lib/corvinthal/rootfs-builder/build/context" and spec["dockerCompat"] is True


def test_cas_build_is_handed_to_the_image_service(sdk, platform, tmp_path):
    platform._call("POST", "image_service/builds", {"build_id": "cas-1", "statuses": [
        {"status": "succeeded", "image_id": "c" * 64}], "image": {"image_id": "c" * 64, "name": "app"}})
    result = sdk.build_sandbox_image(platform.url, "tok", context(tmp_path), registered_name="app", cas=True,
                                     build_args={"A": "1"})
    assert json.loads(result)["image_id"] == "c" * 64
    assert not requests_to(platform, "POST", BUILDS)
    assert not [r for r in platform.requests() if r["path"].endswith("/sandboxes")]


@pytest.mark.parametrize(
    "given_text,request_path,entries",
    [
        # Read from the file inside the context: the request names it there.
        (None, "Dockerfile", [["Dockerfile", "FROM python:3.11\n"], ["app.py", "print('hi')\n"]]),
        # Given as text, beside a file of the same name in the context: the
        # text is what was planned, so the text is what gets built.
        ("FROM python:3.12\nRUN echo text\n", ".corvinthal/Dockerfile",
         [["Dockerfile", "FROM python:3.11\n"], ["app.py", "print('hi')\n"],
          [".corvinthal/Dockerfile", "FROM python:3.12\nRUN echo text\n"]]),
    ],
)
def test_cas_build_ships_the_dockerfile_it_planned(sdk, platform, tmp_path, given_text, request_path, entries):
    platform.control("POST", "image_service/builds", {"build_id": "cas-2"})
    path = context(tmp_path, dockerfile="FROM python:3.11\n")
    sdk.build_sandbox_image(platform.url, "tok", path, registered_name="app", cas=True,
                            dockerfile_text=given_text, context_dir=str(tmp_path))
    state = json.loads(platform.control("GET", "image_service/builds/cas-2"))
    assert state["request"]["dockerfile_path"] == request_path
    assert state["upload"]["entries"] == entries


def test_build_refusals_before_any_request(sdk, platform, tmp_path):
    path = context(tmp_path)
    cases = [
        (dict(build_args={"A": "1"}),
         "build args are only supported for CAS image builds; the platform rootfs builder has no build-arg channel"),
        (dict(use_scope_headers=True, organization_id="org"),
         "Organization ID and project ID are required for sandbox image builds with PAT authentication"),
    ]
    for kwargs, message in cases:
        with pytest.raises(sdk.CloudSandboxClientError) as err:
            sdk.build_sandbox_image(platform.url, "tok", path, **kwargs)
        assert err.value.args == ("sandbox_image_build", None, message)
    with pytest.raises(sdk.CloudSandboxClientError) as err:
        sdk.build_sandbox_image(platform.url, "tok", "missing/Dockerfile")
    assert err.value.args == ("sandbox_image_build", None, "Dockerfile not found: missing/Dockerfile")
    with pytest.raises(sdk.CloudSandboxClientError) as err:
        sdk.import_sandbox_image(platform.url, "tok", " \t ")
    assert err.value.args == ("sandbox_image_import", None, "image reference to import must not be empty")
    assert platform.requests() == []


@pytest.mark.parametrize("function,required", [("build_sandbox_image", ("u", "t", "Dockerfile")),
                                               ("import_sandbox_image", ("u", "t", "python:3"))])
@pytest.mark.parametrize(
    "kwargs,error,text",
    [
        (dict(disk_mb=-1), OverflowError, None),
        (dict(builder_disk_mb=2**64), OverflowError, None),
        (dict(memory_mb=2**63), OverflowError, None),
        (dict(cpus="2"), TypeError, "argument 'cpus'"),
        (dict(is_public=1), TypeError, "argument 'is_public'"),
        (dict(namespace=5), TypeError, "argument 'namespace'"),
        (dict(registered_name=b"x"), TypeError, "argument 'registered_name'"),
        (dict(nope=1), TypeError, "unexpected keyword"),
    ],
)
def test_argument_errors(sdk, function, required, kwargs, error, text):
    with pytest.raises(error) as err:
        getattr(sdk, function)(*required, **kwargs)
    if text:
        assert text in str(err.value)


@pytest.mark.parametrize("build_args,text", [([("A", "1")], "'list' object is not an instance of 'dict'"),
                                             ({"A": 1}, "'int' object is not an instance of 'str'"),
                                             ({1: "A"}, "'int' object is not an instance of 'str'")])
def test_build_args_must_be_a_dict_of_str(sdk, build_args, text):
    with pytest.raises(TypeError) as err:
        sdk.build_sandbox_image("u", "t", "Dockerfile", build_args=build_args)
    assert str(err.value) == f"argument 'build_args': {text}"
    with pytest.raises(TypeError):
        sdk.import_sandbox_image("u", "t", "python:3", build_args={})


def test_emit_runs_on_the_callers_thread_in_its_context_and_its_failures_are_swallowed(sdk, platform, tmp_path):
    script_build(platform, prepared())
    step = contextvars.ContextVar("step")
    local = threading.local()
    calls = []

    def emit(event):
        calls.append((threading.get_ident(), step.get(None), getattr(local, "bar", None), event))
        raise ValueError("emit is broken")

    step.set("building")
    local.bar = "progress"
    result = sdk.build_sandbox_image(platform.url, "tok", context(tmp_path), emit=emit)
    assert json.loads(result)["id"] == "img-1"
    assert calls and {c[:3] for c in calls} == {(threading.get_ident(), "building", "progress")}
    # Not callable at all: every event fails, the build does not.
    script_build(platform, prepared())
    assert json.loads(sdk.build_sandbox_image(platform.url, "tok", context(tmp_path), emit=42))["id"] == "img-1"


def test_a_call_into_the_module_from_inside_emit_is_refused(sdk, platform, tmp_path):
    refusals = []

    def emit(event):
        if event["message"] == "Loading Dockerfile...":
            try:
                sdk.import_sandbox_image(platform.url, "tok", "python:3")
            except RuntimeError as e:
                refusals.append(str(e))

    with pytest.raises(sdk.CloudSandboxClientError):
        sdk.build_sandbox_image(platform.url, "tok", str(tmp_path / "missing"), emit=emit)
    assert len(refusals) == 1 and "inside an emit callback" in refusals[0]


def test_ctrl_c_during_a_build_still_deletes_its_builder_sandbox(sdk, platform, tmp_path):
    # The builder would run for a minute: the call ends on Ctrl-C instead.
    script_build(platform, prepared({"sleep": 60}))

    def emit(event):
        if event["message"] == "Running offline rootfs builder...":
            _thread.interrupt_main()

    with pytest.raises(KeyboardInterrupt):
        sdk.build_sandbox_image(platform.url, "tok", context(tmp_path), emit=emit)
    # The sandbox holds spec.json with the registry credentials: it must not
    # be left running.
    assert requests_to(platform, "DELETE", "/v1/namespaces/default/sandboxes/sb-1")
    assert not requests_to(platform, "POST", f"{BUILDS}/b-1/complete")
