"""The sandbox management service: sandboxes, copies and claims, file-system
mounts, snapshots, pools and archived sandboxes, kept in memory.

Paths are served in both forms, "/v1/namespaces/{ns}/..." and "/..." (the
namespace "default"); ids are matched after percent-decoding each segment of
the raw path, so "sb%2F1" is the id "sb/1". The platform's /__fake__/reset
forgets this service's records too.
"""

import itertools
import json
import time
from urllib.parse import parse_qsl, unquote

from aiohttp import web

COLLECTIONS = ("sandboxes", "sandbox-pools", "snapshots", "archived-sandboxes")


class Store:
    def __init__(self):
        self.reset()

    def reset(self):
        self.ids = itertools.count(1)
        self.sandboxes = {}
        self.pools = {}
        self.snapshots = {}
        self.archived = {}

    def new_id(self, prefix):
        return f"{prefix}-{next(self.ids)}"


def _json(status, obj):
    return web.Response(status=status, text=json.dumps(obj), content_type="application/json")


def _error(status, message):
    return _json(status, {"error": message})


def _resources(asked):
    asked = asked or {}
    cpus = asked.get("cpus", -1.0)
    memory = asked.get("memory_mb", -1)
    return {
        "cpus": float(cpus if cpus != -1 else 1.0),
        "memory_mb": memory if memory != -1 else 1024,
        "disk_mb": asked.get("disk_mb") or 10240,
    }


def _sandbox(store, ns, body, pool_id=None):
    sid = store.new_id("sb")
    return {
        "sandbox_id": sid,
        "namespace": ns,
        "status": "running",
        "image": body.get("image"),
        "resources": _resources(body.get("resources")),
        "timeout_secs": body.get("timeout_secs"),
        "entrypoint": body.get("entrypoint"),
        "network_policy": body.get("network"),
        "pool_id": pool_id,
        "created_at": int(time.time()),
        "name": body.get("name"),
        "allow_unauthenticated_access": False,
        "file_systems": body.get("file_systems", []),
    }


def _created(sb):
    return {k: sb[k] for k in ("sandbox_id", "status", "name") if sb.get(k) is not None}


async def _body(request):
    raw = await request.read()
    return json.loads(raw) if raw else {}


def _split(raw_path):
    """(namespace, [segments]) of a management path, decoded per segment."""
    segments = [unquote(s) for s in raw_path.split("?", 1)[0].split("/")[1:]]
    if segments[:2] == ["v1", "namespaces"] and len(segments) >= 3:
        return segments[2], segments[3:]
    return "default", segments


async def _sandboxes(store, request, ns, rest):
    m = request.method
    if not rest:
        if m == "GET":
            return _json(200, {"sandboxes": [s for s in store.sandboxes.values() if s["namespace"] == ns]})
        if m == "POST":
            sb = _sandbox(store, ns, await _body(request))
            store.sandboxes[sb["sandbox_id"]] = sb
            return _json(200, _created(sb))
    sb = store.sandboxes.get(rest[0])
    if sb is None or sb["namespace"] != ns:
        return _error(404, "sandbox not found")
    if len(rest) == 1:
        if m == "GET":
            return _json(200, sb)
        if m == "PATCH":
            body = await _body(request)
            for key in ("name", "allow_unauthenticated_access", "exposed_ports"):
                if key in body:
                    sb[key] = body[key]
            if "network" in body:
                sb["network_policy"] = body["network"]
            return _json(200, sb)
        if m == "DELETE":
            del store.sandboxes[rest[0]]
            sb["status"] = "terminated"
            store.archived[rest[0]] = dict(sb, archived_at=int(time.time()))
            return web.Response(status=204)
    action = rest[1]
    if action in ("suspend", "resume") and m == "POST":
        sb["status"] = "suspended" if action == "suspend" else "running"
        return web.Response(status=200)
    if action == "copy" and m == "POST":
        times = int(request.query.get("times", "1"))
        copies = []
        for _ in range(times):
            copy = dict(sb, sandbox_id=store.new_id("sb"))
            store.sandboxes[copy["sandbox_id"]] = copy
            copies.append(_created(copy))
        return _json(200, {"source_sandbox_id": sb["sandbox_id"], "sandboxes": copies})
    if action == "file_systems":
        body = await _body(request)
        if m == "POST":
            sb["file_systems"] = [f for f in sb["file_systems"] if f["mount_path"] != body["mount_path"]]
            sb["file_systems"].append(body)
            return _json(200, sb)
        if m == "DELETE":
            sb["file_systems"] = [f for f in sb["file_systems"] if f["mount_path"] != body["mount_path"]]
            return _json(200, sb)
    if action == "snapshot" and m == "POST":
        body = await _body(request)
        snap = {
            "snapshot_id": store.new_id("snap"),
            "namespace": ns,
            "sandbox_id": sb["sandbox_id"],
            "status": "ready",
            "snapshot_type": body.get("snapshot_type"),
            "created_at": int(time.time()),
        }
        store.snapshots[snap["snapshot_id"]] = snap
        return _json(200, {"snapshot_id": snap["snapshot_id"], "status": "pending"})
    return _error(405, "method not allowed")


