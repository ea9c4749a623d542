"""The fake platform: an aiohttp server on 127.0.0.1 that records every
request and answers from scripts.

Run it as ``python3 tests/fakes/server.py --port-file FILE [--port N]``; it
writes its port to FILE once it listens. Control routes (never recorded):

POST /__fake__/script     queue scripted answers. Body: one answer object or
                          {"answers": [...]}. Each answer may hold:
                            "method", "path"  what it matches (default: any)
                            "path_pattern"    a regular expression the whole
                                              path must match, instead of "path"
                            "repeat"          times to use it (default 1, -1 forever)
                            "status"          default 200
                            "headers"         {"Name": "value"} or [["Name", "value"], ...]
                            "body" / "body_b64"  the whole body
                            "delay_ms"        wait before answering
                            "chunks"          [{"data"|"data_b64", "delay_ms"}] streamed
                            "abort"           drop the connection after the chunks
                            "drop"            drop the connection without answering
                            "pass_through"    with "drop": the service handles
                                              the request first (it happened,
                                              but its answer is lost)
                            "serve"           after "delay_ms", the service
                                              answers as if unscripted
POST /__fake__/reset      forget scripts and recorded requests
GET  /__fake__/requests   every recorded request as JSON: method, path,
                          query (raw), headers [[name, value]], body_b64,
                          peer (the client's port: one per connection)
GET  /__fake__/requests/count, /__fake__/requests/{i}/{method,path,query,body},
     /__fake__/requests/{i}/header/{name}, /__fake__/requests/{i}/headers
                          plain-text views (i < 0 counts from the end)
GET  /__fake__/requests/{i}/form  the body read as multipart/form-data by the
                          standard library's MIME parser, as JSON:
                          {"parts": [{"name", "filename", "headers",
                          "content_b64"}], "defects": [...]}
GET  /__fake__/redirect/{n}?to=URL  a chain: 302 to redirect/{n-1}; at 0, 302
                          to URL when given, else 200 "done"
"""

import argparse
import asyncio
import base64
import importlib
import json
import os
import re
import sys

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fakes.forms import parse_form  # noqa: E402
from fakes.services import SERVICES  # noqa: E402

CONTROL = "/__fake__/"


class State:
    def __init__(self):
        self.answers = []
        self.requests = []
        self._reset_hooks = []

    def on_reset(self, hook):
        """Service modules forget their own records with the platform's."""
        self._reset_hooks.append(hook)

    def reset(self):
        self.answers.clear()
        self.requests.clear()
        for hook in self._reset_hooks:
            hook()

    def take(self, method, path):
        for i, a in enumerate(self.answers):
            if a.get("method") not in (None, method):
                continue
            if a.get("path") not in (None, path):
                continue
            if "path_pattern" in a and not re.fullmatch(a["path_pattern"], path):
                continue
            repeat = a.get("repeat", 1)
            if repeat != -1:
                if repeat <= 1:
                    del self.answers[i]
                else:
                    a["repeat"] = repeat - 1
            return a
        return None


def _bytes(obj, text_key, b64_key):
    if b64_key in obj:
        return base64.b64decode(obj[b64_key])
    return obj.get(text_key, "").encode()


def _headers(spec):
    if isinstance(spec, dict):
        return list(spec.items())
    return [tuple(h) for h in spec or []]


async def play(request, answer):
    if answer.get("delay_ms"):
        await asyncio.sleep(answer["delay_ms"] / 1000)
    if answer.get("drop"):
        request.transport.abort()
        return web.Response()
    status = answer.get("status", 200)
    headers = _headers(answer.get("headers"))
    if "chunks" in answer:
        resp = web.StreamResponse(status=status)
        for k, v in headers:
            resp.headers.add(k, v)
        await resp.prepare(request)
        for chunk in answer["chunks"]:
            if chunk.get("delay_ms"):
                await asyncio.sleep(chunk["delay_ms"] / 1000)
            await resp.write(_bytes(chunk, "data", "data_b64"))
        if answer.get("abort"):
            request.transport.abort()
            return resp
        await resp.write_eof()
        return resp
    resp = web.Response(status=status, body=_bytes(answer, "body", "body_b64"))
    for k, v in headers:
        resp.headers.add(k, v)
    if not any(k.lower() == "content-type" for k, _ in headers):
        resp.headers.pop("Content-Type", None)
    return resp


async def _read_body(request):
    """The whole body. aiohttp's own read grows a buffer by copying and then
    copies it once more, which costs more than anything a service does with
    a large upload; with a declared length, room is made once."""
    n = request.content_length
    if not n or n > request.client_max_size:
        return await request.read()
    buf = bytearray(n)
    view, at = memoryview(buf), 0
    while at < n:
        chunk = await request.content.readany()
        if not chunk:
            break
        view[at:at + len(chunk)] = chunk
        at += len(chunk)
    if at != n:
        raise web.HTTPBadRequest(text="body shorter than its Content-Length")
    body = bytes(buf)
    # Handlers read the body again through request.read(): hand them this one.
    request._read_bytes = body
    return body


