"""The ingest side of the storage service: sessions, missing-chunk queries,
chunk bodies (with file positions), staging slots with presigned pack
uploads and manifests, small-file batches, commits and workspace snapshots
answered with jobs (long-polled by generation) and deduplicated by their
idempotency keys, workspace checkpoints, merges and the conflict records of
merge commits.

Everything received is checked the way a strict server would: frames must
hash to their names, file positions must line up, batch entries must
parse, pack entries must decompress (with the zstd CLI) to their hashes.
A violation answers 400 with the reason, so a test sees it as a failure.
Uploaded files are reassembled and kept as git blobs by id, which tests
compare with `git hash-object`.
"""

import asyncio
import hashlib
import itertools
import json
import re
import struct
import subprocess

from aiohttp import web

HEX64 = re.compile(r"^[0-9a-f]{64}$")
PRESIGNED = "/presigned-packs/"


def _json(obj, status=200):
    return web.Response(status=status, text=json.dumps(obj), content_type="application/json")


def _bad(text):
    return web.Response(status=400, text=text)


def blob_oid(data):
    h = hashlib.sha1(b"blob %d\0" % len(data))
    h.update(data)
    return h.hexdigest()


def blob_size(blob):
    """A kept blob is its bytes, or the chunks it was assembled from (left
    unjoined: nothing reads a large blob back whole)."""
    return sum(len(p) for p in blob) if isinstance(blob, list) else len(blob)


def joined_oid(parts):
    """The blob id of the parts laid end to end, without joining them."""
    h = hashlib.sha1(b"blob %d\0" % sum(len(p) for p in parts))
    for p in parts:
        h.update(p)
    return h.hexdigest()


