"""A tour of the sandbox SDK with blocking calls.

Creates a sandbox, connects to its in-sandbox API through the sandbox proxy,
runs commands and reads their output, writes and reads back files, lists the
processes, and deletes the sandbox again.

    CORVINTHAL_API_URL=https://...  CORVINTHAL_API_KEY=...  python3 sandbox_tour.py

CORVINTHAL_SANDBOX_PROXY_URL names the sandbox proxy when the platform's
answer does not (a local deployment, or scripts/demo's fake platform).
"""

import json
import os
import sys
import tempfile

from corvinthal import _cloud_sdk as sdk


def main():
    api_url = os.environ.get("CORVINTHAL_API_URL")
    if not api_url:
        sys.exit("set CORVINTHAL_API_URL (and CORVINTHAL_API_KEY) first")
    client = sdk.CloudSandboxClient(api_url, api_key=os.environ.get("CORVINTHAL_API_KEY"))

    # Every call returns the request's trace id, and its answer as JSON text.
    _, created = client.create_sandbox(json.dumps({"image": "python:3.12-slim", "name": "sdk-tour"}))
    sandbox = json.loads(created)
    sandbox_id = sandbox["sandbox_id"]
    print(f"created sandbox {sandbox_id} ({sandbox['status']})")
    try:
        proxy_url = client.select_sandbox_proxy_url(
            sandbox_id, sandbox.get("sandbox_url"),
            explicit_proxy_url=os.environ.get("CORVINTHAL_SANDBOX_PROXY_URL"))
        # Proxy clients made by connect_proxy share the client's connections.
        proxy = client.connect_proxy(proxy_url, sandbox_id, routing_hint=sandbox.get("routing_hint"))
        tour(proxy)
    finally:
        client.delete_sandbox(sandbox_id)
        print(f"deleted sandbox {sandbox_id}")


def tour(proxy):
    _, health = proxy.health_json()
    print("health:", health)

    # Run a command to its end: its start, every output line and its exit.
    _, events = proxy.run_process_json(json.dumps({
        "command": "sh",
        "args": ["-c", "for i in 1 2 3; do echo line $i; sleep 0.1; done; echo done >&2"],
    }))
    for event in map(json.loads, events):
        if "line" in event:
            print(f"  [{event['stream']}] {event['line']}")
        elif "exit_code" in event:
            print(f"  exited with {event['exit_code']}")

    # Start a process in the background, then follow its output until it ends.
    _, started = proxy.start_process_json(json.dumps({"command": "sh", "args": ["-c", "uname -s; date -u +%Y"]}))
    pid = str(json.loads(started)["pid"])  # processes are named by their PID as text
    _, lines = proxy.follow_output_json(pid)
    print("background process said:", [json.loads(line)["line"] for line in lines])

    # Feed a process's standard input.
    _, started = proxy.start_process_json('{"command": "cat"}')
    cat = str(json.loads(started)["pid"])
    proxy.write_stdin(cat, b"echoed through cat\n")
    proxy.close_stdin(cat)
    _, lines = proxy.follow_stdout_json(cat)
    print("cat said:", json.loads(lines[0])["line"])

    # Files: write bytes, upload a local file, list, read back, delete.
    proxy.write_file("/tmp/tour/hello.txt", b"hello from the SDK\n")
    with tempfile.NamedTemporaryFile("wb", suffix=".csv", delete=False) as local:
        local.write(b"a,b\n1,2\n")
    try:
        proxy.upload_file("/tmp/tour/data.csv", local.name)
    finally:
        os.unlink(local.name)
    _, listing = proxy.list_directory_json("/tmp/tour")
    for entry in json.loads(listing)["entries"]:
        print(f"  {entry['name']:<10} {entry['size']} bytes")
    _, content = proxy.read_file_bytes("/tmp/tour/hello.txt")
    assert content == b"hello from the SDK\n", content
    print("read back:", content.decode().strip())
    proxy.delete_file("/tmp/tour/hello.txt")

    _, processes = proxy.list_processes_json()
    for p in json.loads(processes)["processes"]:
        print(f"  pid {p['pid']:<7} {p['status']:<8} {p['command']} {' '.join(p['args'])}")


if __name__ == "__main__":
    main()
