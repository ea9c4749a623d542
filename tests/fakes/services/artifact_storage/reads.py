"""Native file reads: read plans, the file proxy, and the signed blob URLs
that serve stored parts.

A seeded file is cut into parts, each compressed (the zstd CLI) and laid one
after another in a blob of its own; content ids come from b3sum and hashlib,
so the client's own hashing is checked against programs it does not share
code with. Blobs are served at GET /blobs/{id}?X-Signature=... (recorded,
so scripted answers can stand in for them) with single-range support; a
wrong signature is a 403.

Control route (not recorded), JSON body:
  POST /__fake__/storage/files  one file of a seeded repository:
    {"project", "name", "path", "snapshot" (optional id),
     "content_b64",            the file's bytes
     "hash_algorithm",         file id: "blake3" (default), "sha256" or
                               "native-merkle-v1" (then parts use blake3)
     "part_hash_algorithm",    parts' ids (default: the file's, see above)
     "part_size",              logical bytes per part (default 4 MiB)
     "compression",            "zstd" (default) or "raw"
     "inline",                 true: the whole file inline on one page
     "unsigned_parts",         indices of parts sent without a URL
     "blob_padding",           bytes in the blob before the first part
     "checksums"}              false: no stored_checksum_sha256
  or, for a plan built elsewhere (blobs served by another server):
    {"project", "name", "path", "snapshot", "plan": {"logical_len",
     "content_id", "hash_algorithm", "parts": [...]}}
  Answers {"parts": [...], "content_id"} as the plan will show them.

Read-plan pages hold at most the store's page_size parts (and the asked
limit); "after_offset" must start a part.
"""

import base64
import hashlib
import json
import secrets
import subprocess

from aiohttp import web

BLAKE3_PREFIX = b"corvinthal.fs.file-content.v1\0"


def blake3_id(content):
    done = subprocess.run(["b3sum", "--no-names", "-"], input=BLAKE3_PREFIX + content,
                          capture_output=True, check=True)
    return done.stdout.decode().split()[0]


def content_id(algorithm, content):
    if algorithm == "blake3":
        return blake3_id(content)
    if algorithm == "sha256":
        return hashlib.sha256(content).hexdigest()
    return hashlib.sha256(b"recipe" + content).hexdigest()  # the service's own; opaque to clients


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c", "-3"], input=data, capture_output=True, check=True).stdout


def add_blob(store, data):
    blob_id = secrets.token_hex(8)
    store.blobs[blob_id] = (data, secrets.token_hex(8))
    return blob_id


def build_file(spec, store, base_url):
    content = base64.b64decode(spec.get("content_b64", ""))
    algorithm = spec.get("hash_algorithm", "blake3")
    part_algorithm = spec.get("part_hash_algorithm",
                              "blake3" if algorithm == "native-merkle-v1" else algorithm)
    record = {"content": content, "logical_len": len(content),
              "content_id": content_id(algorithm, content), "hash_algorithm": algorithm,
              "inline": bool(spec.get("inline")), "parts": []}
    if record["inline"]:
        return record
    size = int(spec.get("part_size", 4 << 20))
    compression = spec.get("compression", "zstd")
    unsigned = set(spec.get("unsigned_parts", []))
    pieces = [content[i:i + size] for i in range(0, len(content), size)]
    stored = [zstd(p) if compression == "zstd" else p for p in pieces]
    padding = int(spec.get("blob_padding", 0))
    blob = b"\0" * padding + b"".join(stored)
    blob_id = add_blob(store, blob)
    signature = store.blobs[blob_id][1]
    offset = padding
    for i, (piece, data) in enumerate(zip(pieces, stored)):
        part = {"offset": offset, "stored_len": len(data), "logical_len": len(piece),
                "compression": compression, "content_id": content_id(part_algorithm, piece),
                "hash_algorithm": part_algorithm}
        if spec.get("checksums", True):
            part["stored_checksum_sha256"] = hashlib.sha256(data).hexdigest()
        if i not in unsigned:
            part["url"] = f"{base_url}/blobs/{blob_id}?X-Signature={signature}"
        record["parts"].append(part)
        offset += len(data)
    return record


