"""The sandbox proxy's TCP tunnel: GET /api/v1/tunnels/tcp?port=N upgraded
to a websocket whose binary messages carry the bytes of a TCP connection.

By default the tunnel is a real bridge to 127.0.0.1:N (the fake's sandboxes
run on this machine): each binary message from the client is written to the
port, and whatever the port sends comes back as binary messages, one per
read from the port's connection (at most 1 MiB).

A connection can instead play a script (queued with the control route
below; each new tunnel takes the next one). Steps, in order:

    {"send_b64": "..."}      a binary message
    {"text": "..."}          a text message
    {"ping_b64": "..."}      a ping
    {"raw_b64": "..."}       bytes written on the connection as they are
                             (frames the websocket library would not make)
    {"await_bytes": n}       wait until the client has sent n payload bytes
    {"sleep_ms": n}
    {"close": true}          a Close message (then wait for the client's)
    {"drop": true}           end the TCP connection without a Close

After the steps the tunnel keeps reading what the client sends until it
goes away. Every message a scripted tunnel receives is recorded.

Control routes (not recorded):

POST /__fake__/tunnel/script    {"steps": [...]}: queue one script
GET  /__fake__/tunnel/received  one list per scripted tunnel, oldest first,
                                of {"type": "binary"|"text"|"ping"|"pong"|
                                "close", "data_b64": ...}
"""

import asyncio
import base64
import struct

import aiohttp
from aiohttp import web

from fakes.services.sandbox_proxy import API, error, sandbox_id_of

# Bytes queued toward the client above which the bridge stops reading the
# port, and below which it starts again.
HIGH_WATER = 16 << 20
LOW_WATER = 4 << 20
# The most the bridge reads from the port at once (one frame), and the
# room kept in front of it for the longest frame header.
CHUNK = 1 << 20
HEADER_ROOM = 10

KINDS = {
    aiohttp.WSMsgType.BINARY: "binary",
    aiohttp.WSMsgType.TEXT: "text",
    aiohttp.WSMsgType.PING: "ping",
    aiohttp.WSMsgType.PONG: "pong",
    aiohttp.WSMsgType.CLOSE: "close",
}


def _payload(msg):
    data = msg.data
    if isinstance(data, str):
        data = data.encode()
    elif isinstance(data, int):  # a Close carries its code here
        data = msg.extra.encode() if isinstance(msg.extra, str) else b""
    return base64.b64encode(data or b"").decode()


def register(app, state):
    scripts = []
    received = []
    platform_reset = state.reset

    def reset_all():
        platform_reset()
        scripts.clear()
        received.clear()

    state.reset = reset_all

    async def queue_script(request):
        scripts.append((await request.json())["steps"])
        return web.Response(text="ok")

    async def list_received(request):
        return web.json_response(received)

    app.router.add_post("/__fake__/tunnel/script", queue_script)
    app.router.add_get("/__fake__/tunnel/received", list_received)

    async def bridge(request, ws, port):
        # What the port sends goes out as it arrives: one binary frame per
        # read from the port's connection, its header and data in one send.
        # The port's bytes are read straight into a buffer that keeps room
        # for the frame header in front, so a chunk is never copied in
        # Python (the transport copies only what the socket did not take).
        # A framebuffer is megabytes, and this fake stands in for a proxy
        # that is not written in Python.
        out = request.transport
        loop = asyncio.get_running_loop()
        ended = loop.create_future()

        class Downstream(asyncio.BufferedProtocol):
            def __init__(self):
                self.buffer = bytearray(HEADER_ROOM + CHUNK)
                self.view = memoryview(self.buffer)

            def connection_made(self, transport):
                self.transport = transport

            def get_buffer(self, sizehint):
                return self.view[HEADER_ROOM:]

            def buffer_updated(self, n):
                if out.is_closing():
                    return
                if n < 126:
                    header = struct.pack("!BB", 0x82, n)
                elif n < 1 << 16:
                    header = struct.pack("!BBH", 0x82, 126, n)
                else:
                    header = struct.pack("!BBQ", 0x82, 127, n)
                start = HEADER_ROOM - len(header)
                self.buffer[start:HEADER_ROOM] = header
                out.write(self.view[start : HEADER_ROOM + n])
                # A client that stops reading holds the port back rather
                # than the fake's memory.
                if out.get_write_buffer_size() > HIGH_WATER:
                    self.transport.pause_reading()
                    loop.call_later(0.001, self.resume_when_drained)

            def resume_when_drained(self):
                if out.is_closing() or out.get_write_buffer_size() < LOW_WATER:
                    self.transport.resume_reading()
                else:
                    loop.call_later(0.001, self.resume_when_drained)

            def connection_lost(self, exc):
                if not ended.done():
                    ended.set_result(None)

        try:
            upstream, _ = await loop.create_connection(Downstream, "127.0.0.1", port)
        except OSError:
            await ws.close()
            return

        async def client_side():
            async for msg in ws:
                if msg.type == aiohttp.WSMsgType.BINARY:
                    upstream.write(msg.data)
                elif msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.ERROR):
                    break
            upstream.close()

        from_client = asyncio.ensure_future(client_side())
        try:
            await asyncio.wait([ended, from_client], return_when=asyncio.FIRST_COMPLETED)
            if ended.done() and not out.is_closing():
                await ws.close()
        except (ConnectionError, RuntimeError):
            pass
        finally:
            from_client.cancel()
            upstream.close()

    async def play(request, ws, steps):
        log = []
        received.append(log)
        got = {"bytes": 0}
        arrived = asyncio.Event()

        async def record():
            while True:
                msg = await ws.receive()
                if msg.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR):
                    break
                log.append({"type": KINDS.get(msg.type, str(msg.type)), "data_b64": _payload(msg)})
                if msg.type == aiohttp.WSMsgType.CLOSE:
                    break
                if msg.type == aiohttp.WSMsgType.BINARY:
                    got["bytes"] += len(msg.data)
                    arrived.set()
            arrived.set()

        reader = asyncio.ensure_future(record())
        for step in steps:
            if "send_b64" in step:
                await ws.send_bytes(base64.b64decode(step["send_b64"]))
            elif "text" in step:
                await ws.send_str(step["text"])
            elif "ping_b64" in step:
                await ws.ping(base64.b64decode(step["ping_b64"]))
            elif "raw_b64" in step:
                request.transport.write(base64.b64decode(step["raw_b64"]))
            elif "await_bytes" in step:
                while got["bytes"] < step["await_bytes"] and not reader.done():
                    arrived.clear()
                    await arrived.wait()
            elif "sleep_ms" in step:
                await asyncio.sleep(step["sleep_ms"] / 1000)
            elif step.get("close"):
                await ws.close()
            elif step.get("drop"):
                request.transport.abort()
                break
        await reader

    async def tunnel(request):
        if sandbox_id_of(request) is None:
            return error(400, "the request names no sandbox")
        try:
            port = int(request.query["port"])
        except (KeyError, ValueError):
            return error(400, "the tunnel needs a port")
        script = scripts.pop(0) if scripts else None
        # A scripted tunnel answers pings itself, so that the client's
        # pongs are seen and recorded.
        ws = web.WebSocketResponse(autoping=script is None, max_msg_size=0)
        await ws.prepare(request)
        if script is None:
            await bridge(request, ws, port)
        else:
            await play(request, ws, script)
        return ws

    app.router.add_get(API + "/tunnels/tcp", tunnel)
