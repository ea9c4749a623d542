"""Many cleartext HTTP/1.1 origins on 127.0.0.1 in one process, each
answering any request with a sandbox record after a random pause, and
counting the requests whose connection the client closed (or reset) before
the answer was written: a request cut under its answer.

Run it as ``python3 bench/support/counting_origins.py --port-file FILE
--origins N [--slowest SECONDS]``; once all listen it writes their ports to
FILE as a JSON list. ``GET /__counts__`` on any of them is answered at once
with the counts so far (requests, answered, cut) and is not counted.

A protocol of asyncio's, not a framework's handler: the end of the stream
or a reset reaches `connection_lost` as soon as the kernel reports it,
while the answer is still waiting its turn."""

import argparse
import asyncio
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))

from fakes.process import ServerProcess  # noqa: E402

COUNTS = {"requests": 0, "answered": 0, "cut": 0}
BODY = json.dumps({"sandbox_id": "sb", "namespace": "default", "status": "running", "image": "python:3.12-slim",
                   "resources": {"cpus": 1.0, "memory_mb": 1024, "disk_mb": 10240}, "timeout_secs": 3600}).encode()


def _answer(body):
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


class Origin(asyncio.Protocol):
    slowest = 0.3

    def connection_made(self, transport):
        self.transport = transport
        self.buffer = b""
        self.waiting = None  # the timer of the answer not yet written

    def data_received(self, data):
        self.buffer += data
        self._next()

    def _next(self):
        # One request at a time, as curl sends them (no pipelining).
        if self.waiting is not None or self.transport.is_closing():
            return
        head, sep, rest = self.buffer.partition(b"\r\n\r\n")
        if not sep:
            return
        self.buffer = rest
        target = head.split(b" ", 2)[1] if head.count(b" ") >= 2 else b"/"
        if target == b"/__counts__":
            self.transport.write(_answer(json.dumps(COUNTS).encode()))
            return self._next()
        COUNTS["requests"] += 1
        self.waiting = asyncio.get_running_loop().call_later(random.uniform(0, self.slowest), self._answer)

    def _answer(self):
        self.waiting = None
        self.transport.write(_answer(BODY))
        COUNTS["answered"] += 1
        self._next()

    def eof_received(self):
        return False  # closed on our side too: connection_lost follows

    def connection_lost(self, exc):
        if self.waiting is not None:
            self.waiting.cancel()
            self.waiting = None
            COUNTS["cut"] += 1


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--origins", type=int, required=True)
    parser.add_argument("--slowest", type=float, default=0.3)
    args = parser.parse_args()
    Origin.slowest = args.slowest
    loop = asyncio.get_running_loop()
    servers = [await loop.create_server(Origin, "127.0.0.1", 0, backlog=4096) for _ in range(args.origins)]
    ports = [s.sockets[0].getsockname()[1] for s in servers]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, args.port_file)
    parent = os.getppid()
    while os.getppid() == parent:  # go when the process that started us does
        await asyncio.sleep(0.5)


class CountingOrigins(ServerProcess):
    """These origins in a process of their own: `ports`, and `counts()`."""

    def __init__(self, origins, slowest=0.3):
        super().__init__(os.path.abspath(__file__), "the counting origins",
                         lambda directory: ["--origins", str(origins), "--slowest", str(slowest)],
                         prefix="cvt-origins-")
        self.ports = json.loads(self.read("port"))

    def counts(self):
        import urllib.request

        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(f"http://127.0.0.1:{self.ports[0]}/__counts__", timeout=10) as resp:
            return json.loads(resp.read())


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
