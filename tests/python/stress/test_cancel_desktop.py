"""Cancellation stress for the desktop client, on demand
(CORVINTHAL_STRESS=1): connects and screenshots of a large real desktop
cut off at random points by a signal whose handler raises (the way Ctrl-C
ends a call), then the session used again, closed, or dropped while the
screenshot's PNG bands may still be deflating on the pool. Meant to run
under scripts/sanitize; it prints how many calls it cancelled.

CORVINTHAL_STRESS_SECS sets how long it runs (60 by default)."""

import os
import random
import shutil
import signal
import struct
import time

import pytest

from test_cloud_sandbox_desktop_client import PEERS, Display

pytestmark = [
    pytest.mark.skipif(os.environ.get("CORVINTHAL_STRESS") != "1", reason="on demand: CORVINTHAL_STRESS=1"),
    pytest.mark.skipif(any(shutil.which(p) is None for p in PEERS), reason="the X peers are not installed"),
]

WIDTH, HEIGHT = 2560, 1600
# x11vnc itself may take seconds to serve a new client after others left in
# the middle of a large update: the connects are given time for that.
CONNECT_SECS = 60.0
UNUSABLE = "desktop session is unusable"


class Cancelled(Exception):
    pass


class Canceller:
    """Arms a one-shot timer whose signal cancels the call in progress: the
    handler raises only while a call is armed."""

    def __init__(self):
        self.armed = False
        self.previous = signal.signal(signal.SIGALRM, self._fire)

    def _fire(self, *_):
        if self.armed:
            self.armed = False
            raise Cancelled()

    def call(self, delay, fn, *args):
        self.armed = True
        signal.setitimer(signal.ITIMER_REAL, delay)
        try:
            return fn(*args)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            self.armed = False

    def restore(self):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous)


@pytest.fixture(scope="module")
def big_display():
    d = Display(size=f"{WIDTH}x{HEIGHT}")
    d.spawn("xlogo", "-geometry", "900x700+100+80", "-bg", "red", "-fg", "blue")
    d.vnc_port = d.vnc()
    yield d
    d.stop()


def png_size(png):
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", png[16:24])


def test_cancelled_desktop_calls(sdk, fake_platform, big_display):
    rng = random.Random(os.environ.get("CORVINTHAL_STRESS_SEED", "desktop"))
    deadline = time.monotonic() + float(os.environ.get("CORVINTHAL_STRESS_SECS", "60"))
    counts = dict.fromkeys(["connect_cancelled", "shot_cancelled", "input_cancelled", "shots", "unusable",
                            "closed_after_cancel", "dropped_after_cancel"], 0)
    canceller = Canceller()
    client = None
    try:
        while time.monotonic() < deadline:
            if client is None:
                # A connect takes a probe, a tunnel and a handshake: most
                # are let through.
                delay = rng.uniform(0, 0.5) if rng.random() < 0.3 else 0
                try:
                    client = canceller.call(delay, sdk.CloudSandboxDesktopClient, fake_platform.url, "desk-1",
                                            big_display.vnc_port, None, True, CONNECT_SECS)
                except Cancelled:
                    counts["connect_cancelled"] += 1
                    continue
            if rng.random() < 0.15:
                try:
                    canceller.call(rng.uniform(0, 0.1), client.move_mouse, rng.randrange(WIDTH), rng.randrange(HEIGHT))
                except Cancelled:
                    counts["input_cancelled"] += 1
                except sdk.CloudSandboxClientError as e:
                    assert UNUSABLE in e.args[2], e.args
                continue
            # Some go unarmed: under a sanitizer a screenshot takes longer
            # than any delay here.
            delay = rng.uniform(0, 0.15) if rng.random() < 0.7 else 0
            try:
                assert png_size(canceller.call(delay, client.screenshot_png, 10.0)) == (WIDTH, HEIGHT)
                counts["shots"] += 1
                continue
            except Cancelled:
                counts["shot_cancelled"] += 1
            except sdk.CloudSandboxClientError as e:
                # Left inside a server message by an earlier cancellation.
                assert UNUSABLE in e.args[2], e.args
                counts["unusable"] += 1
                client.close()
                client = None
                continue
            what = rng.random()
            if what < 0.3:
                client.close()
                client = None
                counts["closed_after_cancel"] += 1
            elif what < 0.5:
                client = None  # dropped with its bands perhaps still deflating
                counts["dropped_after_cancel"] += 1
        if client is not None:
            client.close()
    finally:
        canceller.restore()
    cancelled = counts["connect_cancelled"] + counts["shot_cancelled"] + counts["input_cancelled"]
    print(f"\ndesktop cancellation stress: {cancelled} cancellations; " + ", ".join(f"{k} {v}" for k, v in counts.items()))
    assert counts["shot_cancelled"] > 0 and counts["shots"] > 0
