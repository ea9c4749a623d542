"""The same tour with the `_async` methods under asyncio.

Each `_async` method returns an awaitable at once; the work runs on the
SDK's own threads, so several commands can run side by side without a
thread per call.

    CORVINTHAL_API_URL=https://...  CORVINTHAL_API_KEY=...  python3 async_tour.py
"""

import asyncio
import json
import os
import sys

from corvinthal import _cloud_sdk as sdk


async def main():
    api_url = os.environ.get("CORVINTHAL_API_URL")
    if not api_url:
        sys.exit("set CORVINTHAL_API_URL (and CORVINTHAL_API_KEY) first")
    client = sdk.CloudSandboxClient(api_url, api_key=os.environ.get("CORVINTHAL_API_KEY"))

    _, created = await client.create_sandbox_async(json.dumps({"image": "python:3.12-slim"}))
    sandbox = json.loads(created)
    sandbox_id = sandbox["sandbox_id"]
    print(f"created sandbox {sandbox_id}")
    try:
        proxy_url = client.select_sandbox_proxy_url(
            sandbox_id, sandbox.get("sandbox_url"),
            explicit_proxy_url=os.environ.get("CORVINTHAL_SANDBOX_PROXY_URL"))
        proxy = client.connect_proxy(proxy_url, sandbox_id, routing_hint=sandbox.get("routing_hint"))
        await tour(proxy)
    finally:
        await client.delete_sandbox_async(sandbox_id)
        print(f"deleted sandbox {sandbox_id}")


async def run(proxy, script):
    """Runs a shell script to its end; returns its output lines and exit code."""
    _, events = await proxy.run_process_json_async(json.dumps({"command": "sh", "args": ["-c", script]}))
    events = [json.loads(e) for e in events]
    lines = [e["line"] for e in events if "line" in e]
    exit_code = next(e["exit_code"] for e in events if "exit_code" in e)
    return lines, exit_code


async def tour(proxy):
    # Three commands at once.
    results = await asyncio.gather(
        run(proxy, "sleep 0.2; echo slow"),
        run(proxy, "echo quick"),
        run(proxy, "echo failing >&2; exit 7"),
    )
    for lines, code in results:
        print(f"  exit {code}: {lines}")

    # Write a file, then read it back and list its directory side by side.
    await proxy.write_file_async("notes/todo.txt", b"1. try the async API\n")
    (_, content), (_, listing) = await asyncio.gather(
        proxy.read_file_bytes_async("notes/todo.txt"),
        proxy.list_directory_json_async("notes"),
    )
    print("read back:", content.decode().strip())
    print("notes/ holds:", [e["name"] for e in json.loads(listing)["entries"]])

    # A long-running process: follow it while a second task stops it.
    _, started = await proxy.start_process_json_async(
        '{"command": "sh", "args": ["-c", "echo waiting; exec sleep 60"]}')
    pid = str(json.loads(started)["pid"])
    follow = asyncio.ensure_future(proxy.follow_output_json_async(pid))
    while not json.loads((await proxy.get_stdout_json_async(pid))[1])["lines"]:
        await asyncio.sleep(0.05)
    await proxy.send_signal_json_async(pid, 15)  # SIGTERM
    _, lines = await follow
    _, record = await proxy.get_process_json_async(pid)
    record = json.loads(record)
    print(f"pid {pid} said {[json.loads(l)['line'] for l in lines]} and ended by signal {record['signal']}")

    _, processes = await proxy.list_processes_json_async()
    print("processes run:", len(json.loads(processes)["processes"]))


if __name__ == "__main__":
    asyncio.run(main())
