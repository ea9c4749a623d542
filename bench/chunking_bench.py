#!/usr/bin/env python3
"""Throughput of chunk_source over 1 GiB with all cores, beside sha256sum and
zstd -3 -T0 on the same bytes in the same run.

    bench/chunking_bench.py [--build build/dev] [--gib 1] [--sizes 16384,65536,262144]

The data (random bytes with repeated regions, in files of 16 MiB) lives in a
temporary directory that is removed at the end. Every program reads the files
from the page cache: they are read once before the first measurement.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

FILE_BYTES = 16 << 20
BLOCK = 256 << 10


def generate(directory, total, seed=1):
    """Files of FILE_BYTES: most blocks fresh random bytes, about one in four
    a copy of earlier bytes at an unaligned offset, so chunks recur."""
    rng = random.Random(seed)
    history = bytearray()
    paths = []
    for i in range(total // FILE_BYTES):
        out = bytearray()
        while len(out) < FILE_BYTES:
            if len(history) > 4 * BLOCK and rng.random() < 0.25:
                start = rng.randrange(0, len(history) - BLOCK)
                out += history[start:start + BLOCK]
            else:
                block = os.urandom(BLOCK)
                out += block
                if len(history) < (64 << 20):
                    history += block
        path = os.path.join(directory, f"part-{i:04d}.bin")
        with open(path, "wb") as f:
            f.write(out[:FILE_BYTES])
        paths.append(path)
    return paths


def timed(argv, **kw):
    t0 = time.perf_counter()
    proc = subprocess.run(argv, check=True, **kw)
    return time.perf_counter() - t0, proc


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(root, "build", "dev"))
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--sizes", default="16384,65536,262144", help="min,avg,max")
    args = ap.parse_args()

    driver = os.path.join(args.build, "bench", "chunk_sources")
    if not os.access(driver, os.X_OK):
        sys.exit(f"{driver} not built (configure with -DCORVINTHAL_BUILD_BENCH=ON)")
    for tool in ("sha256sum", "zstd", "xargs"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found")
    cores = os.cpu_count() or 1
    sizes = args.sizes.split(",")

    with tempfile.TemporaryDirectory(prefix="cvt-chunk-bench-") as tmp:
        total = int(args.gib * (1 << 30)) // FILE_BYTES * FILE_BYTES
        print(f"generating {total / (1 << 30):.2f} GiB in {total // FILE_BYTES} files ...", flush=True)
        files = generate(tmp, total)
        subprocess.run(["cat", *files], check=True, stdout=subprocess.DEVNULL)
        mb = total / 1e6

        rows = []
        secs, proc = timed([driver, *sizes, *files], stdout=subprocess.PIPE, text=True)
        figures = dict(kv.split("=") for kv in proc.stdout.split())
        rows.append((f"chunk_source, {figures['tasks_at_once']} tasks", float(figures["seconds"])))
        secs, _ = timed(["sha256sum", *files], stdout=subprocess.DEVNULL)
        rows.append(("sha256sum, 1 process", secs))
        secs, _ = timed(["xargs", "-P", str(cores), "-n", "1", "sha256sum"],
                        input="\n".join(files).encode(), stdout=subprocess.DEVNULL)
        rows.append((f"sha256sum, {cores} processes", secs))
        secs, _ = timed(["zstd", "-q", "-3", "-T0", "-c", *files], stdout=subprocess.DEVNULL)
        rows.append(("zstd -3 -T0", secs))

        sha_core = mb / rows[1][1]
        print(f"sizes min/avg/max {'/'.join(sizes)}, {cores} cores, {mb:.0f} MB")
        for name, s in rows:
            print(f"  {name:<28} {mb / s:8.0f} MB/s  {s:7.3f} s")
        print(f"  chunk_source vs sha256sum per core x {cores}: "
              f"{mb / rows[0][1] / (sha_core * cores):.2f}")
        print(f"  chunks {figures['chunks']}, distinct bytes {int(figures['distinct_bytes']) / 1e6:.0f} MB "
              f"of {mb:.0f} MB, peak RSS of the chunking process {figures['peak_rss_mb']} MB")


if __name__ == "__main__":
    main()