def _listed(record):
    """A recorded request as GET /__fake__/requests lists it: the body in base64."""
    out = {k: v for k, v in record.items() if k != "body"}
    out["body_b64"] = base64.b64encode(record["body"]).decode()
    return out


def _peer_port(request):
    """The client's port: requests with the same one came on one connection."""
    peer = request.transport.get_extra_info("peername") if request.transport else None
    return peer[1] if peer else None


def make_app(state):
    routes = web.RouteTableDef()

    @routes.post(CONTROL + "script")
    async def script(request):
        spec = await request.json()
        state.answers.extend(spec["answers"] if "answers" in spec else [spec])
        return web.Response(text="ok")

    @routes.post(CONTROL + "reset")
    async def reset(request):
        state.reset()
        return web.Response(text="ok")

    @routes.get(CONTROL + "requests")
    async def requests(request):
        return web.json_response([_listed(r) for r in state.requests])

    @routes.get(CONTROL + "requests/count")
    async def count(request):
        return web.Response(text=str(len(state.requests)))

    def pick(request):
        i = int(request.match_info["i"])
        try:
            return state.requests[i]
        except IndexError:
            raise web.HTTPNotFound(text="no such request")

    @routes.get(CONTROL + "requests/{i}/header/{name}")
    async def header(request):
        rec = pick(request)
        name = request.match_info["name"].lower()
        values = [v for k, v in rec["headers"] if k.lower() == name]
        if not values:
            raise web.HTTPNotFound(text="absent")
        return web.Response(text="\n".join(values))

    @routes.get(CONTROL + "requests/{i}/headers")
    async def headers(request):
        rec = pick(request)
        return web.Response(text="".join(f"{k}: {v}\n" for k, v in rec["headers"]))

    @routes.get(CONTROL + "requests/{i}/{field}")
    async def field(request):
        rec = pick(request)
        f = request.match_info["field"]
        if f == "body":
            return web.Response(body=rec["body"])
        if f == "form":
            content_type = next((v for k, v in rec["headers"] if k.lower() == "content-type"), "")
            parts, defects = parse_form(content_type, rec["body"])
            return web.json_response({"parts": parts, "defects": defects})
        return web.Response(text=str(rec[f]))

    @routes.get(CONTROL + "redirect/{n}")
    async def redirect(request):
        n = int(request.match_info["n"])
        to = request.query.get("to")
        if n > 0:
            suffix = f"?to={to}" if to else ""
            raise web.HTTPFound(f"{CONTROL}redirect/{n - 1}{suffix}")
        if to:
            raise web.HTTPFound(to)
        return web.Response(text="done")

    @web.middleware
    async def record(request, handler):
        if request.path.startswith(CONTROL):
            return await handler(request)
        body = await _read_body(request)
        state.requests.append(
            {
                "method": request.method,
                "path": request.raw_path.split("?", 1)[0],
                "query": request.raw_path.split("?", 1)[1] if "?" in request.raw_path else "",
                "headers": [[k, v] for k, v in request.raw_headers_decoded()]
                if hasattr(request, "raw_headers_decoded")
                else [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
                # Kept raw: encoding every upload as it comes would make the
                # fake the slowest part of a push of a large tree.
                "body": body,
                "version": f"{request.version.major}.{request.version.minor}",
                "peer": _peer_port(request),
            }
        )
        answer = state.take(request.method, request.path)
        if answer is not None and answer.get("serve"):
            await asyncio.sleep(answer.get("delay_ms", 0) / 1000)
            return await handler(request)
        if answer is not None and answer.get("pass_through"):
            await handler(request)
        if answer is not None:
            return await play(request, answer)
        return await handler(request)

    app = web.Application(middlewares=[record], client_max_size=1 << 30)
    app.add_routes(routes)
    app["state"] = state
    for name in SERVICES:
        importlib.import_module(f"fakes.services.{name}").register(app, state)

    async def unscripted(request):
        return web.Response(status=404, text=f"no script for {request.method} {request.path}")

    app.router.add_route("*", "/{tail:.*}", unscripted)
    return app


def _write_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.replace(tmp, path)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    # The same app also over TLS (the Secret Service is https only).
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--tls-port-file")
    args = parser.parse_args()
    runner = web.AppRunner(make_app(State()), access_log=None, handle_signals=True)
    await runner.setup()
    # A deep accept queue: a burst of a thousand connections (the client
    # benchmark) must not lose SYNs and wait a second for their retransmits.
    site = web.TCPSite(runner, "127.0.0.1", args.port, reuse_address=True, backlog=4096)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    if args.tls_port_file:
        import ssl

        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        tls_site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context, reuse_address=True)
        await tls_site.start()
        _write_port(args.tls_port_file, tls_site._server.sockets[0].getsockname()[1])
    _write_port(args.port_file, port)
    # Test binaries keep their fake to the end and never stop it: go when
    # the process that started us does, so that no server outlives its run.
    parent = os.getppid()
    while os.getppid() == parent:
        await asyncio.sleep(0.5)
    # No graceful shutdown: open event streams would hold it up for a minute.
    # Returning cancels every handler; services clean up at interpreter exit.


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
