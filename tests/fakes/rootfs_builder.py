#!/usr/bin/env python3
"""A stand-in for the platform's rootfs builder program, run by the fake
sandbox proxy as `python3 rootfs_builder.py [WORDS...] --spec PATH
--metadata-out PATH`.

It reads its spec, records what it saw in "seen.json" beside the metadata
(its arguments, its working directory, the build spec as read, the build spec file's
mode, the unpacked context's files), prints lines and ends as the build spec's
"fakeBuilder" member says:

    {"stdout": ["line", ...], "stderr": ["line", ...],
     "exit": 0,                 exit status (default 0)
     "kill": 9,                 end by this signal instead
     "sleep": 0.5,              seconds to wait before ending
     "metadata": {...}}         metadata.json (default: an ordinary
                                snapshot at the build spec's snapshotUri)

The spec's other members are the platform's and the SDK's.
"""

import json
import os
import signal
import stat
import sys
import time


def main(argv):
    spec_path = argv[argv.index("--spec") + 1]
    metadata_path = argv[argv.index("--metadata-out") + 1]
    with open(spec_path, encoding="utf-8") as f:
        text = f.read()
    spec = json.loads(text)
    behaviour = spec.get("fakeBuilder") or {}
    context = spec.get("contextDir", "")
    context_here = os.path.join(os.path.dirname(os.path.dirname(metadata_path)), "build", "context")
    files = []
    if os.path.isdir(context_here):
        for root, _, names in os.walk(context_here):
            files += [os.path.relpath(os.path.join(root, n), context_here) for n in names]
    seen = {
        "argv": argv,
        "cwd": os.getcwd(),
        "spec_text": text,
        "spec_mode": oct(stat.S_IMODE(os.stat(spec_path).st_mode)),
        "context_dir": context,
        "context_files": sorted(files),
        "path": os.environ.get("PATH"),
    }
    with open(os.path.join(os.path.dirname(metadata_path), "seen.json"), "w", encoding="utf-8") as f:
        json.dump(seen, f)
    for line in behaviour.get("stdout", []):
        print(line, flush=True)
    for line in behaviour.get("stderr", []):
        print(line, file=sys.stderr, flush=True)
    time.sleep(behaviour.get("sleep", 0))
    metadata = behaviour.get("metadata")
    if metadata is None:
        metadata = {
            "snapshot_uri": spec.get("snapshotUri"),
            "snapshot_format_version": "v3",
            "snapshot_size_bytes": 4096,
            "rootfs_disk_bytes": spec.get("rootfsDiskBytes"),
        }
    with open(metadata_path, "w", encoding="utf-8") as f:
        json.dump(metadata, f)
    if "kill" in behaviour:
        os.kill(os.getpid(), behaviour["kill"])
    return behaviour.get("exit", 0)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
