"""Many cleartext HTTP/1.1 origins on 127.0.0.1 in one process, for the
tests of a client's connections across origins. Each answers every request
with the same JSON body after a random pause, keeps its connections open,
and counts the requests whose connection the client closed (or reset)
before the answer was written: a client must never cut a request it is
waiting for. A path segment "hold-MS" makes the pause MS milliseconds; one
"drip-MS" sends the head at once and the body a byte at a time over MS; the
origins given `--modes` (a JSON list of such words, or "random", one per
origin in turn) behave so whatever the path.

Run it as ``python3 tests/fakes/origins.py --port-file FILE --origins N
[--slowest-ms MS] [--sandbox]``; once every origin listens it writes their
ports to FILE as a JSON list. The body is a process listing, or with
--sandbox a sandbox record. ``GET /__cut__`` on any origin answers at once
with the counts so far, as {"requests": R, "answered": A, "cut": C,
"most_at_once": M} (M: the most requests waiting for their answers at once,
over all origins); ``GET /__reset__`` sets them back to zero.

Origins starts it in a process of its own, like the fake platform."""

import argparse
import asyncio
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fakes.process import ServerProcess, write_port_file  # noqa: E402

BODY = json.dumps({"processes": []}).encode()
SANDBOX = json.dumps({"sandbox_id": "sb", "namespace": "default", "status": "running", "image": "python:3.12-slim",
                      "resources": {"cpus": 1.0, "memory_mb": 1024, "disk_mb": 10240},
                      "timeout_secs": 3600}).encode()
counts = {"requests": 0, "answered": 0, "cut": 0, "most_at_once": 0}
at_once = 0


def head(length):
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % length


def answer(body):
    return head(len(body)) + body


def pause_of(target, mode, slowest):
    """(seconds before the answer, seconds its body is dripped over)."""
    for segment in [mode] + target.split(b"?", 1)[0].split(b"/"):
        kind, _, ms = segment.partition(b"-")
        if kind in (b"hold", b"drip") and ms.isdigit():
            return (int(ms) / 1000, 0.0) if kind == b"hold" else (0.0, int(ms) / 1000)
    return random.uniform(0, slowest), 0.0


async def serve(reader, writer, mode, slowest):
    try:
        while True:
            try:
                request = await reader.readuntil(b"\r\n\r\n")
            except asyncio.IncompleteReadError:
                return
            target = request.split(b"\r\n", 1)[0].split(b" ")[1]
            if target in (b"/__cut__", b"/__reset__"):
                if target == b"/__reset__":
                    counts.update(requests=0, answered=0, cut=0, most_at_once=0)
                writer.write(answer(json.dumps(counts).encode()))
                await writer.drain()
                continue
            counts["requests"] += 1
            pause, drip = pause_of(target, mode, slowest)
            # The client sends nothing more on this connection before the
            # answer: anything it does meanwhile is the end of it.
            global at_once
            at_once += 1
            counts["most_at_once"] = max(counts["most_at_once"], at_once)
            try:
                early = await asyncio.wait_for(reader.read(1), pause)
            except asyncio.TimeoutError:
                early = None
            except OSError:
                early = b""
            finally:
                at_once -= 1
            if early is not None:
                counts["cut"] += 1
                return
            if drip:
                writer.write(head(len(BODY)))
                for i in range(len(BODY)):
                    await writer.drain()
                    await asyncio.sleep(drip / len(BODY))
                    writer.write(BODY[i:i + 1])
            else:
                writer.write(answer(BODY))
            counts["answered"] += 1
            await writer.drain()
    except (OSError, ValueError, IndexError):
        pass
    finally:
        writer.transport.abort()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--origins", type=int, required=True)
    parser.add_argument("--slowest-ms", type=int, default=300)
    parser.add_argument("--modes", default='["random"]')
    parser.add_argument("--sandbox", action="store_true")
    args = parser.parse_args()
    if args.sandbox:
        global BODY
        BODY = SANDBOX
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
    slowest = args.slowest_ms / 1000
    modes = [m.encode() for m in json.loads(args.modes)]

    def server_of(mode):
        return asyncio.start_server(lambda r, w: serve(r, w, mode, slowest), "127.0.0.1", 0, backlog=4096)

    servers = [await server_of(modes[i % len(modes)]) for i in range(args.origins)]
    ports = [s.sockets[0].getsockname()[1] for s in servers]
    write_port_file(args.port_file, json.dumps(ports))
    # Go when the process that started us does.
    parent = os.getppid()
    while os.getppid() == parent:
        await asyncio.sleep(0.5)


class Origins(ServerProcess):
    """This server in a process of its own: `urls` of its origins."""

    def __init__(self, origins, slowest_ms=300, modes=("random",), sandbox=False):
        super().__init__(os.path.abspath(__file__), "the origins",
                         lambda directory: ["--origins", str(origins), "--slowest-ms", str(slowest_ms),
                                            "--modes", json.dumps(list(modes))] + (["--sandbox"] if sandbox else []),
                         prefix="cvt-origins-")
        self.ports = json.loads(self.read("port"))
        self.urls = [f"http://127.0.0.1:{p}" for p in self.ports]

    def counts(self, reset=False):
        import urllib.request

        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.urls[0] + ("/__reset__" if reset else "/__cut__"), timeout=30) as resp:
            return json.loads(resp.read())


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
