"""A tiny function runtime on FunctionAgentCore, run as a process of its own
by the agent tests (the tests signal it, and the agent ends on SIGINT and
SIGTERM once it is registered).

    python3 runtime.py SETTINGS_JSON

SETTINGS_JSON holds the constructor's keyword arguments under "core" and
the runtime's behaviour under "mode": "echo" answers each assignment with
b"echo:" + its first input's bytes (or code when "code" is set), "hang"
never answers. Every SdkInput is printed to stdout as one JSON line; the
process ends with 0 after "shutdown" or when the core stops. With
"own_sigint" set the process has a SIGINT handler of its own, which prints
{"type": "sigint"}; after the core ends the process raises SIGINT
and prints {"type": "after", "handler_kept": ..., "handled": count}.
With "before_serving" the core is made first and, before the runtime
serves it, waits for a line on stdin (the test saw the agent listen). Then
with "read_stdin" the main thread reads one more byte of stdin and is sent
SIGINT 0.3 s into the read; it prints {"type": "read", "bytes": n}, or
{"type": "interrupted"} when KeyboardInterrupt ended the read. With
"fork_worker" it forks a multiprocessing worker, terminates it at once and
prints {"type": "worker_ended", "exitcode": ...}.
"""

import asyncio
import base64
import json
import multiprocessing
import os
import signal
import sys
import threading
import time

import corvinthal._cloud_sdk as sdk


async def main(settings, core=None):
    core = core or sdk.FunctionAgentCore(**settings["core"])
    initialized = False
    while True:
        try:
            text = await core.next_input()
        except RuntimeError as e:
            print(json.dumps({"type": "stopped", "error": str(e)}), flush=True)
            return
        print(text, flush=True)
        message = json.loads(text)
        if message["type"] == "shutdown":
            return
        if message["type"] != "assignment":
            continue
        if not initialized:
            await core.submit_output('{"type":"initialized"}')
            initialized = True
        if settings["mode"] == "hang":
            continue
        assignment = message["assignment"]
        if settings.get("code"):
            data = base64.b64decode(assignment.get("application_code_base64", ""))
        else:
            data = base64.b64decode(assignment["inputs"][0]["data_base64"])
        if settings.get("progress_bytes"):
            await core.submit_output(json.dumps({"type": "progress", "attempt_id": assignment["attempt_id"],
                                                 "message": "x" * settings["progress_bytes"]}))
        env = {e["target"]: e["value"] for e in assignment.get("resolved_environment", [])}
        output = b"echo:" + data + "".join(f"|{k}={v}" for k, v in sorted(env.items())).encode()
        await core.submit_output(json.dumps({
            "type": "success", "attempt_id": assignment["attempt_id"],
            "result": {"type": "value", "output_base64": base64.b64encode(output).decode(),
                       "metadata_base64": "bWV0YQ==", "content_type": "text/plain"}}))


def read_stdin():
    # Sent to the main thread itself: one sent to the process may land on
    # any thread that does not block it, and only the main thread's read is
    # in question here.
    threading.Timer(0.3, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
    try:
        return {"type": "read", "bytes": len(os.read(0, 1))}
    except KeyboardInterrupt:
        return {"type": "interrupted"}


def fork_worker():
    worker = multiprocessing.get_context("fork").Process(target=time.sleep, args=(10,))
    worker.start()
    worker.terminate()  # a SIGTERM that may reach the child before it runs a line
    worker.join(30)
    if worker.exitcode is None:
        worker.kill()
        worker.join()
    return {"type": "worker_ended", "exitcode": worker.exitcode}


handled = []


def on_sigint(number, frame):
    handled.append(number)
    print(json.dumps({"type": "sigint"}), flush=True)


if __name__ == "__main__":
    settings = json.loads(sys.argv[1])
    if settings.get("own_sigint"):
        signal.signal(signal.SIGINT, on_sigint)
    core = None
    if settings.get("before_serving"):
        core = sdk.FunctionAgentCore(**settings["core"])
        sys.stdin.readline()
        print(json.dumps({"read_stdin": read_stdin, "fork_worker": fork_worker}[settings["before_serving"]]()),
              flush=True)
    asyncio.run(main(settings, core))
    if settings.get("own_sigint"):
        kept = signal.getsignal(signal.SIGINT) is on_sigint

        def wait_handled(count):
            deadline = time.monotonic() + 10
            while len(handled) < count and time.monotonic() < deadline:
                time.sleep(0.01)

        # The first one may still be on its way: two pending would be one.
        wait_handled(1)
        target = len(handled) + 1
        signal.raise_signal(signal.SIGINT)
        wait_handled(target)
        print(json.dumps({"type": "after", "handler_kept": kept, "handled": len(handled)}), flush=True)
