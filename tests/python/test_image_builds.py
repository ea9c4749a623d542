"""build_sandbox_image and import_sandbox_image against the fake platform:
template builds are scripted, the builder sandbox is the fake's (its
processes are real: mkdir, chmod, tar and the stand-in rootfs builder of
tests/fakes/rootfs_builder.py run in the sandbox's temporary root)."""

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
