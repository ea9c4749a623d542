#!/usr/bin/env python3
"""A 1280x800 screenshot as PNG: CloudSandboxDesktopClient through the fake
proxy's websocket tunnel, beside vncdotool (a pure-Python VNC client)
connected straight to the same x11vnc on the same Xvfb display, in one run.
Each side takes N full screenshots on one connection (a fresh full update
each time, encoded as PNG in memory); the median time is shown with the
ratio.

    python3 bench/desktop_bench.py [--shots 20]

vncdotool and Pillow are installed with pip when missing; Xvfb, x11vnc and
xlogo come from scripts/lib/setup.sh.
"""

import argparse
import importlib
import io
import os
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from fakes.client import FakePlatform  # noqa: E402


def need(module, package):
    try:
        return importlib.import_module(module)
    except ImportError:
        subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", package])
        return importlib.import_module(module)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError("x11vnc did not listen")


def start_display():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=[w], stderr=subprocess.DEVNULL)
    os.close(w)
    text = b""
    while not text.endswith(b"\n"):
        text += os.read(r, 16)
    os.close(r)
    display = ":" + text.decode().strip()
    env = {**os.environ, "DISPLAY": display}
    # A screen with something on it, so that the PNGs are not trivial.
    logos = [subprocess.Popen(["xlogo", "-geometry", f"{300 + 60 * i}x{200 + 40 * i}+{150 * i}+{90 * i}",
                               "-bg", bg, "-fg", fg], env=env)
             for i, (bg, fg) in enumerate([("red", "blue"), ("yellow", "black"), ("white", "green"), ("gray", "navy")])]
    port = free_port()
    vnc = subprocess.Popen(["x11vnc", "-display", display, "-rfbport", str(port), "-localhost", "-forever",
                            "-shared", "-nopw", "-quiet", "-defer", "0", "-wait", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    time.sleep(1.0)
    return [vnc, *logos, xvfb], port


def timed(shots, take):
    take()  # warm: the first update is the slow path on both sides
    times = []
    for _ in range(shots):
        t = time.perf_counter()
        png = take()
        times.append(time.perf_counter() - t)
        assert png[:8] == b"\x89PNG\r\n\x1a\n"
    return statistics.median(times), len(png)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shots", type=int, default=20)
    args = parser.parse_args()
    need("PIL", "pillow")
    api = need("vncdotool.api", "vncdotool")
    import corvinthal._cloud_sdk as sdk

    procs, port = start_display()
    try:
        with FakePlatform() as fake:
            ours = sdk.CloudSandboxDesktopClient(fake.url, "bench", port=port)
            ours_time, ours_size = timed(args.shots, lambda: ours.screenshot_png(30.0))
            ours.close()

        peer = api.connect(f"127.0.0.1::{port}")

        def vncdotool_png():
            peer.refreshScreen(incremental=False)
            out = io.BytesIO()
            peer.screen.save(out, "PNG")
            return out.getvalue()

        peer_time, peer_size = timed(args.shots, vncdotool_png)
        peer.disconnect()
        api.shutdown()
    finally:
        for p in procs:
            p.kill()

    print(f"1280x800 screenshot, median of {args.shots}:")
    print(f"  CloudSandboxDesktopClient (tunnel) {ours_time * 1000:8.1f} ms  ({ours_size} bytes)")
    print(f"  vncdotool (direct TCP)             {peer_time * 1000:8.1f} ms  ({peer_size} bytes)")
    print(f"  ratio: {peer_time / ours_time:.2f}x faster (goal: 3x)")


if __name__ == "__main__":
    main()
