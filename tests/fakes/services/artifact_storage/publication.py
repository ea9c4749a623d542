"""Native publication on the fake storage service: upload leases and their
targets, a PUT sink for parts, metadata-only mutations and publish.

The sink stands in for object storage: it recomputes the SHA-256 of every
body and refuses one that does not match both the "x-amz-checksum-sha256"
header and the blob id of its URL (400), so a part that lands is byte-exact.
Signed URLs point at the sink on this server with a signature in the query.

A benchmark's sink is faster than this one but does not answer to it: with
"sink_dir" set, signed URLs name the outside sink, which stores each body as
sink_dir/{blob id} and can compare the checksum header with the URL's
"checksum_sha256" query value. Publish takes an upload into the store only
once that file has the blob's size and SHA-256 (``sink_dir``): what the
outside sink answered proves nothing.

Publish and mutations apply every change at once or none, check the
expected version against the head, and remember each operation id: a
repeated operation gets the first answer again and changes nothing.

Control routes (not recorded):
  POST /__fake__/storage/publication  settings, JSON: {"max_targets_per_request",
      "max_blob_bytes", "max_parts_per_file", "transport", "checksum_algorithm",
      "inline_targets": false (the lease carries no targets),
      "sink": base URL that signed URLs name instead of this server's sink,
      "sinks": [base URLs, null for this server's sink] that targets name
      in turn (object stores on several origins),
      "sink_dir": where that sink stores the bodies (see above),
      "present": [blob ids the service holds already],
      "lose_answers": n (apply the next n publishes or mutations, then drop
      the connection instead of answering)}
  GET  /__fake__/storage/files/{project}/{name}?path=P  a file's bytes (404 when absent)
  GET  /__fake__/storage/publication/{project}/{name}  JSON {"files": {path: size},
      "applied": [operation ids in order], "blobs": [ids stored],
      "sink_check_secs": how long the last publish waited for sink_dir's files
      to be hashed}
"""

import asyncio
import base64
import hashlib
import itertools
import json
import os
import secrets
import time

from aiohttp import web

from . import routes
from .sink_dir import SinkDir

PART = 1 << 26
EMPTY = hashlib.sha256(b"").hexdigest()
SINK = "/object-sink/"


def _size(blob):
    """A stored blob: its bytes, or the file of an outside sink holding them."""
    return len(blob) if isinstance(blob, bytes) else os.path.getsize(blob)


def _content(blob):
    if isinstance(blob, bytes):
        return blob
    with open(blob, "rb") as f:
        return f.read()


def _json(obj, status=200):
    return web.Response(status=status, text=json.dumps(obj), content_type="application/json")


class Publication:
    def __init__(self):
        self.reset()

    def reset(self):
        self.blobs = {}  # blob id -> bytes
        self.leases = {}  # lease id -> (project, name)
        self.operations = {}  # (project, name, operation id) -> answer
        self.applied = {}  # (project, name) -> [operation ids]
        self.versions = itertools.count(1)
        self.sink_check_secs = 0.0
        self.turns = itertools.count()  # of the targets, over "sinks"
        if getattr(self, "sink_dir", None):
            self.sink_dir.close()
        self.sink_dir = None
        self.settings = {
            "max_targets_per_request": 100,
            "max_blob_bytes": PART,
            "max_parts_per_file": 10000,
            "transport": "checksum_presigned_put",
            "checksum_algorithm": "sha256",
            "inline_targets": True,
            "lose_answers": 0,
        }

    def target(self, request, blob):
        blob_id, length = blob["blob_id"], blob["logical_len"]
        if blob_id in self.blobs:
            return {"blob_id": blob_id, "logical_len": length, "already_present": True}
        checksum = base64.b64encode(bytes.fromhex(blob_id)).decode()
        base = self.settings.get("sink")
        if self.settings.get("sinks"):
            sinks = self.settings["sinks"]
            base = sinks[next(self.turns) % len(sinks)]
        base = base or f"{request.scheme}://{request.host}"
        url = f"{base}{SINK}{blob_id}?X-Signature={secrets.token_hex(8)}"
        if self.sink_dir:
            url += f"&checksum_sha256={checksum}"
        return {"blob_id": blob_id, "logical_len": length, "already_present": False,
                "url": url, "checksum_sha256": checksum}


def _files(repo):
    if not hasattr(repo, "files"):
        repo.files = {}  # path -> [blob ids]
    return repo.files


