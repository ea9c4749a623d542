"""The in-memory model of the artifact storage service."""

import itertools
import time


class Repo:
    def __init__(self, project, name, kind="repository", default_branch="main", status="active"):
        self.project = project
        self.name = name
        self.kind = kind
        self.default_branch = default_branch
        self.status = status
        # Git side: ref name -> oid; operations in log order.
        self.refs = {}
        self.operations = []
        # Native side: the head, directory -> entries, snapshots in history order.
        self.head = {"generation": 0, "snapshot_id": None}
        self.entries = {}
        self.snapshots = []
        # (snapshot id or None, path) -> a file of the read road (reads.py).
        self.files = {}
        # Ingest side: chunks by hash, files uploaded whole by token, blobs by
        # id (and by the chunk lists they were assembled from), the committed tree (path -> blob id), merge conflicts to report
        # and the conflict records of merge commits.
        self.chunks = {}
        self.file_uploads = {}
        self.tokens = {}
        self.blobs = {}  # blob id -> bytes, or [chunk bytes] it was assembled from
        self.chunk_lists = {}  # chunk hashes of a file, in order -> its blob id
        self.tree = {}
        self.merge_conflicts = []
        self.conflict_records = {}
        # Commits taken (one per idempotency key) and workspace checkpoints
        # by (workspace, checkpoint id).
        self.commits_taken = 0
        self.checkpoints = {}

    def describe(self):
        return {
            "name": self.name,
            "full_name": f"{self.project}/{self.name}",
            "default_branch": self.default_branch,
            "status": self.status,
            "kind": self.kind,
        }

    def branches(self):
        prefix = "refs/heads/"
        return [
            {"name": ref[len(prefix):], "ref_name": ref, "oid": oid}
            for ref, oid in self.refs.items()
            if ref.startswith(prefix)
        ]

    def snapshot(self, snapshot_id):
        for s in self.snapshots:
            if s["snapshot_id"].lower() == snapshot_id.lower():
                return s
        return None


class Store:
    def __init__(self):
        self.reset()

    def reset(self):
        self.repos = {}  # (project, name) -> Repo
        self.page_size = 1000
        self.ids = itertools.count(1)
        # blob id -> (bytes, signature): what signed read URLs serve (reads.py).
        self.blobs = {}

    def get(self, project, name):
        return self.repos.get((project, name))

    def create(self, project, name, **fields):
        repo = Repo(project, name, **fields)
        self.repos[(project, name)] = repo
        return repo

    def delete(self, project, name):
        return self.repos.pop((project, name), None) is not None

    def in_project(self, project, kind=None):
        return [
            r for (p, _), r in sorted(self.repos.items())
            if p == project and (kind is None or r.kind == kind)
        ]

    def log(self, repo, kind, actor="fake"):
        repo.operations.append(
            {
                "op_id": f"op-{next(self.ids)}",
                "repo": f"{repo.project}/{repo.name}",
                "actor": actor,
                "at_secs": int(time.time()),
                "kind": kind,
                "result": "ok",
                "refs": [],
                "pack_ids": [],
                "old_pack_ids": [],
                "old_pack_count": 0,
                "object_count": 0,
                "pack_bytes": 0,
            }
        )


def page(items, after, limit, key):
    """One page of `items` after the cursor `after` (the key of the last item
    of the previous page): (items, next cursor or None)."""
    start = 0
    if after is not None:
        keys = [key(i) for i in items]
        start = keys.index(after) + 1 if after in keys else len(items)
    chunk = items[start:start + limit]
    more = start + limit < len(items)
    return chunk, (key(chunk[-1]) if more and chunk else None)