class Ingest:
    """Per-store ingest state; settings come from /__fake__/storage/ingest."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.ids = itertools.count(1)
        self.sessions = {}  # id -> (project, repo name)
        self.packs = {}  # pack id -> bytes or None (slot given, nothing uploaded)
        self.jobs = {}  # job id -> job dict
        self.commit_keys = {}  # idempotency key -> job id
        self.settings = {
            "cdc_min_bytes": 4096, "cdc_avg_bytes": 16384, "cdc_max_bytes": 65536,
            "max_hashes_per_query": 1000, "max_chunk_bytes": 65536,
            "features": ["oid_files", "batch_files", "token_commits"],
            "small_file_max_bytes": 0, "max_batch_files": 0,
            "staging": True,
            # The base URL that staging slots name instead of this server's
            # (an object store elsewhere, or one that never answers).
            "presigned_base": None,
            # Tokens whose batch answer names another blob id (a file
            # "modified mid-push"), and tokens left out of batch answers.
            "batch_wrong_oid": [], "batch_drop_token": [],
            # Job steps before a commit is committed; a failure to report.
            "job_steps": 2, "job_error": None,
            # Long polls answered without the job moving on; commit answers
            # lost after the commit was taken (the connection dropped).
            "job_stall_polls": 0, "drop_commit_answers": 0,
            # The checkpoint answer's materialized_generation (left out when None).
            "materialized_generation": None,
        }


def parse_frames(data, offset=0, count=None):
    """[(hash hex, bytes)] of frames starting at `offset`, and where they
    end; raises ValueError on a malformed or misnamed frame."""
    frames = []
    view = memoryview(data)
    while offset < len(data) and (count is None or len(frames) < count):
        if len(data) - offset < 36:
            raise ValueError("truncated frame header")
        digest = data[offset:offset + 32]
        (length,) = struct.unpack_from(">I", data, offset + 32)
        # A view, not a copy: the body's bytes are hashed once and kept once.
        body = view[offset + 36:offset + 36 + length]
        if len(body) != length:
            raise ValueError("truncated frame")
        if hashlib.sha256(body).digest() != digest:
            raise ValueError("frame does not hash to its name")
        frames.append((digest.hex(), body))
        offset += 36 + length
    if count is not None and len(frames) != count:
        raise ValueError("too few frames")
    return frames, offset


def parse_batch(data):
    """[(token, frames, content, blob id)] of a batch body; raises
    ValueError (or a decoding or struct error) on a malformed entry."""
    entries, at = [], 0
    while at < len(data):
        if len(data) - at < 14:
            raise ValueError("truncated entry header")
        tlen, size, count = struct.unpack_from(">HQI", data, at)
        token = data[at + 14:at + 14 + tlen].decode()
        frames, at = parse_frames(data, at + 14 + tlen, count)
        if sum(len(b) for _, b in frames) != size:
            raise ValueError(f"file {token} is not {size} bytes")
        content = frames[0][1].tobytes() if len(frames) == 1 else b"".join(b for _, b in frames)
        entries.append((token, frames, content, blob_oid(content)))
    return entries


def zstd_decompress(frame):
    out = subprocess.run(["zstd", "-d", "-c", "-q"], input=frame, capture_output=True)
    if out.returncode != 0:
        raise ValueError("not a zstd frame: " + out.stderr.decode(errors="replace"))
    return out.stdout


class Routes:
    def __init__(self, store, ingest):
        self.store = store
        self.ingest = ingest

    # -- helpers -------------------------------------------------------------------------

    def session(self, repo, session_id):
        return self.ingest.sessions.get(session_id) == (repo.project, repo.name)

    async def dispatch(self, request, repo, rest, query):
        """A response for an ingest, commit or merge route, or None."""
        m, n = request.method, len(rest)
        if rest[:2] == ("ingest", "sessions"):
            if m == "POST" and n == 2:
                return self.open_session(repo)
            if n == 4 and not self.session(repo, rest[2]):
                return web.Response(status=404, text="no such session")
            route = {("POST", "missing"): self.missing, ("PUT", "chunks"): self.chunks,
                     ("POST", "staging"): self.staging, ("POST", "staged"): self.staged,
                     ("PUT", "files"): self.files}.get((m, rest[3] if n == 4 else None))
            return await route(request, repo, query) if route else None
        if m == "POST" and rest == ("commits",):
            return await self.commit(request, repo, branch_required=True)
        if m == "POST" and n == 3 and rest[0] == "workspaces" and rest[2] == "snapshots":
            return await self.commit(request, repo, branch_required=False)
        if m == "PUT" and n == 3 and rest[0] == "workspaces" and rest[2] == "checkpoint":
            return await self.checkpoint(request, repo, rest[1])
        if m == "GET" and n == 3 and rest[:2] == ("commits", "jobs"):
            return await self.job(rest[2], query)
        if m == "GET" and n == 3 and rest[0] == "commits" and rest[2] == "conflicts":
            record = repo.conflict_records.get(rest[1])
            return _json(record) if record is not None else web.Response(status=404, text="no conflicts")
        if m == "POST" and rest == ("merge",):
            return await self.merge(request, repo)
        return None

    # -- sessions and chunks ----------------------------------------------------------------

    def open_session(self, repo):
        sid = f"sess-{next(self.ingest.ids)}"
        self.ingest.sessions[sid] = (repo.project, repo.name)
        keys = ("cdc_min_bytes", "cdc_avg_bytes", "cdc_max_bytes", "max_hashes_per_query",
                "max_chunk_bytes", "features", "small_file_max_bytes", "max_batch_files")
        answer = {"session_id": sid}
        answer.update({k: self.ingest.settings[k] for k in keys})
        return _json(answer)

    async def missing(self, request, repo, query):
        try:
            body = json.loads(await request.read())
            hashes = body["hashes"]
        except (ValueError, KeyError, TypeError):
            return _bad("expected {\"hashes\": [...]}")
        if len(hashes) > self.ingest.settings["max_hashes_per_query"] > 0:
            return _bad("too many hashes in one query")
        if not all(isinstance(h, str) and HEX64.match(h) for h in hashes):
            return _bad("hashes must be 64 lowercase hex digits")
        return _json({"missing": [h for h in hashes if h not in repo.chunks]})

    async def chunks(self, request, repo, query):
        data = await request.read()
        try:
            # Off the event loop: hashing large frames lets go of the
            # interpreter lock, so bodies that come at once are checked side
            # by side while the loop reads the next ones.
            frames, _ = await asyncio.to_thread(parse_frames, data)
        except ValueError as e:
            return _bad(str(e))
        for h, b in frames:
            repo.chunks[h] = b
        if "file" in query:
            token = query["file"]
            try:
                total, offset = int(query["file_total"]), int(query["file_offset"])
            except (KeyError, ValueError):
                return _bad("file position needs file_total and file_offset")
            upload = repo.file_uploads.setdefault(token, {"total": total, "size": 0, "frames": []})
            if offset != upload["size"] or upload["total"] != total:
                return _bad(f"file {token}: body at {offset} does not follow {upload['size']}")
            upload["frames"] += frames
            upload["size"] += sum(len(b) for _, b in frames)
            if upload["size"] > total:
                return _bad(f"file {token} is longer than its total")
            if upload["size"] == total:
                parts = [b for _, b in upload["frames"]]
                oid = await asyncio.to_thread(joined_oid, parts)
                repo.blobs[oid] = parts
                repo.tokens[token] = oid
                repo.chunk_lists[tuple(h for h, _ in upload["frames"])] = oid
        return web.Response(status=200, text="ok")

    # -- staged packs ---------------------------------------------------------------------

    async def staging(self, request, repo, query):
        if not self.ingest.settings["staging"]:
            return web.Response(status=405, text="staging is not offered")
        pack_id = f"pack-{next(self.ingest.ids)}"
        self.ingest.packs[pack_id] = None
        base = self.ingest.settings["presigned_base"] or f"http://{request.headers.get('Host', '127.0.0.1')}"
        return _json({"pack_id": pack_id, "url": f"{base}{PRESIGNED}{pack_id}?sig=fake"})

    async def presigned_put(self, request):
        pack_id = request.match_info["pack_id"]
        if pack_id not in self.ingest.packs:
            return web.Response(status=404, text="no such slot")
        if "Authorization" in request.headers:
            return web.Response(status=400, text="a presigned upload carries no credential")
        self.ingest.packs[pack_id] = await request.read()
        return web.Response(status=200)

    async def staged(self, request, repo, query):
        try:
            manifest = json.loads(await request.read())
            pack = self.ingest.packs[manifest["pack_id"]]
            entries = manifest["entries"]
        except (ValueError, KeyError, TypeError):
            return _bad("expected a manifest of a known pack")
        if pack is None:
            return _bad("the pack was never uploaded")
        at = 0
        for e in entries:
            if list(e) != ["hash", "offset", "length", "size"] or e["offset"] != at:
                return _bad(f"entry out of order or misshapen: {e}")
            try:
                raw = zstd_decompress(pack[e["offset"]:e["offset"] + e["length"]])
            except ValueError as err:
                return _bad(str(err))
            if len(raw) != e["size"] or hashlib.sha256(raw).hexdigest() != e["hash"]:
                return _bad(f"entry {e['hash']} does not decompress to itself")
            repo.chunks[e["hash"]] = raw
            at += e["length"]
        if at != len(pack):
            return _bad("the entries do not cover the pack")
        return web.Response(status=200, text="ok")

    # -- small-file batches ---------------------------------------------------------------

    async def files(self, request, repo, query):
        data = await request.read()
        try:
            # On the event loop: a batch is many small files, and Python's
            # work between their hashes would only fight the loop for the
            # interpreter lock from a thread.
            entries = parse_batch(data)
        except (ValueError, UnicodeDecodeError, struct.error) as e:
            return _bad(str(e))
        answers = []
        for token, frames, content, oid in entries:
            for h, b in frames:
                repo.chunks[h] = b
            deduplicated = oid in repo.blobs
            repo.blobs[oid] = content
            repo.tokens[token] = oid
            if token in self.ingest.settings["batch_drop_token"]:
                continue
            if token in self.ingest.settings["batch_wrong_oid"]:
                oid = "0" * 40
            answers.append({"token": token, "oid": oid, "deduplicated": deduplicated})
        return _json({"files": answers})

    # -- commits and jobs ------------------------------------------------------------------

    def file_oid(self, repo, entry):
        """The blob id of an entry's content (stored in the blobs), or None
        for a deletion; raises on an entry without content."""
        if entry.get("delete"):
            return None
        if "content" in entry:
            content = entry["content"].encode()
            oid = blob_oid(content)
            repo.blobs[oid] = content
            return oid
        if "chunks" in entry:
            parts = []
            for c in entry["chunks"]:
                if c["hash"] not in repo.chunks:
                    raise ValueError(f"chunk {c['hash']} was never uploaded")
                parts.append(repo.chunks[c["hash"]])
            # Every chunk was checked against its hash when it came, so a
            # list already assembled names the same blob again.
            hashes = tuple(c["hash"] for c in entry["chunks"])
            oid = repo.chunk_lists.get(hashes)
            if oid is None:
                oid = joined_oid(parts)
                repo.blobs[oid] = parts
                repo.chunk_lists[hashes] = oid
            return oid
        # Blobs are kept under the ids computed from their bytes.
        oid = entry.get("oid") or repo.tokens.get(entry.get("file_token"))
        if oid is None or oid not in repo.blobs:
            raise ValueError(f"{entry.get('path')}: no content, chunks, token or known oid")
        return oid

    def apply_files(self, repo, body):
        """The tree after the body's files; raises on a file without content."""
        if self.ingest.sessions.get(body["session_id"]) != (repo.project, repo.name):
            raise ValueError("unknown session")
        tree = dict(repo.tree)
        for entry in body["files"]:
            oid = self.file_oid(repo, entry)
            if oid is None:
                tree.pop(entry["path"], None)
            else:
                tree[entry["path"]] = oid
        return tree

    async def commit(self, request, repo, branch_required):
        if request.headers.get("x-commit-async") != "1":
            return _bad("commits are asynchronous: x-commit-async must be 1")
        key = request.headers.get("idempotency-key")
        if not key:
            return _bad("a commit needs an idempotency key")
        if key in self.ingest.commit_keys:
            # A repeated attempt: the job it started already, never a second commit.
            return self.commit_answer(request, self.ingest.jobs[self.ingest.commit_keys[key]]["status"])
        try:
            body = json.loads(await request.read())
            if branch_required != ("branch" in body):
                return _bad("a commit names its branch; a snapshot does not")
            tree = self.apply_files(repo, body)
        except (ValueError, KeyError, TypeError) as e:
            return _bad(str(e))
        listing = "".join(f"{p}\0{o}\n" for p, o in sorted(tree.items()))
        tree_id = hashlib.sha1(listing.encode()).hexdigest()
        ref = f"refs/heads/{body['branch']}" if branch_required else "refs/workspaces/snapshot"
        parent = repo.refs.get(ref)
        commit = hashlib.sha1(f"{tree_id}{parent}{body['message']}".encode()).hexdigest()
        job_id = f"job-{next(self.ingest.ids)}"
        self.ingest.jobs[job_id] = {
            "repo": repo, "tree_map": tree, "ref": ref, "steps": self.ingest.settings["job_steps"],
            "status": {"job_id": job_id, "state": "queued", "phase": "queued", "generation": 1,
                       "poll_url": f"commits/jobs/{job_id}"},
            "final": {"commit": commit, "tree": tree_id, "ref_name": ref, "parent": parent,
                      "created": parent is None},
            "changed": asyncio.Event(),
        }
        self.ingest.commit_keys[key] = job_id
        repo.commits_taken += 1
        return self.commit_answer(request, self.ingest.jobs[job_id]["status"])

    def commit_answer(self, request, status):
        if self.ingest.settings["drop_commit_answers"] > 0:
            self.ingest.settings["drop_commit_answers"] -= 1
            request.transport.abort()
        return _json(status, status=202)

    async def checkpoint(self, request, repo, workspace_id):
        try:
            body = json.loads(await request.read())
            keys = list(body)
            optional = [k for k in ("base_ref", "publish_target", "mount_id", "mounted_on") if k in body]
            if keys != ["format_ver", "generation", "checkpoint_id", "base"] + optional + ["session_id", "files"]:
                return _bad(f"checkpoint keys out of order: {keys}")
            if body["format_ver"] != 1:
                return _bad("format_ver must be 1")
            done = repo.checkpoints.get((workspace_id, body["checkpoint_id"]))
            if done is not None:
                return _json(done)
            tree = self.apply_files(repo, body)
        except (ValueError, KeyError, TypeError) as e:
            return _bad(str(e))
        listing = "".join(f"{p}\0{o}\n" for p, o in sorted(tree.items()))
        tree_id = hashlib.sha1(listing.encode()).hexdigest()
        tip = hashlib.sha1(f"{tree_id}{body['base']}{body['checkpoint_id']}".encode()).hexdigest()
        ref = f"refs/workspaces/{workspace_id}"
        repo.tree = tree
        repo.refs[ref] = tip
        answer = {"format_ver": 1, "workspace_id": workspace_id, "ref_name": ref,
                  "generation": body["generation"], "checkpoint_id": body["checkpoint_id"],
                  "base": body["base"], "snapshot_tip": tip, "tree": tree_id,
                  "created_at_ms": 1700000000000, "updated_at_ms": 1700000000001, "unknown_key": True}
        if self.ingest.settings["materialized_generation"] is not None:
            answer["materialized_generation"] = self.ingest.settings["materialized_generation"]
        repo.checkpoints[(workspace_id, body["checkpoint_id"])] = answer
        return _json(answer)

    def advance(self, job):
        status = job["status"]
        if status["state"] in ("committed", "failed"):
            return
        job["steps"] -= 1
        status["generation"] += 1
        if job["steps"] > 0:
            status.update(state="running", phase="applying")
        elif self.ingest.settings["job_error"] is not None:
            status.update(state="failed", phase=None, error=self.ingest.settings["job_error"])
        else:
            status.update(state="committed", phase=None, **job["final"])
            repo = job["repo"]
            repo.tree = job["tree_map"]
            repo.refs[job["ref"]] = job["final"]["commit"]

    async def job(self, job_id, query):
        job = self.ingest.jobs.get(job_id)
        if job is None:
            return web.Response(status=404, text=f"no job {job_id}")
        if "wait_generation" in query:
            try:
                wait, timeout_ms = int(query["wait_generation"]), int(query["timeout_ms"])
            except (KeyError, ValueError):
                return _bad("wait_generation and timeout_ms are numbers")
            if timeout_ms != 25000:
                return _bad("the long poll is held 25000 ms")
            # The job moves on while the poll is held, unless told to stall.
            if self.ingest.settings["job_stall_polls"] > 0:
                self.ingest.settings["job_stall_polls"] -= 1
            elif job["status"]["generation"] <= wait:
                self.advance(job)
        else:
            self.advance(job)
        return _json(job["status"])

    # -- merges ---------------------------------------------------------------------------

    async def merge(self, request, repo):
        try:
            body = json.loads(await request.read())
            ours, theirs = body["ours"], body["theirs"]
        except (ValueError, KeyError, TypeError):
            return _bad("expected ours and theirs")
        stats = {"trees_read": 2, "entries_compared": 4, "blobs_merged": 0, "wall_ms": 3}
        report = {"ours": ours, "theirs": theirs, "merge_base": repo.refs.get(ours),
                  "clean": not repo.merge_conflicts, "fast_forward": not repo.merge_conflicts,
                  "already_merged": repo.refs.get(ours) == repo.refs.get(theirs),
                  "changed_paths": len(repo.merge_conflicts), "conflicts": repo.merge_conflicts,
                  "stats": stats, "server_only": True}
        if repo.merge_conflicts:
            return _json(report, status=409)
        if body.get("mode") == "commit" and theirs in repo.refs:
            repo.refs[ours] = repo.refs[theirs]
            report["commit"] = repo.refs[theirs]
            report["fast_forwarded"] = True
        return _json(report)


def register(app, store, ingest):
    routes = Routes(store, ingest)

    async def presigned(request):
        return await routes.presigned_put(request)

    async def settings(request):
        ingest.settings.update(await request.json())
        return web.Response(text="ok")

    async def show(request):
        repo = store.get(request.match_info["project"], request.match_info["name"])
        if repo is None:
            raise web.HTTPNotFound(text="no such repository")
        return _json({"chunks": sorted(repo.chunks), "tokens": repo.tokens,
                      "blobs": {oid: blob_size(b) for oid, b in repo.blobs.items()},
                      "tree": repo.tree, "refs": repo.refs, "commits_taken": repo.commits_taken})

    app.router.add_put(PRESIGNED + "{pack_id}", presigned)
    app.router.add_post("/__fake__/storage/ingest", settings)
    app.router.add_get("/__fake__/storage/ingest/{project}/{name}", show)
    return routes
