"""A tiny function runtime on FunctionAgentCore, run as a process of its own
by the agent tests (the agent takes over SIGINT and SIGTERM once it is
registered, which a test process must not let it do).

    python3 runtime.py SETTINGS_JSON

SETTINGS_JSON holds the constructor's keyword arguments under "core" and
the runtime's behaviour under "mode": "echo" answers each assignment with
b"echo:" + its first input's bytes (or code when "code" is set), "hang"
never answers. Every SdkInput is printed to stdout as one JSON line; the
process ends with 0 after "shutdown" or when the core stops.
"""

import asyncio
import base64
import json
import sys

import corvinthal._cloud_sdk as sdk


async def main(settings):
    core = sdk.FunctionAgentCore(**settings["core"])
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


if __name__ == "__main__":
    asyncio.run(main(json.loads(sys.argv[1])))