async def _pools(store, request, ns, rest):
    m = request.method
    if not rest:
        if m == "GET":
            return _json(200, {"pools": [p for p in store.pools.values() if p["namespace"] == ns]})
        if m == "POST":
            body = await _body(request)
            pool = {
                "pool_id": store.new_id("pool"),
                "namespace": ns,
                "image": body.get("image", "default"),
                "resources": _resources(body.get("resources")),
                "timeout_secs": body.get("timeout_secs", 0),
                "entrypoint": body.get("entrypoint"),
                "max_containers": body.get("max_containers"),
                "warm_containers": body.get("warm_containers"),
                "network_policy": body.get("network"),
                "containers": [],
            }
            store.pools[pool["pool_id"]] = pool
            return _json(200, {"pool_id": pool["pool_id"], "namespace": ns})
    pool = store.pools.get(rest[0])
    if pool is None or pool["namespace"] != ns:
        return _error(404, "pool not found")
    if len(rest) == 1:
        if m == "GET":
            return _json(200, pool)
        if m == "PUT":
            body = await _body(request)
            # A write replaces the pool: whatever the body leaves out is gone.
            for key in ("image", "entrypoint", "max_containers", "warm_containers"):
                pool[key] = body.get(key, pool["image"] if key == "image" else None)
            pool["resources"] = _resources(body.get("resources"))
            pool["timeout_secs"] = body.get("timeout_secs", 0)
            pool["network_policy"] = body.get("network")
            return _json(200, pool)
        if m == "DELETE":
            del store.pools[rest[0]]
            return web.Response(status=200, text="deleted")
    if rest[1:] == ["sandboxes"] and m == "POST":
        body = await _body(request)
        sb = _sandbox(store, ns, {"image": pool["image"], "file_systems": body.get("file_systems", [])}, pool_id=pool["pool_id"])
        store.sandboxes[sb["sandbox_id"]] = sb
        answer = _created(sb)
        if request.content_length:
            answer["claim_configuration_applied"] = True
        return _json(200, answer)
    return _error(405, "method not allowed")


async def _snapshots(store, request, ns, rest):
    m = request.method
    if not rest and m == "GET":
        return _json(200, {"snapshots": [s for s in store.snapshots.values() if s["namespace"] == ns]})
    snap = store.snapshots.get(rest[0]) if rest else None
    if snap is None or snap["namespace"] != ns:
        return _error(404, "snapshot not found")
    if m == "GET":
        return _json(200, snap)
    if m == "DELETE":
        del store.snapshots[rest[0]]
        return web.Response(status=200)
    return _error(405, "method not allowed")


async def _archived(store, request, ns, rest):
    if request.method != "GET":
        return _error(405, "method not allowed")
    items = sorted((a for a in store.archived.values() if a["namespace"] == ns), key=lambda a: a["sandbox_id"])
    if rest:
        for a in items:
            if a["sandbox_id"] == rest[0]:
                return _json(200, a)
        return _error(404, "archived sandbox not found")
    query = dict(parse_qsl(request.query_string, keep_blank_values=True))
    if query.get("direction") == "backward":
        items.reverse()
    start = int(query["cursor"]) if query.get("cursor") else 0
    limit = int(query.get("limit", len(items) or 1))
    page = items[start : start + limit]
    following = start + limit
    return _json(
        200,
        {
            "sandboxes": page,
            "prev_cursor": str(max(start - limit, 0)) if start > 0 else None,
            "next_cursor": str(following) if following < len(items) else None,
        },
    )


HANDLERS = {
    "sandboxes": _sandboxes,
    "sandbox-pools": _pools,
    "snapshots": _snapshots,
    "archived-sandboxes": _archived,
}


def register(app, state):
    store = Store()
    app["sandbox_api"] = store
    state.on_reset(store.reset)

    async def serve(request):
        ns, segments = _split(request.raw_path)
        if not segments or segments[0] not in HANDLERS:
            return _error(404, "no such collection")
        return await HANDLERS[segments[0]](store, request, ns, segments[1:])

    app.router.add_route("*", "/v1/namespaces/{rest:.*}", serve)
    for name in COLLECTIONS:
        app.router.add_route("*", "/" + name, serve)
        app.router.add_route("*", "/" + name + "/{rest:.*}", serve)
