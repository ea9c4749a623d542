"""A hostile HTTP/1.1 server on 127.0.0.1 for the connection churn stress
test: it breaks its connections in every way a peer can, so that the client's
engine sees sockets die at every step of a call.

Run it as ``python3 tests/fakes/hostile.py --port-file FILE [--tls-cert C
--tls-key K]``; once it listens it writes its ports to FILE as JSON:

    "serve"    HTTP answers; the first path segment that starts with a mode
               below (as "cut-17") picks what happens to that request
    "tls"      the same over TLS (with --tls-cert and --tls-key)
    "reset"    accepts each connection and resets it at once (SO_LINGER 0),
               before any byte: over TLS too, the handshake dies
    "refused"  bound but not listening: every connection is refused

Modes (a request naming none is answered "ok"):

    ok        a whole answer; the connection stays open for more
    slow      the answer after a pause of up to SLOWEST seconds, in two
              pieces with a pause between them; the connection stays open
    close     a whole answer promising keep-alive, then the connection closed
    silent    the request read, the connection closed with no answer
    reset     the request read, the connection reset
    cut       part of the answer (status line, headers or body), then closed
    cutreset  part of the answer, then reset

HostileServer starts it in a process of its own, like the fake platform: a
test's blocking calls may keep the interpreter lock while they wait."""

import argparse
import asyncio
import json
import os
import random
import socket
import ssl
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fakes.process import ServerProcess  # noqa: E402

MODES = ("ok", "slow", "close", "silent", "reset", "cut", "cutreset")
SLOWEST = 1.5
BODY = {"sandbox_id": "hostile", "namespace": "default", "status": "running",
        "resources": {"cpus": 1.0, "memory_mb": 1, "disk_mb": 1}}


def _answer():
    body = json.dumps(BODY).encode()
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


ANSWER = _answer()


def _reset(writer):
    """Closed with SO_LINGER 0: the peer gets a reset, not an end of stream."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


def _mode(target):
    for segment in target.split(b"?", 1)[0].split(b"/"):
        name = segment.split(b"-", 1)[0].decode("latin-1")
        if name in MODES:
            return name
    return "ok"


async def _read_request(reader):
    """The request's mode, once its head and body are read; None at the end
    of the stream."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError:
        return None
    lines = head.split(b"\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)
    parts = lines[0].split(b" ")
    return _mode(parts[1] if len(parts) > 1 else b"/")


async def _serve(reader, writer):
    """Returns with the connection still open when a mode left it so."""
    while True:
        mode = await _read_request(reader)
        if mode is None:
            return
        if mode == "ok":
            writer.write(ANSWER)
        elif mode == "slow":
            await asyncio.sleep(random.uniform(0, SLOWEST * 2 / 3))
            half = random.randint(1, len(ANSWER) - 1)
            writer.write(ANSWER[:half])
            await writer.drain()
            await asyncio.sleep(random.uniform(0, SLOWEST / 3))
            writer.write(ANSWER[half:])
        elif mode == "close":
            writer.write(ANSWER)
            await writer.drain()
            writer.close()
            return
        elif mode == "silent":
            writer.close()
            return
        elif mode == "reset":
            _reset(writer)
            return
        else:
            writer.write(ANSWER[:random.randint(1, len(ANSWER) - 1)])
            await writer.drain()
            if mode == "cut":
                writer.close()
            else:
                _reset(writer)
            return
        await writer.drain()


async def serve(reader, writer):
    try:
        await _serve(reader, writer)
    except (OSError, ssl.SSLError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
        writer.transport.abort()
        return
    writer.close()


async def reset_at_once(reader, writer):
    _reset(writer)


def _write_ports(path, ports):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, path)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    loop = asyncio.get_running_loop()
    # Handshakes the client gave up on and transports reset under their
    # writers are this server's ordinary business, not news.
    loop.set_exception_handler(lambda loop, context: None)
    host = "127.0.0.1"
    servers = {"serve": await asyncio.start_server(serve, host, 0, backlog=4096),
               "reset": await asyncio.start_server(reset_at_once, host, 0, backlog=4096)}
    if args.tls_cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        context.set_alpn_protocols(["http/1.1"])
        servers["tls"] = await asyncio.start_server(serve, host, 0, ssl=context, backlog=4096)
    ports = {name: s.sockets[0].getsockname()[1] for name, s in servers.items()}
    # Bound, so that no one else takes the port, and never listening.
    refused = socket.socket()
    refused.bind((host, 0))
    ports["refused"] = refused.getsockname()[1]
    _write_ports(args.port_file, ports)
    # Go when the process that started us does.
    parent = os.getppid()
    while os.getppid() == parent:
        await asyncio.sleep(0.5)


class HostileServer(ServerProcess):
    """This server in a process of its own: `ports` as main() writes them."""

    def __init__(self, tls=None):
        """`tls`: (certificate file, key file) to serve over TLS as well."""
        extra = ["--tls-cert", tls[0], "--tls-key", tls[1]] if tls else []
        super().__init__(os.path.abspath(__file__), "the hostile server", lambda directory: extra,
                         prefix="cvt-hostile-")
        self.ports = json.loads(self.read("port"))


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
