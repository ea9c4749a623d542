"""Parts stored by a sink outside the fake (nginx in the publication
benchmark), one file per blob id in a directory.

Object storage verifies a body while it arrives; here the files are hashed
as they appear (a rename by the sink puts each one in place whole), on a
thread pool while the rest of the upload goes on, and publish waits only
for what is still being hashed. A file replaced after it was hashed is
hashed again: every verdict belongs to the file as publish finds it.
"""

import asyncio
import hashlib
import os
from concurrent.futures import ThreadPoolExecutor

# Hashing releases the interpreter lock: files are hashed side by side.
_HASHERS = ThreadPoolExecutor(max_workers=os.cpu_count() or 4)
_POLL_SECS = 0.005


def _identity(st):
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _hash(path):
    """(identity of the file hashed, its SHA-256 in hex), or None when it is gone."""
    try:
        with open(path, "rb") as f:
            identity = _identity(os.fstat(f.fileno()))
            return identity, hashlib.file_digest(f, "sha256").hexdigest()
    except FileNotFoundError:
        return None


class SinkDir:
    def __init__(self, path):
        self.path = path
        self.hashed = {}  # name -> (identity when scheduled, future of _hash)
        self.watching = True
        self.task = asyncio.get_running_loop().create_task(self._watch())

    def close(self):
        self.watching = False

    async def _watch(self):
        while self.watching:
            try:
                entries = list(os.scandir(self.path))
            except FileNotFoundError:
                entries = []
            for entry in entries:
                try:
                    self._hashing(entry.name, _identity(entry.stat()))
                except FileNotFoundError:
                    pass
            await asyncio.sleep(_POLL_SECS)

    def _hashing(self, name, identity):
        known = self.hashed.get(name)
        if known and known[0] == identity:
            return known[1]
        future = asyncio.get_running_loop().run_in_executor(_HASHERS, _hash, os.path.join(self.path, name))
        self.hashed[name] = (identity, future)
        return future

    async def refusal(self, blob_id, length):
        """Why the file named blob_id does not hold the blob, or None."""
        path = os.path.join(self.path, blob_id)
        while True:
            try:
                identity = _identity(os.stat(path))
            except FileNotFoundError:
                return f"upload {blob_id} never arrived"
            if identity[2] != length:
                return f"upload {blob_id} holds {identity[2]} bytes, not {length}"
            hashed = await self._hashing(blob_id, identity)
            if hashed is not None and hashed[0] == identity:
                break
            self.hashed.pop(blob_id, None)  # replaced while it was hashed
        if hashed[1] != blob_id:
            return f"upload {blob_id} does not match its blob id"
        return None
