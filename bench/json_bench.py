#!/usr/bin/env python3
"""Decode and re-encode a 10,000-item list of sandbox descriptions with the
native record codec and with Python's json module, on the same bytes, and
print the throughput of both and their ratio.

    python3 bench/json_bench.py [--tool build/dev/bench/json_codec_bench] [--items N]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time


def generate(n):
    items = []
    for i in range(n):
        items.append({
            "sandbox_id": f"sb-{i:06d}-4f1c9a",
            "namespace": "default",
            "status": "running" if i % 3 else "terminated",
            "image": "python:3.12-slim",
            "resources": {"cpus": 0.5 + i % 8, "memory_mb": 512 + i % 4096, "disk_mb": 10240},
            "timeout_secs": 3600,
            "entrypoint": ["python", "-m", "app"],
            "network_policy": {"allow_internet_access": bool(i % 2),
                               "allow_out": ["10.0.0.0/8"], "deny_out": []},
            "pool_id": None, "outcome": None, "termination_reason": None,
            "error_details": None,
            "created_at": f"2024-05-0{i % 9 + 1}T12:34:56.789Z",
            "terminated_at": None,
            "name": f"worker-{i}",
            "routing_hint": f"r{i % 17}",
            "allow_unauthenticated_access": False,
            "exposed_ports": [8080, 9000 + i % 1000],
            "ingress_endpoint": f"sb-{i:06d}.sandboxes.example",
            "sandbox_url": None,
            "file_systems": [{"file_system_id": f"fs-{i}", "mount_path": "/data",
                              "read_only": True}],
        })
    return json.dumps({"sandboxes": items}, separators=(",", ":")).encode()


def python_best(data, rounds):
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        out = json.dumps(json.loads(data), separators=(",", ":"))
        best = min(best, time.perf_counter() - t0)
    return best, len(out)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser()
    p.add_argument("--tool", default=os.path.join(root, "build", "dev", "bench", "json_codec_bench"))
    p.add_argument("--items", type=int, default=10000)
    p.add_argument("--rounds", type=int, default=10)
    args = p.parse_args()

    data = generate(args.items)
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        f.write(data)
        path = f.name
    try:
        res = subprocess.run([args.tool, path, "--rounds", str(args.rounds)],
                             check=True, capture_output=True, text=True)
    finally:
        os.unlink(path)
    figures = dict(line.split(": ", 1) for line in res.stdout.splitlines() if ": " in line)
    native_mb_s = float(figures["native_mb_per_s"])

    py_seconds, _ = python_best(data, args.rounds)
    py_mb_s = len(data) / 1e6 / py_seconds

    print(f"input: {len(data)} bytes, {figures['items']} items")
    print(f"native decode+encode: {native_mb_s:.1f} MB/s")
    print(f"python json.loads+dumps: {py_mb_s:.1f} MB/s")
    print(f"ratio native/python: {native_mb_s / py_mb_s:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
