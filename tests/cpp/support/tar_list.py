"""Lists a tar or tar.gz archive with Python's tarfile, one member a line:
name, type, mode, size, uid, gid, mtime, content (repr for small members,
else sha256). With --header, reads one 512-byte header from standard input
and prints its name, size, uid, gid and mtime instead."""
import hashlib
import sys
import tarfile

if sys.argv[1] == "--header":
    info = tarfile.TarInfo.frombuf(sys.stdin.buffer.read(512), "utf-8", "surrogateescape")
    print(info.name, info.size, info.uid, info.gid, info.mtime, oct(info.mode), sep="\t")
    sys.exit(0)

with tarfile.open(sys.argv[1], "r:*") as tf:
    for m in tf.getmembers():
        content = ""
        if m.isfile():
            data = tf.extractfile(m).read()
            content = repr(data) if len(data) <= 64 else "sha256:" + hashlib.sha256(data).hexdigest()
        kind = "file" if m.isfile() else "dir" if m.isdir() else "other:" + repr(m.type)
        print(m.name, kind, oct(m.mode), m.size, m.uid, m.gid, m.mtime, content, sep="\t")
