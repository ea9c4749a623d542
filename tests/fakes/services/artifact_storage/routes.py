"""The storage API: repositories, refs and branches, the operation log, and
the native file-system head, directory listing and snapshots.

Paths are read from the raw request path and each segment percent-decoded,
so "a%2Fb" is the one segment "a/b"; queries are form-decoded.
"""

import hashlib
import json
import time
from urllib.parse import parse_qsl, unquote

from aiohttp import web

from . import auth
from .model import page


def _json(obj, status=200):
    return web.Response(status=status, text=json.dumps(obj), content_type="application/json")


def _error(status, text):
    return web.Response(status=status, text=text)


def _limit(store, query):
    try:
        asked = int(query.get("limit", "1000"))
    except ValueError:
        return None
    return max(1, min(asked, store.page_size))


async def _body(request):
    raw = await request.read()
    return json.loads(raw) if raw else {}


# -- repositories ------------------------------------------------------------------


async def list_repos(request, store, project, query):
    limit = _limit(store, query)
    if limit is None:
        return _error(400, "invalid limit")
    kind = query.get("kind")
    repos = store.in_project(project, kind)
    items, cursor = page([r.describe() for r in repos], query.get("after"), limit, lambda r: r["name"])
    return _json({"project": project, "repos": items, "next_after": cursor})


async def create_repo(request, store, project, name, query):
    if store.get(project, name) is not None:
        return _error(409, f"repository {project}/{name} already exists")
    body = await _body(request)
    repo = store.create(project, name, kind=body.get("kind", "repository"),
                        default_branch=body.get("default_branch", "main"))
    store.log(repo, "create")
    return _json(repo.describe(), status=201)


async def fork(request, store, project, name, base_name, query):
    """`name` is created as a copy of `base_name` (of one of its snapshots
    when "snapshot" is given)."""
    base = store.get(project, base_name)
    if base is None:
        return _error(404, f"repository {project}/{base_name} not found")
    if store.get(project, name) is not None:
        return _error(409, f"repository {project}/{name} already exists")
    entries = base.entries
    if "snapshot" in query:
        snap = base.snapshot(query["snapshot"])
        if snap is None:
            return _error(404, "no such snapshot")
        entries = snap.get("entries", {})
    repo = store.create(project, name, kind=base.kind, default_branch=base.default_branch)
    repo.refs = dict(base.refs)
    repo.entries = dict(entries)
    store.log(repo, "fork")
    return _json(repo.describe(), status=201)


async def delete_repo(request, store, repo, query):
    store.delete(repo.project, repo.name)
    return web.Response(status=204)


async def set_status(request, store, repo, query):
    if "status" not in query:
        return _error(400, "missing status")
    repo.status = query["status"]
    store.log(repo, "status")
    return web.Response(status=204)


async def meta(request, store, repo, query):
    return _json(repo.describe())


async def refs(request, store, repo, query):
    return _json({"repo": f"{repo.project}/{repo.name}",
                  "refs": [{"name": n, "oid": o} for n, o in repo.refs.items()]})


async def branches(request, store, repo, query):
    return _json({"repo": f"{repo.project}/{repo.name}", "branches": repo.branches()})


async def operations(request, store, repo, query):
    limit = _limit(store, query)
    if limit is None:
        return _error(400, "invalid limit")
    items, cursor = page(repo.operations, query.get("after"), limit, lambda o: o["op_id"])
    return _json({"repo": f"{repo.project}/{repo.name}", "operations": items, "next_after": cursor})


# -- native file systems --------------------------------------------------------------


async def head(request, store, repo, query):
    return _json(repo.head)


async def entries(request, store, repo, query):
    limit = _limit(store, query)
    if limit is None or "path" not in query:
        return _error(400, "path and a numeric limit are required")
    tree = repo.entries
    if "snapshot" in query:
        snap = repo.snapshot(query["snapshot"])
        if snap is None:
            return _error(404, "no such snapshot")
        tree = snap.get("entries", {})
    listed = sorted(tree.get(query["path"], []), key=lambda e: e["name"])
    items, cursor = page(listed, query.get("after"), limit, lambda e: e["name"])
    return _json({"entries": items, "truncated": cursor is not None, "next_after": cursor})


def _public(snapshot):
    return {k: v for k, v in snapshot.items() if k != "entries"}


