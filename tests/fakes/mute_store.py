"""A store on 127.0.0.1 that accepts connections and never sends a byte: to
a client that speaks TLS, a store whose handshake never ends. It reads what
comes and drops it, and notes when each connection came and went, for the
tests and probes of how a client's connection attempts to such a store
overlap.

Run it as ``python3 tests/fakes/mute_store.py --port-file FILE``; once it
listens it writes "PORT LOGPORT" to FILE: the mute port, and the cleartext
HTTP/1.1 port its log is asked for on. ``GET /__log__`` there answers at
once with the connections so far, in the order they were accepted: a JSON
list of {"accepted", "closed" (the store's time.monotonic() when it accepted
the connection and when the client closed or reset it; null while open),
"read" (bytes the client sent)}."""

import argparse
import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fakes.process import ServerProcess, write_port_file  # noqa: E402

log = []


async def serve_mute(reader, writer):
    entry = {"accepted": time.monotonic(), "closed": None, "read": 0}
    log.append(entry)
    try:
        while piece := await reader.read(65536):
            entry["read"] += len(piece)
    except OSError:
        pass
    finally:
        entry["closed"] = time.monotonic()
        writer.close()


async def serve_log(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        path = head.split(b"\r\n", 1)[0].split(b" ")[1]
        status, body = (b"200 OK", json.dumps(log).encode()) if path == b"/__log__" else (b"404 Not Found", b"[]")
        writer.write(b"HTTP/1.1 %s\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(body)) + body)
        await writer.drain()
    except (OSError, IndexError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        pass
    finally:
        writer.close()


async def main_async(args):
    mute = await asyncio.start_server(serve_mute, "127.0.0.1", 0, backlog=256)
    log_server = await asyncio.start_server(serve_log, "127.0.0.1", 0)
    ports = (mute.sockets[0].getsockname()[1], log_server.sockets[0].getsockname()[1])
    write_port_file(args.port_file, "%d %d" % ports)
    await asyncio.Event().wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    asyncio.run(main_async(parser.parse_args()))


class MuteStore(ServerProcess):
    """This store in a process of its own: `url` is its origin over TLS."""

    def __init__(self):
        super().__init__(os.path.abspath(__file__), "the mute store", prefix="cvt-mute-store-")
        port, log_port = (int(p) for p in self.read("port").split())
        self.url = f"https://127.0.0.1:{port}"
        self._log_url = f"http://127.0.0.1:{log_port}/__log__"

    def connections(self):
        return self.get_json(self._log_url)


if __name__ == "__main__":
    main()
