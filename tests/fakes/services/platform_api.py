"""The platform API's own services, kept in memory: applications, their
requests and progress streams, secrets, sandbox images and templates, and
build services below any path (image builds with their log streams,
application builds).

  /v1/namespaces/{ns}/applications                 GET list, POST upsert (form)
  /v1/namespaces/{ns}/applications/{app}           GET manifest, DELETE, POST run
  .../applications/{app}/requests/{id}             GET metadata
  .../applications/{app}/requests/{id}/output      GET the first input, under its type
  .../applications/{app}/requests/{id}/progress    GET events ending in RequestFinished
  /v1/namespaces/{ns}/secrets                      GET the namespace's secrets
  /v1/namespaces/{ns}/sandbox-images/{name}        DELETE a defined image
  /platform/v1[/organizations/{o}/projects/{p}]/sandbox-templates[?pageSize=N]
                                                   GET pages of 2 templates,
                                                   "pagination.next" to the rest
  .../sandbox-templates/by-name/{name}             GET one, 404 when unknown
  {any}/builds                                     PUT submit (six-part form)
  {any}/builds/{id}[/cancel|/logs]                 GET, POST cancel, GET log events
  {any}/application-builds                         POST create (form)
  {any}/application-builds/{id}[/cancel]           GET, POST cancel

Names and ids are percent-decoded per segment of the raw path. Forms are
read by fakes.forms; what it finds is kept with the record ("parts",
"defects").

Control: POST /__fake__/platform/secrets {"namespace", "secrets": [...]},
POST /__fake__/platform/images {"namespace", "name"}, POST
/__fake__/platform/templates {"templates": [...]}. The platform's
/__fake__/reset forgets everything here too.
"""

import base64
import itertools
import json
from urllib.parse import parse_qsl, unquote

from aiohttp import web

from fakes.forms import parse_form

BUILD_LOG = [
    {"build_status": "pending"},
    {"stream": "info", "message": "building", "timestamp": "12:00"},
    {"stream": "stdout", "message": "step 1\n"},
    {"stream": "stderr", "message": "warning"},
]


def _json(status, obj):
    return web.Response(status=status, text=json.dumps(obj), content_type="application/json")


def _events(values):
    body = "".join(f"data: {json.dumps(v)}\n\n" for v in values)
    return web.Response(body=body.encode(), content_type="text/event-stream")


def _segments(request):
    return [unquote(s) for s in request.raw_path.split("?", 1)[0].split("/")[1:]]


class Store:
    def __init__(self):
        self.reset()

    def reset(self):
        self.ids = itertools.count(1)
        self.applications = {}  # (ns, name) -> {"manifest", "parts", ...}
        self.requests = {}  # id -> record
        self.secrets = {}
        self.images = set()
        self.templates = []
        self.builds = {}
        self.app_builds = {}


async def _form(request):
    body = await request.read()
    return parse_form(request.headers.get("Content-Type", ""), body)


async def _applications(store, request, ns, rest):
    m = request.method
    if not rest:
        if m == "GET":
            apps = sorted(name for (n, name) in store.applications if n == ns)
            return _json(200, {"applications": [json.loads(store.applications[(ns, a)]["manifest"]) for a in apps]})
        if m == "POST":
            parts, defects = await _form(request)
            fields = {p["name"]: base64.b64decode(p["content_b64"]) for p in parts}
            manifest = fields.get("application", b"").decode()
            try:
                name = json.loads(manifest)["name"]
            except (ValueError, KeyError, TypeError):
                return _json(400, {"error": "invalid manifest"})
            store.applications[(ns, name)] = {"manifest": manifest, "parts": parts, "defects": defects}
            return _json(200, {"name": name})
    app = store.applications.get((ns, rest[0]))
    if app is None:
        return _json(404, {"error": f"application not found: {rest[0]}"})
    if len(rest) == 1:
        if m == "GET":
            return web.Response(text=app["manifest"], content_type="application/json")
        if m == "DELETE":
            del store.applications[(ns, rest[0])]
            return web.Response(status=200)
        if m == "POST":
            return await _run(store, request, ns, rest[0])
    if len(rest) >= 3 and rest[1] == "requests":
        record = store.requests.get(rest[2])
        if record is None or record["application"] != rest[0]:
            return _json(404, {"error": "request not found"})
        tail = rest[3:]
        if not tail and m == "GET":
            return _json(200, {"id": rest[2], "application": rest[0], "outcome": "success"})
        if tail == ["output"] and m == "GET":
            first = record["inputs"][0] if record["inputs"] else {"content_b64": "", "content_type": None}
            resp = web.Response(body=base64.b64decode(first["content_b64"]))
            if first["content_type"]:
                resp.headers["Content-Type"] = first["content_type"]
            return resp
        if tail == ["progress"] and m == "GET":
            return _events([{"RequestStarted": {}}, {"FunctionRunCompleted": {"id": 1}}, {"RequestFinished": {"outcome": "success"}}])
    return _json(405, {"error": "method not allowed"})


async def _run(store, request, ns, app):
    body = await request.read()
    content_type = request.headers.get("Content-Type")
    if content_type and content_type.startswith("multipart/form-data"):
        parts, _ = parse_form(content_type, body)
        inputs = [
            {"name": p["name"], "content_b64": p["content_b64"],
             "content_type": dict((k.lower(), v) for k, v in p["headers"]).get("content-type")}
            for p in parts
        ]
    elif body or content_type:
        inputs = [{"name": "0", "content_b64": base64.b64encode(body).decode(), "content_type": content_type}]
    else:
        inputs = []
    request_id = f"req-{next(store.ids)}"
    store.requests[request_id] = {"application": app, "namespace": ns, "inputs": inputs}
    return _json(200, {"request_id": request_id})


