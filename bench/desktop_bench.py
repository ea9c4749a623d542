#!/usr/bin/env python3
"""A 1280x800 screenshot as PNG, two clients of the same x11vnc on the same
Xvfb display, in one run:

- CloudSandboxDesktopClient.screenshot_png: through the fake proxy's
  websocket tunnel (the fake's bridge to the VNC port, a Python process of
  its own), RFB Raw, PNG at zlib level 6 with adaptive filters;
- vncdotool (a pure-Python VNC client): straight to the VNC port over TCP,
  no tunnel, its full-screen refresh, then Pillow's PNG of the screen
  (zlib level 6).

Each takes a full (non-incremental) update per shot on one connection it
keeps, the PNG built in memory. The shots alternate between the two, so
both meet the same load on a shared machine (figures are noisy there);
the medians are shown with the ratio. The tunnel is only on our side.

Our encoder deflates again only the bands of rows that changed since its
last screenshot, so a still screen would flatter it. Before every round
the screen changes the way it does between two shots of a program driving
a desktop, and the round waits until x11vnc has seen the change; three
runs, one per kind of change:

- the pointer moves (a click somewhere): a few rows;
- a window moves: a few hundred rows;
- the whole screen changes (a full-screen window comes and goes): every
  band is deflated again, as on a first shot.

    python3 bench/desktop_bench.py [--shots 30]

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
    # The window that covers the whole screen when it is mapped.
    cover = subprocess.Popen(["xlogo", "-geometry", "1280x800+0+0", "-bg", "white", "-fg", "purple",
                              "-name", "bench-cover"], env=env)
    wait_port(port)
    time.sleep(1.0)
    return [vnc, cover, *logos, xvfb], port, env


def check_png(png):
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    return png


def xdotool(env, *args):
    return subprocess.run(["xdotool", *args], env=env, check=True, capture_output=True, text=True).stdout


def changes(env):
    """The kinds of change, each a function of the round number."""
    logos = xdotool(env, "search", "--name", "^xlogo$").split()
    cover = xdotool(env, "search", "--name", "^bench-cover$").split()[0]
    xdotool(env, "windowunmap", "--sync", cover)

    def pointer(i):
        xdotool(env, "mousemove", str(200 + 37 * (i % 20)), str(150 + 23 * (i % 20)))

    def window(i):
        xdotool(env, "windowmove", logos[0], str(150 + 40 * (i % 2)), str(300 + 60 * (i % 2)))

    def screen(i):
        xdotool(env, "windowmap" if i % 2 == 0 else "windowunmap", "--sync", cover)

    return [("the pointer moves", pointer), ("a window moves", window), ("the whole screen changes", screen)]


def alternate(shots, sides, change):
    """Times each side once per round, in turns, after one warm-up shot
    each (the first update is the slow path on both sides). Before each
    round the screen changes, and the round waits until x11vnc has
    polled it (it looks every few milliseconds)."""
    for take in sides:
        take()
    times = [[] for _ in sides]
    sizes = [0 for _ in sides]
    last = [None for _ in sides]
    changed = [0 for _ in sides]
    for r in range(shots):
        change(r)
        time.sleep(0.15)
        for i, take in enumerate(sides):
            t = time.perf_counter()
            png = check_png(take())
            times[i].append(time.perf_counter() - t)
            sizes[i] = len(png)
            changed[i] += png != last[i]
            last[i] = png
    return [(statistics.median(t), n, c) for t, n, c in zip(times, sizes, changed)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shots", type=int, default=30)
    args = parser.parse_args()
    need("PIL", "pillow")
    api = need("vncdotool.api", "vncdotool")
    import corvinthal._cloud_sdk as sdk

    procs, port, env = start_display()
    results = []
    try:
        with FakePlatform() as fake:
            ours = sdk.CloudSandboxDesktopClient(fake.url, "bench", port=port)
            peer = api.connect(f"127.0.0.1::{port}")

            def vncdotool_png():
                peer.refreshScreen(incremental=False)
                out = io.BytesIO()
                peer.screen.save(out, "PNG")
                return out.getvalue()

            for name, change in changes(env):
                results.append((name, alternate(args.shots, [lambda: ours.screenshot_png(30.0), vncdotool_png], change)))
            ours.close()
            peer.disconnect()
            api.shutdown()
    finally:
        # Terminated, not killed: x11vnc removes its shared-memory segments
        # on the way out.
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()

    print(f"1280x800 screenshot to PNG, median of {args.shots}, shots in turns (shared machine: noisy):")
    for name, ((ours_time, ours_size, ours_changed), (peer_time, peer_size, _)) in results:
        print(f"  {name} ({ours_changed} of {args.shots} shots differ from the one before):")
        print(f"    CloudSandboxDesktopClient (websocket tunnel) {ours_time * 1000:8.1f} ms  ({ours_size} bytes)")
        print(f"    vncdotool + Pillow (direct TCP)              {peer_time * 1000:8.1f} ms  ({peer_size} bytes)")
        print(f"    ratio: {peer_time / ours_time:.2f}x faster (goal: 3x)")


if __name__ == "__main__":
    main()
