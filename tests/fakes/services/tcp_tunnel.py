"""The sandbox proxy's TCP tunnel: GET /api/v1/tunnels/tcp?port=N upgraded
to a websocket whose binary messages carry the bytes of a TCP connection.

By default the tunnel is a real bridge to 127.0.0.1:N (the fake's sandboxes
run on this machine): each binary message from the client is written to the
port, and whatever the port sends comes back as binary messages.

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

import aiohttp
from aiohttp import web

from fakes.services.sandbox_proxy import API, error, sandbox_id_of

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

    async def bridge(ws, port):
        try:
            # Large reads: a framebuffer is megabytes, and each read costs
            # one message.
            reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 22)
        except OSError:
            await ws.close()
            return

        async def upstream():
            async for msg in ws:
                if msg.type == aiohttp.WSMsgType.BINARY:
                    writer.write(msg.data)
                    await writer.drain()
                elif msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.ERROR):
                    break
            writer.close()

        async def downstream():
            while data := await reader.read(1 << 22):
                await ws.send_bytes(data)
            await ws.close()

        up = asyncio.ensure_future(upstream())
        try:
            await downstream()
        except (ConnectionError, RuntimeError):
            pass
        finally:
            up.cancel()
            writer.close()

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
            await bridge(ws, port)
        else:
            await play(request, ws, script)
        return ws

    app.router.add_get(API + "/tunnels/tcp", tunnel)