async def snapshots(request, store, repo, query):
    limit = _limit(store, query)
    if limit is None:
        return _error(400, "invalid limit")
    items, cursor = page(repo.snapshots, query.get("after"), limit, lambda s: s["snapshot_id"])
    return _json({"snapshots": [_public(s) for s in items], "next_after": cursor})


async def retain(request, store, repo, query):
    body = await _body(request)
    if not isinstance(body.get("message"), str) or not isinstance(body.get("request_id"), str):
        return _error(400, "message and request_id are required")
    snapshot_id = hashlib.sha256(f"{repo.project}/{repo.name}/{body['request_id']}".encode()).hexdigest()
    if repo.snapshot(snapshot_id) is None:
        repo.snapshots.append({
            "snapshot_id": snapshot_id,
            "created_at_ms": int(time.time() * 1000),
            "message": body["message"],
            "snapshot_class": "permanent_snapshot",
            "permanence_epoch": 1,
            "entries": dict(repo.entries),
        })
    snap = repo.snapshot(snapshot_id)
    return _json({"snapshot_id": snapshot_id, "snapshot_class": snap["snapshot_class"],
                  "message": snap["message"]})


async def snapshot_item(request, store, repo, query, snapshot_id):
    snap = repo.snapshot(snapshot_id)
    if snap is None:
        return _error(404, "no such snapshot")
    if request.method == "GET":
        return _json(_public(snap))
    expected = query.get("expected_permanence_epoch")
    if expected != str(snap.get("permanence_epoch", 0)):
        return _error(412, "permanence epoch changed")
    repo.snapshots.remove(snap)
    return web.Response(status=204)


# (method, suffix segments) -> handler of an existing repository
REPO_ROUTES = {
    ("DELETE", ()): delete_repo,
    ("PUT", ("status",)): set_status,
    ("GET", ("meta",)): meta,
    ("GET", ("refs",)): refs,
    ("GET", ("branches",)): branches,
    ("GET", ("admin", "operations")): operations,
    ("GET", ("fs", "head")): head,
    ("GET", ("fs", "entries")): entries,
    ("GET", ("fs", "snapshots")): snapshots,
    ("POST", ("fs", "snapshots")): retain,
}


def register(app, store, tokens, ingest_routes=None):
    async def mint(request):
        return await auth.mint_route(request, tokens)

    async def serve(request):
        raw_path, _, raw_query = request.raw_path.partition("?")
        query = dict(parse_qsl(raw_query, keep_blank_values=True))
        parts = [unquote(p) for p in raw_path.split("/")[2:]]  # after "/project"
        if len(parts) < 2 or parts[1] != "repos":
            return _error(404, f"no route {request.method} {raw_path}")
        project = parts[0]
        if len(parts) == 2:
            if request.method != "GET":
                return _error(405, "method not allowed")
            refused = tokens.check(request, project)
            return refused or await list_repos(request, store, project, query)
        name, rest = parts[2], tuple(parts[3:])
        refused = tokens.check(request, project, name)
        if refused:
            return refused
        if request.method == "POST" and not rest:
            return await create_repo(request, store, project, name, query)
        if request.method == "POST" and len(rest) == 2 and rest[0] == "fork":
            return await fork(request, store, project, name, rest[1], query)
        repo = store.get(project, name)
        if repo is None:
            return _error(404, f"repository {project}/{name} not found")
        if len(rest) == 2 and rest[0] == "branches" and request.method == "DELETE":
            if repo.refs.pop("refs/heads/" + rest[1], None) is None:
                return _error(404, f"no branch {rest[1]}")
            store.log(repo, "delete_branch")
            return web.Response(status=204)
        if len(rest) == 3 and rest[:2] == ("fs", "snapshots") and request.method in ("GET", "DELETE"):
            return await snapshot_item(request, store, repo, query, rest[2])
        handler = REPO_ROUTES.get((request.method, rest))
        if handler is None and ingest_routes is not None:
            answer = await ingest_routes.dispatch(request, repo, rest, query)
            if answer is not None:
                return answer
        if handler is None:
            return _error(404, f"no route {request.method} {raw_path}")
        return await handler(request, store, repo, query)

    app.router.add_post("/artifact-storage/v1/token", mint)
    app.router.add_route("*", "/project/{tail:.*}", serve)
