"""Control routes of the fake storage service: settings and seeded
repositories (see the package's doc)."""

import json

from aiohttp import web

PREFIX = "/__fake__/storage/"

# Fields of a seeded repository that replace the model's own.
SEEDED = ("operations", "head", "entries", "snapshots", "merge_conflicts", "conflict_records")


def register(app, store, tokens):
    async def config(request):
        body = await request.json()
        if "page_size" in body:
            store.page_size = int(body["page_size"])
        if "token_ttl_secs" in body:
            tokens.ttl_secs = int(body["token_ttl_secs"])
        if "project" in body:
            tokens.default_project = body["project"]
        for t in body.get("static_tokens", []):
            tokens.add_static(t["token"], t["project"], t.get("pattern", "*"))
        return web.Response(text="ok")

    async def seed(request):
        body = await request.json()
        repo = store.create(
            body["project"], body["name"], kind=body.get("kind", "repository"),
            default_branch=body.get("default_branch", "main"), status=body.get("status", "active"))
        repo.refs = dict(body.get("refs", {}))
        for key in SEEDED:
            if key in body:
                setattr(repo, key, body[key])
        return web.Response(text="ok")

    async def show(request):
        repo = store.get(request.match_info["project"], request.match_info["name"])
        if repo is None:
            raise web.HTTPNotFound(text="no such repository")
        out = repo.describe()
        out.update({"refs": repo.refs, "operations": repo.operations, "head": repo.head,
                    "snapshots": repo.snapshots})
        return web.Response(text=json.dumps(out), content_type="application/json")

    async def minted(request):
        return web.Response(text=str(tokens.minted))

    app.router.add_post(PREFIX + "config", config)
    app.router.add_post(PREFIX + "repos", seed)
    app.router.add_get(PREFIX + "repos/{project}/{name}", show)
    app.router.add_get(PREFIX + "minted", minted)