def _starts(parts):
    out, at = [], 0
    for p in parts:
        out.append(at)
        at += p["logical_len"]
    return out


async def read_plan(request, store, record, query):
    try:
        after = int(query.get("after_offset", "0"))
        limit = max(1, min(int(query.get("limit", "4096")), store.page_size))
    except ValueError:
        return web.Response(status=400, text="after_offset and limit must be numbers")
    page = {"logical_len": record["logical_len"], "content_id": record["content_id"],
            "hash_algorithm": record["hash_algorithm"]}
    if record["inline"]:
        page.update(inline_base64=base64.b64encode(record["content"]).decode(), parts=[])
        return web.json_response(page)
    starts = _starts(record["parts"])
    if after == record["logical_len"] and not record["parts"]:
        first = 0
    elif after in starts:
        first = starts.index(after)
    else:
        return web.Response(status=400, text="after_offset does not start a part")
    chunk = record["parts"][first:first + limit]
    page["parts"] = chunk
    if first + limit < len(record["parts"]):
        page["next_offset"] = starts[first + limit]
    return web.json_response(page)


def _byte_range(header, total):
    """(first, last) of a "bytes=a-b" header, None when there is none, or
    False when it is not satisfiable."""
    if not header or not header.startswith("bytes="):
        return None
    first, _, last = header[6:].partition("-")
    first = int(first)
    last = min(int(last) if last else total - 1, total - 1)
    return (first, last) if first <= last else False


def _ranged(request, data, headers):
    span = _byte_range(request.headers.get("Range"), len(data))
    if span is None:
        return web.Response(body=data, headers=headers)
    if span is False:
        headers["Content-Range"] = f"bytes */{len(data)}"
        return web.Response(status=416, text="range not satisfiable", headers=headers)
    first, last = span
    headers["Content-Range"] = f"bytes {first}-{last}/{len(data)}"
    return web.Response(status=206, body=data[first:last + 1], headers=headers)


async def proxy_read(request, record):
    if "content" not in record:
        return web.Response(status=404, text="no proxy content for this file")
    return _ranged(request, record["content"], {
        "x-corvinthal-content-id": record["content_id"],
        "x-corvinthal-content-hash-algorithm": record["hash_algorithm"],
    })


async def _missing():
    return web.Response(status=404, text="no such file")


def route(request, store, repo, query, rest):
    """The handler coroutine of a read request under an existing repository,
    or None when `rest` is not one."""
    if request.method != "GET" or len(rest) < 3 or rest[0] != "fs" or rest[1] not in ("read-plan", "files"):
        return None
    record = repo.files.get((query.get("snapshot"), "/".join(rest[2:])))
    if record is None:
        return _missing()
    if rest[1] == "read-plan":
        return read_plan(request, store, record, query)
    return proxy_read(request, record)


def register(app, store):
    async def blob(request):
        item = store.blobs.get(request.match_info["blob"])
        if item is None:
            return web.Response(status=404, text="no such blob")
        if request.query.get("X-Signature") != item[1]:
            return web.Response(status=403, text="signature does not match")
        return _ranged(request, item[0], {})

    async def seed(request):
        spec = await request.json()
        repo = store.get(spec["project"], spec["name"])
        if repo is None:
            return web.Response(status=404, text="no such repository")
        base_url = f"{request.scheme}://{request.host}"
        if "plan" in spec:
            record = dict(spec["plan"], inline=False)
        else:
            record = build_file(spec, store, base_url)
        repo.files[(spec.get("snapshot"), spec["path"])] = record
        return web.Response(text=json.dumps({"parts": record["parts"], "content_id": record["content_id"]}),
                            content_type="application/json")

    app.router.add_get("/blobs/{blob}", blob)
    app.router.add_post("/__fake__/storage/files", seed)
