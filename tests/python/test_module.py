import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ALL = [
    "CloudApiClientError",
    "CloudSandboxClientError",
    "CloudDocumentAIClientError",
    "CloudApiClient",
    "CloudSandboxClient",
    "CloudSandboxProxyClient",
    "CloudSandboxDesktopClient",
    "CloudDocumentAIClient",
    "FunctionAgentCore",
    "create_image_context_file",
    "build_sandbox_image",
    "import_sandbox_image",
    "validate_managed_name",
]

EXCEPTIONS = ALL[:3]

SIGNATURES = {
    "CloudApiClient": "(api_url, api_key=None, organization_id=None, project_id=None, namespace=None, user_agent=None)",
    "CloudSandboxClient": "(api_url, api_key=None, organization_id=None, project_id=None, namespace=None, user_agent=None, request_timeout_sec=None)",
    "CloudSandboxProxyClient": "(proxy_url, sandbox_id, api_key=None, organization_id=None, project_id=None, routing_hint=None, user_agent=None, request_timeout_sec=None)",
    "CloudSandboxDesktopClient": "(proxy_url, sandbox_id, port=5901, password=None, shared=True, connect_timeout_sec=10.0, api_key=None, organization_id=None, project_id=None, user_agent=None)",
    "CloudDocumentAIClient": "(api_url, api_key)",
    "FunctionAgentCore": "(function_service_url, registration_token, agent_id=None, incarnation=None, heartbeat_interval_ms=1000, request_timeout_ms=10000, io_transfer_timeout_ms=3600000, registration_attempts=120, registration_retry_ms=500, max_events_per_heartbeat=256, max_outbox_events=4096, shutdown_timeout_ms=10000, secret_service_workload_url=None, credential_request_timeout_ms=10000)",
    "create_image_context_file": "(base_image, sdk_version, operations_json, file_path)",
    "build_sandbox_image": "(api_url, token, dockerfile_path, registered_name=None, disk_mb=None, builder_disk_mb=None, cpus=None, memory_mb=None, is_public=False, organization_id=None, project_id=None, namespace=None, use_scope_headers=False, user_agent=None, docker_compat=False, dockerfile_text=None, context_dir=None, cas=False, build_args=None, emit=None)",
    "import_sandbox_image": "(api_url, token, image_reference, registered_name=None, disk_mb=None, builder_disk_mb=None, cpus=None, memory_mb=None, is_public=False, organization_id=None, project_id=None, namespace=None, use_scope_headers=False, user_agent=None, docker_compat=False, cas=False, emit=None)",
    "validate_managed_name": "(name)",
}


def test_all_lists_the_thirteen_names_in_order(sdk):
    assert sdk.__all__ == ALL
    for name in ALL:
        assert getattr(sdk, name) is not None


def test_module_has_empty_doc(sdk):
    assert sdk.__doc__ == ""


def test_version_comes_from_the_build(sdk):
    import corvinthal

    cmake = (Path(__file__).parents[2] / "CMakeLists.txt").read_text()
    [declared] = re.findall(r"project\([^)]*VERSION\s+([0-9][0-9A-Za-z.]*)", cmake)
    assert sdk.__version__ == corvinthal.__version__ == declared
    assert "__version__" not in sdk.__all__


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_types(sdk, name):
    t = getattr(sdk, name)
    assert t.__name__ == name
    assert t.__module__ == "_cloud_sdk"
    assert t.__doc__ is None
    assert t.__bases__ == (Exception,)
    for other in EXCEPTIONS:
        if other != name:
            assert not issubclass(t, getattr(sdk, other))
    e = t("remote_api", 404, "missing")
    assert e.args == ("remote_api", 404, "missing")


@pytest.mark.parametrize("name,signature", sorted(SIGNATURES.items()))
def test_text_signatures(sdk, name, signature):
    assert str(inspect.signature(getattr(sdk, name))) == signature


@pytest.mark.parametrize("name", ALL[3:9])
def test_classes_are_final(sdk, name):
    cls = getattr(sdk, name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_runtime_threads_exist_right_after_import():
    # In a fresh interpreter: other test modules load extensions of their own
    # (with runtimes of their own) into this process. A thread names itself
    # once it runs, so the names are read until every worker has one.
    script = """
import os, time
import corvinthal._cloud_sdk
expected = int(os.environ.get("CORVINTHAL_WORKER_THREADS") or os.cpu_count())
deadline = time.monotonic() + 10
while True:
    names = []
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{tid}/comm") as f:
            names.append(f.read().strip())
    if sum(n.startswith("cvt-worker-") for n in names) >= expected or time.monotonic() > deadline:
        break
    time.sleep(0.01)
print(" ".join(names))
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    names = out.split()
    workers = [n for n in names if n.startswith("cvt-worker-")]
    expected = int(os.environ.get("CORVINTHAL_WORKER_THREADS") or os.cpu_count())
    assert len(workers) == expected
    assert any(n.startswith("cvt-blocking-") for n in names)
    assert any(n.startswith("cvt-parallel-") for n in names)
