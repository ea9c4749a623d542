"""Calls that keep the interpreter lock while they wait (the file-system
pushes, the copy), looped on one thread while another thread's asyncio loop
runs `_async` calls: the outcomes of the loop's calls wait for the lock, and
must never hold up the work the lock-keeping call waits for. Each case runs in
a process of its own under a watchdog, so that a freeze fails the test with
the stacks of every thread instead of hanging the suite."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

P = "proj"
# Every process that runs here ends within this: a freeze fails the test.
WATCHDOG_SECS = 30

BOTH_MAKE_PROGRESS = f"""
    import asyncio, faulthandler, json, sys, threading, time
    import corvinthal._cloud_sdk as m

    faulthandler.dump_traceback_later({WATCHDOG_SECS}, exit=True)
    url, method, local = sys.argv[1:4]
    api = m.CloudApiClient(url, "key-1")
    sandboxes = m.CloudSandboxClient(url)
    sandbox_id = json.loads(sandboxes.create_sandbox('{{"image":"python"}}')[1])["sandbox_id"]
    calls = {{
        "push_filesystem_files": lambda: api.push_filesystem_files(
            "{P}", "fs", [("a.txt", b"x" * 4096)], [], [], [], "m", "main"),
        "push_filesystem_paths": lambda: api.push_filesystem_paths("{P}", "fs", [("b.txt", local)], "m", "main"),
        "copy_sandbox": lambda: sandboxes.copy_sandbox(sandbox_id, 1),
    }}
    call = calls[method]
    stop = threading.Event()
    done = {{"locked": 0, "async": 0}}

    def keep_the_lock():
        while not stop.is_set():
            call()
            done["locked"] += 1

    async def bursts():
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            await asyncio.gather(*(sandboxes.list_pools_json_async() for _ in range(16)))
            done["async"] += 16

    thread = threading.Thread(target=keep_the_lock)
    thread.start()
    try:
        asyncio.run(bursts())
    finally:
        stop.set()
        thread.join()
    print(json.dumps(done), flush=True)
"""


@pytest.mark.parametrize("method", ["push_filesystem_files", "push_filesystem_paths", "copy_sandbox"])
def test_a_lock_keeping_call_and_a_loops_async_calls_both_go_on(fake_platform, tmp_path, method):
    fake_platform._call("POST", "storage/config", {"project": P})
    fake_platform._call("POST", "storage/repos", {"project": P, "name": "fs", "kind": "filesystem"})
    local = tmp_path / "local.bin"
    local.write_bytes(os.urandom(64 * 1024))
    env = {k: v for k, v in os.environ.items() if k != "CORVINTHAL_GIT_TOKEN"}
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(BOTH_MAKE_PROGRESS), fake_platform.url, method,
                        str(local)], capture_output=True, text=True, env=env, timeout=WATCHDOG_SECS * 2)
    assert r.returncode == 0, r.stderr[-6000:]
    done = json.loads(r.stdout)
    assert done["locked"] > 0 and done["async"] > 0, done
