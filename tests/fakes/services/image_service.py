"""The fake image service, below /images/v4 (the default image service URL
of an API URL that is the fake's own).

Builds are scripted: each POST /builds takes the next definition queued by
POST /__fake__/image_service/builds, or a default one. A definition:

    {"build_id": "b1",
     "statuses": [{"status": "queued"}, {"status": "running", ...}, ...],
                        status answers, one per poll, the last one repeated
     "image": {...},    the answer of GET /images/{id} (default {"image_id": id})
     "creation": {...}  members set in the creation answer
     "creation_remove": ["context_upload", ...]  members removed from it
     "creation_status": 200, "upload_status": 200, "seal_status": 200}

The creation answer is {"build_id", "builder_resources": {"cpus": 2.0,
"memory_mb": 4096}, "context_upload": {"url": ".../__image_upload__/{id}",
"method": "PUT"}}. The upload sink keeps the body's length and SHA-256, its
tar entries ([name, text] in archive order, when it reads as a tar) and
the request headers; the seal keeps its digest.

POST /__fake__/image_service/builds   queue a build definition
POST /__fake__/image_service/names    {"name": image_id, ...} registered names
GET  /__fake__/image_service/builds/{id}
        {"request", "upload": {"length", "sha256", "entries", "headers"}, "seal", "polls"}

The platform's /__fake__/reset forgets all of it.
"""

import hashlib
import io
import itertools
import json
import tarfile
import urllib.parse

from aiohttp import web

PREFIX = "/images/v4"
UPLOAD = "/__image_upload__/"


class Store:
    def __init__(self):
        self.reset()

    def reset(self):
        self.queued = []
        self.names = {}
        self.builds = {}
        self.ids = itertools.count(1)


def register(app, state):
    store = Store()
    state.on_reset(store.reset)

    async def define_build(request):
        store.queued.append(await request.json())
        return web.Response(text="ok")

    async def define_names(request):
        store.names.update(await request.json())
        return web.Response(text="ok")

    async def build_state(request):
        build = store.builds.get(request.match_info["id"])
        if build is None:
            return web.Response(status=404, text="no such build")
        keys = ("request", "upload", "seal", "polls")
        return web.json_response({k: build.get(k) for k in keys})

    async def lookup_name(request):
        raw = request.raw_path.split("?", 1)[0][len(PREFIX + "/names/"):]
        name = urllib.parse.unquote(raw)
        if name not in store.names:
            return web.Response(status=404, text=f"no image named {name}")
        return web.json_response({"image_id": store.names[name]})

    async def create(request):
        spec = store.queued.pop(0) if store.queued else {}
        build_id = spec.get("build_id", f"b{next(store.ids)}")
        build = dict(spec, request=await request.json(), polls=0, upload=None, seal=None)
        store.builds[build_id] = build
        base = f"{request.scheme}://{request.host}"
        answer = {
            "build_id": build_id,
            "builder_resources": {"cpus": 2.0, "memory_mb": 4096},
            "context_upload": {"url": base + UPLOAD + build_id, "method": "PUT"},
        }
        answer.update(spec.get("creation", {}))
        for k in spec.get("creation_remove", []):
            answer.pop(k, None)
        status = spec.get("creation_status", 200)
        if status != 200:
            return web.Response(status=status, text="build refused")
        return web.json_response(answer)

    async def upload(request):
        build = store.builds.get(request.match_info["id"])
        body = await request.read()
        if build is None:
            return web.Response(status=404, text="no such upload")
        build["upload"] = {
            "method": request.method,
            "length": len(body),
            "sha256": hashlib.sha256(body).hexdigest(),
            "entries": _entries(body),
            "headers": [[k, v] for k, v in request.headers.items()],
        }
        return _scripted(build, "upload")

    def _entries(body):
        try:
            with tarfile.open(fileobj=io.BytesIO(body), mode="r:") as tar:
                return [[m.name, tar.extractfile(m).read().decode("utf-8", "replace")]
                        for m in tar.getmembers() if m.isfile()]
        except tarfile.TarError:
            return None

    def _scripted(build, step):
        status = build.get(step + "_status", 200)
        return web.Response(status=status, text="" if status == 200 else step + " refused")

    def _build(request):
        return store.builds.get(urllib.parse.unquote(request.match_info["id"]))

    async def seal(request):
        build = _build(request)
        if build is None:
            return web.Response(status=404, text="no such build")
        build["seal"] = json.loads(await request.read())
        return _scripted(build, "seal")

    async def status(request):
        build = _build(request)
        if build is None:
            return web.Response(status=404, text="no such build")
        statuses = build.get("statuses") or [{"status": "succeeded", "image_id": "0" * 64}]
        answer = statuses[min(build["polls"], len(statuses) - 1)]
        build["polls"] += 1
        return web.json_response(answer)

    async def image(request):
        image_id = urllib.parse.unquote(request.match_info["id"])
        for build in store.builds.values():
            if "image" in build:
                return web.json_response(build["image"])
        return web.json_response({"image_id": image_id})

    app.router.add_post("/__fake__/image_service/builds", define_build)
    app.router.add_post("/__fake__/image_service/names", define_names)
    app.router.add_get("/__fake__/image_service/builds/{id}", build_state)
    app.router.add_get(PREFIX + "/names/{tail:.*}", lookup_name)
    app.router.add_post(PREFIX + "/builds", create)
    app.router.add_route("*", UPLOAD + "{id}", upload)
    app.router.add_post(PREFIX + "/builds/{id}/context/seal", seal)
    app.router.add_get(PREFIX + "/builds/{id}", status)
    app.router.add_get(PREFIX + "/images/{id}", image)