def _templates_page(store, request, scope):
    query = dict(parse_qsl(request.query_string))
    start = int(query.get("cursor", "0"))
    items = [t for t in store.templates if t.get("_scope") == scope]
    page = [{k: v for k, v in t.items() if k != "_scope"} for t in items[start : start + 2]]
    answer = {"items": page}
    if start + 2 < len(items):
        answer["pagination"] = {"next": f"{request.path}?cursor={start + 2}"}
    return _json(200, answer)


def _templates(store, request, segments):
    if segments[:2] != ["platform", "v1"]:
        return None
    rest = segments[2:]
    scope = None
    if rest[:1] == ["organizations"] and len(rest) >= 4 and rest[2] == "projects":
        scope = f"{rest[1]}/{rest[3]}"
        rest = rest[4:]
    if rest[:1] != ["sandbox-templates"] or request.method != "GET":
        return None
    if rest[1:] == []:
        return _templates_page(store, request, scope)
    if rest[1:2] == ["by-name"] and len(rest) == 3:
        for t in store.templates:
            if t.get("name") == rest[2] and t.get("_scope") == scope:
                return _json(200, {k: v for k, v in t.items() if k != "_scope"})
        return _json(404, {"error": "template not found"})
    return None


async def _build_service(store, request, segments):
    m = request.method
    if "application-builds" in segments:
        i = len(segments) - 1 - segments[::-1].index("application-builds")
        rest = segments[i + 1 :]
        if not rest and m == "POST":
            parts, defects = await _form(request)
            version = json.loads(base64.b64decode(parts[0]["content_b64"])) if parts else {}
            build = {
                "id": f"ab-{next(store.ids)}",
                "name": version.get("name"),
                "version": version.get("version"),
                "status": "pending",
                "image_builds": [
                    {"id": f"ib-{next(store.ids)}", "status": "pending", "key": img.get("key"),
                     "name": img.get("name"), "function_names": img.get("function_names")}
                    for img in version.get("images", [])
                ],
                "form": {"parts": parts, "defects": defects},
            }
            store.app_builds[build["id"]] = build
            return _json(200, build)
        build = store.app_builds.get(rest[0]) if rest else None
        if build is None:
            return _json(404, {"error": "application build not found"})
        if len(rest) == 1 and m == "GET":
            return _json(200, build)
        if rest[1:] == ["cancel"] and m == "POST":
            build["status"] = "cancelled"
            return _json(200, build)
        return None
    if "builds" not in segments:
        return None
    i = len(segments) - 1 - segments[::-1].index("builds")
    rest = segments[i + 1 :]
    if not rest and m == "PUT":
        parts, defects = await _form(request)
        build = {"id": f"build-{next(store.ids)}", "status": "pending", "parts": parts, "defects": defects}
        store.builds[build["id"]] = build
        return _json(200, build)
    build = store.builds.get(rest[0]) if rest else None
    if build is None:
        return _json(404, {"error": "build not found"})
    if len(rest) == 1 and m == "GET":
        return _json(200, {k: build[k] for k in ("id", "status")})
    if rest[1:] == ["cancel"] and m == "POST":
        build["status"] = "cancelled"
        return _json(200, {"id": build["id"], "status": "cancelled"})
    if rest[1:] == ["logs"] and m == "GET":
        return _events(BUILD_LOG)
    return None


def register(app, state):
    store = Store()
    app["platform_api"] = store
    state.on_reset(store.reset)

    async def namespaced(request):
        segments = _segments(request)
        ns, collection, rest = segments[2], segments[3], segments[4:]
        if collection == "applications":
            return await _applications(store, request, ns, rest)
        if collection == "secrets" and not rest and request.method == "GET":
            return _json(200, store.secrets.get(ns, []))
        if collection == "sandbox-images" and len(rest) == 1 and request.method == "DELETE":
            if (ns, rest[0]) not in store.images:
                return _json(404, {"error": "sandbox image not found"})
            store.images.discard((ns, rest[0]))
            return web.Response(status=200)
        return _json(405, {"error": "method not allowed"})

    async def anywhere(request):
        segments = _segments(request)
        answer = _templates(store, request, segments)
        if answer is None:
            answer = await _build_service(store, request, segments)
        if answer is None:
            return web.Response(status=404, text=f"no script for {request.method} {request.path}")
        return answer

    async def define_secrets(request):
        spec = await request.json()
        store.secrets[spec.get("namespace", "default")] = spec["secrets"]
        return web.Response(text="ok")

    async def define_image(request):
        spec = await request.json()
        store.images.add((spec.get("namespace", "default"), spec["name"]))
        return web.Response(text="ok")

    async def define_templates(request):
        store.templates.extend((await request.json())["templates"])
        return web.Response(text="ok")

    app.router.add_post("/__fake__/platform/secrets", define_secrets)
    app.router.add_post("/__fake__/platform/images", define_image)
    app.router.add_post("/__fake__/platform/templates", define_templates)
    for collection in ("applications", "secrets", "sandbox-images"):
        app.router.add_route("*", "/v1/namespaces/{ns}/" + collection, namespaced)
        app.router.add_route("*", "/v1/namespaces/{ns}/" + collection + "/{rest:.*}", namespaced)
    # Build services lie below whatever path a caller names: tried after
    # every route of a more specific prefix.
    app.router.add_route("*", "/{tail:.*}", anywhere)