def register(app, state, store):
    pub = Publication()
    state.on_reset(pub.reset)

    async def lease(request, store, repo, query):
        body = await request.json()
        lease_id = f"lease-{secrets.token_hex(6)}"
        pub.leases[lease_id] = (repo.project, repo.name)
        s = pub.settings
        out = {"lease_id": lease_id, "expires_at_ms": int(time.time() * 1000) + 600000,
               "transport": s["transport"], "checksum_algorithm": s["checksum_algorithm"],
               "max_blob_bytes": s["max_blob_bytes"], "max_targets_per_request": s["max_targets_per_request"],
               "max_parts_per_file": s["max_parts_per_file"]}
        if s["inline_targets"]:
            out["targets"] = [pub.target(request, b) for b in body["blobs"]]
        return _json(out)

    async def targets(request, store, repo, query, lease_id):
        if pub.leases.get(lease_id) != (repo.project, repo.name):
            return web.Response(status=404, text="no such lease")
        body = await request.json()
        if len(body["blobs"]) > pub.settings["max_targets_per_request"]:
            return web.Response(status=400, text="too many blobs in one request")
        return _json({"targets": [pub.target(request, b) for b in body["blobs"]]})

    async def sink(request):
        blob_id = request.match_info["blob_id"]
        data = await request.read()
        digest = hashlib.sha256(data).digest()
        if request.headers.get("x-amz-checksum-sha256") != base64.b64encode(digest).decode():
            return web.Response(status=400, text="checksum mismatch")
        if digest.hex() != blob_id:
            return web.Response(status=400, text="content does not match the blob id")
        pub.blobs[blob_id] = data
        return web.Response(status=200)

    def apply(repo, mutations, expected=None, check_expected=False):
        files = dict(_files(repo))
        if check_expected and expected != repo.head.get("snapshot_id"):
            return web.Response(status=409, text="expected version is not the head")
        for m in mutations:
            kind = m["type"]
            if kind == "put":
                ids = [b["blob_id"] for b in m["blobs"]]
                missing = [i for i in ids if i != EMPTY and i not in pub.blobs]
                if missing:
                    return web.Response(status=409, text=f"blobs not uploaded: {', '.join(missing)}")
                files[m["path"]] = ids
            elif kind == "delete":
                if repo.head.get("snapshot_id") is None:
                    return web.Response(status=409, text="cannot delete from an empty filesystem")
                if files.pop(m["path"], None) is None:
                    return web.Response(status=404, text=f"no file {m['path']}")
            elif kind in ("move", "copy"):
                if m["from"] not in files:
                    return web.Response(status=404, text=f"no file {m['from']}")
                files[m["to"]] = files[m["from"]]
                if kind == "move":
                    del files[m["from"]]
            else:
                return web.Response(status=400, text=f"unknown mutation {kind}")
        previous = repo.head.get("snapshot_id")
        version = hashlib.sha256(f"version-{next(pub.versions)}".encode()).hexdigest()
        repo.files = files
        repo.head = {"generation": repo.head.get("generation", 0) + 1, "snapshot_id": version}
        return {"version_id": version, "previous_version_id": previous}

    async def commit(request, repo, body, mutations, **check):
        key = (repo.project, repo.name, body["operation_id"])
        answer = pub.operations.get(key)
        if answer is None:
            answer = apply(repo, mutations, **check)
            if isinstance(answer, web.Response):
                return answer
            pub.operations[key] = answer
            pub.applied.setdefault((repo.project, repo.name), []).append(body["operation_id"])
        if pub.settings["lose_answers"] > 0:
            pub.settings["lose_answers"] -= 1
            request.transport.abort()
            return web.Response()
        return _json(answer)

    async def mutations(request, store, repo, query):
        body = await request.json()
        if len(body["mutations"]) > 128:
            return web.Response(status=400, text="too many mutations")
        return await commit(request, repo, body, body["mutations"])

    async def take_from_sink_dir(uploads):
        started = time.monotonic()
        refusals = await asyncio.gather(*(pub.sink_dir.refusal(u["blob_id"], u["logical_len"]) for u in uploads))
        pub.sink_check_secs = time.monotonic() - started
        refused = [r for r in refusals if r]
        if refused:
            return "; ".join(refused)
        for u in uploads:
            pub.blobs[u["blob_id"]] = os.path.join(pub.sink_dir.path, u["blob_id"])
        return None

    async def publish(request, store, repo, query):
        body = await request.json()
        if pub.leases.get(body["lease_id"]) != (repo.project, repo.name):
            return web.Response(status=404, text="no such lease")
        if pub.sink_dir:
            refused = await take_from_sink_dir(body["uploads"])
            if refused:
                return web.Response(status=409, text=refused)
        for u in body["uploads"]:
            if u["blob_id"] not in pub.blobs:
                return web.Response(status=409, text=f"upload {u['blob_id']} never arrived")
        return await commit(request, repo, body, body["mutations"],
                            expected=body["expected_version_id"], check_expected=True)

    async def settings(request):
        body = await request.json()
        for blob_id in body.pop("present", []):
            pub.blobs[blob_id] = b""
        if "sink_dir" in body:
            if pub.sink_dir:
                pub.sink_dir.close()
            pub.sink_dir = SinkDir(body.pop("sink_dir"))
        pub.settings.update(body)
        return web.Response(text="ok")

    async def file(request):
        repo = store.get(request.match_info["project"], request.match_info["name"])
        ids = _files(repo).get(request.query["path"]) if repo else None
        if ids is None:
            raise web.HTTPNotFound(text="no such file")
        return web.Response(body=b"".join(_content(pub.blobs.get(i, b"")) for i in ids))

    async def show(request):
        project, name = request.match_info["project"], request.match_info["name"]
        repo = store.get(project, name)
        files = _files(repo) if repo else {}
        return _json({"files": {p: sum(_size(pub.blobs.get(i, b"")) for i in ids) for p, ids in files.items()},
                      "applied": pub.applied.get((project, name), []), "blobs": sorted(pub.blobs),
                      "sink_check_secs": pub.sink_check_secs})

    routes.REPO_ROUTES[("POST", ("fs", "upload-leases"))] = lease
    routes.REPO_ROUTES[("POST", ("fs", "mutations"))] = mutations
    routes.REPO_ROUTES[("POST", ("fs", "publish"))] = publish
    routes.PATTERN_ROUTES.append(("POST", ("fs", "upload-leases", None, "targets"), targets))
    app.router.add_put(SINK + "{blob_id}", sink)
    app.router.add_post("/__fake__/storage/publication", settings)
    app.router.add_get("/__fake__/storage/files/{project}/{name}", file)
    app.router.add_get("/__fake__/storage/publication/{project}/{name}", show)
