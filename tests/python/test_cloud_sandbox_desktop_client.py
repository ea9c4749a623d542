"""CloudSandboxDesktopClient against a real VNC server: x11vnc on an Xvfb
display, reached through the fake proxy's tunnel (a bridge to the port)
after the fake's real /dev/tcp probe. Screenshots are compared pixel by
pixel with what the X server itself shows; pointer and keys are checked
with xdotool and xev."""

import inspect
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from helpers import wait_until

PEERS = ["Xvfb", "x11vnc", "xdotool", "xlogo", "xev"]
pytestmark = pytest.mark.skipif(
    any(shutil.which(p) is None for p in PEERS), reason="the X peers are not installed"
)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Display:
    def __init__(self, size="320x240"):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{size}x24", "-nolisten", "tcp"],
            pass_fds=[w], stderr=subprocess.DEVNULL,
        )
        os.close(w)
        text = b""
        while not text.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            text += chunk
        os.close(r)
        self.name = ":" + text.decode().strip()
        self.env = {**os.environ, "DISPLAY": self.name}
        self.children = []

    def run(self, *argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=10).stdout

    def spawn(self, *argv, **kw):
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, **kw)
        self.children.append(p)
        return p

    def vnc(self, password=None):
        port = free_port()
        args = ["x11vnc", "-display", self.name, "-rfbport", str(port), "-localhost", "-forever",
                "-shared", "-quiet", "-nocursor"]
        args += ["-passwd", password] if password else ["-nopw"]
        self.spawn(*args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: port_open(port))
        return port

    def grab(self):
        from PIL import ImageGrab

        return ImageGrab.grab(xdisplay=self.name).convert("RGBA")

    def stop(self):
        # Terminated, not killed: x11vnc removes its shared-memory segments
        # on the way out, and killed ones pile up until the system has none.
        for p in self.children + [self.proc]:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


@pytest.fixture(scope="module")
def display():
    d = Display()
    # Something to see: a coloured logo window away from the origin.
    d.spawn("xlogo", "-geometry", "120x90+30+40", "-bg", "red", "-fg", "blue")
    d.vnc_port = d.vnc()
    d.locked_port = d.vnc(password="s3cret")
    wait_until(lambda: d.run("xdotool", "search", "--class", "xlogo").strip() != "")
    yield d
    d.stop()


def desktop(sdk, fake, port, **kw):
    return sdk.CloudSandboxDesktopClient(fake.url, "desk-1", port=port, **kw)


def test_screenshot_matches_the_x_server(sdk, fake_platform, display):
    from PIL import Image

    client = desktop(sdk, fake_platform, display.vnc_port)
    assert (client.width, client.height) == (320, 240)
    png = client.screenshot_png(10.0)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert png[24:26] == b"\x08\x06"  # depth 8, RGBA
    shot = Image.open(io.BytesIO(png))
    assert shot.mode == "RGBA" and shot.size == (320, 240)
    assert shot.tobytes() == display.grab().tobytes()
    assert (255, 0, 0, 255) in [colour for _, colour in shot.getcolors(1 << 16)]  # the logo's background
    # The probe ran bash against the port; the tunnel named the sandbox.
    reqs = fake_platform.requests()
    assert any(r["path"] == "/api/v1/processes/run" and f"/dev/tcp/127.0.0.1/{display.vnc_port}".encode() in r["body"]
               for r in reqs)
    upgrade = [r for r in reqs if r["path"] == "/api/v1/tunnels/tcp"][-1]
    assert upgrade["query"] == f"port={display.vnc_port}"
    assert fake_platform.header(upgrade, "Host") == "desk-1.local"
    client.close()


def test_pointer_and_keys_reach_the_desktop(sdk, fake_platform, display):
    client = desktop(sdk, fake_platform, display.vnc_port)
    client.move_mouse(17, 23)
    wait_until(lambda: "x:17 y:23" in display.run("xdotool", "getmouselocation"))
    client.click("left", x=200, y=150)
    wait_until(lambda: "x:200 y:150" in display.run("xdotool", "getmouselocation"))

    # xev reports the keys typed into its window (focus follows the pointer).
    xev = display.spawn("xev", "-geometry", "100x100+200+120", "-event", "keyboard",
                        stdout=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(xev.stdout), daemon=True)
    reader.start()
    time.sleep(0.5)
    client.move_mouse(250, 170)
    time.sleep(0.3)
    client.type_text("aB")
    client.press(["ctrl", "F5"])
    client.key_down("Enter")
    client.key_up("enter")
    time.sleep(0.5)
    xev.kill()
    reader.join(5)
    pressed = [l for l in lines if "keysym" in l]
    text = "".join(pressed)
    for name in ["(keysym 0x61, a)", "(keysym 0x42, B)", "Control_L", "F5", "Return"]:
        assert name in text, (name, text)
    client.close()


def test_password_authentication(sdk, fake_platform, display):
    client = desktop(sdk, fake_platform, display.locked_port, password="s3cret", shared=False)
    assert len(client.screenshot_png(10.0)) > 100
    client.close()
    with pytest.raises(sdk.CloudSandboxClientError) as wrong:
        desktop(sdk, fake_platform, display.locked_port, password="nope")
    assert wrong.value.args[0] == "internal" and wrong.value.args[1] is None
    assert wrong.value.args[2].startswith("Client error: VNC security negotiation failed: ")
    with pytest.raises(sdk.CloudSandboxClientError) as none:
        desktop(sdk, fake_platform, display.locked_port)
    assert none.value.args == (
        "internal", None,
        "Client error: VNC server requires password authentication but no password was provided",
    )


def test_after_close_the_size_stays_and_the_tunnel_refuses(sdk, fake_platform, display):
    client = desktop(sdk, fake_platform, display.vnc_port)
    client.close()
    assert (client.width, client.height) == (320, 240)
    with pytest.raises(sdk.CloudSandboxClientError) as e:
        client.screenshot_png(1.0)
    assert "desktop tunnel websocket error" in e.value.args[2]
    with pytest.raises(sdk.CloudSandboxClientError):
        client.close()


# Limits and delays past what the clock can count mean "wait long": the
# session connects and captures, and double_click pauses after its first
# click. Run apart: the call keeps the interpreter lock while it pauses.
PAUSE_FOR_EVER = """
    import sys
    import corvinthal._cloud_sdk as m

    client = m.CloudSandboxDesktopClient(sys.argv[1], "desk-1", port=int(sys.argv[2]), connect_timeout_sec=1e18)
    assert client.screenshot_png(1.8e19)[:4] == b"\\x89PNG"
    print("clicking", flush=True)
    client.double_click(x=5, y=5, delay_ms=int(sys.argv[3]))
    print("returned", flush=True)
"""


def test_limits_too_long_for_the_clock_wait_long(fake_platform, display):
    children = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(PAUSE_FOR_EVER), fake_platform.url,
                                  str(display.vnc_port), str(delay)], stdout=subprocess.PIPE, text=True)
                for delay in (9_300_000_000_000, 2**63, 2**64 - 1)]
    try:
        for child in children:
            assert child.stdout.readline() == "clicking\n"
        time.sleep(1.5)
        assert [child.poll() for child in children] == [None, None, None]
    finally:
        for child in children:
            child.kill()
            child.wait()


# A client made before a fork: in the child every call fails at once with
# the usage error, and letting the object go at exit touches nothing of the
# parent's session, which goes on working.
FORK_THEN_USE = """
    import json, os, signal, sys
    import corvinthal._cloud_sdk as m

    signal.alarm(20)
    client = m.CloudSandboxDesktopClient(sys.argv[1], "desk-1", port=int(sys.argv[2]))
    client.screenshot_png(10.0)
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        errors = {}
        calls = {"screenshot_png": lambda: client.screenshot_png(5.0), "move_mouse": lambda: client.move_mouse(1, 1),
                 "press": lambda: client.press(["a"]), "width": lambda: client.width, "close": client.close}
        for name, call in calls.items():
            try:
                call()
            except m.CloudSandboxClientError as e:
                errors[name] = list(e.args)
        print(json.dumps(errors), flush=True)
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    png = client.screenshot_png(10.0)
    client.close()
    print(json.dumps({"child_status": status, "parent_png": len(png) > 0}), flush=True)
"""


def test_a_client_made_before_a_fork_refuses_the_child(fake_platform, display):
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(FORK_THEN_USE), fake_platform.url, str(display.vnc_port)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    child, parent = (json.loads(line) for line in r.stdout.splitlines())
    assert sorted(child) == ["close", "move_mouse", "press", "screenshot_png", "width"]
    for kind, status, message in child.values():
        assert (kind, status) == ("sdk_usage", None)
        assert "create the client after the fork" in message
    assert parent == {"child_status": 0, "parent_png": True}


def test_argument_checks(sdk, fake_platform, display):
    client = desktop(sdk, fake_platform, display.vnc_port)
    E = sdk.CloudSandboxClientError
    cases = [
        (lambda: client.click(button=None), TypeError, None),
        (lambda: client.move_mouse(-1, 0), OverflowError, "out of range integral type conversion attempted"),
        (lambda: client.move_mouse(0, 70000), OverflowError, "out of range integral type conversion attempted"),
        (lambda: client.scroll(2**31), OverflowError, "out of range integral type conversion attempted"),
        (lambda: client.double_click(delay_ms=None), TypeError, None),
        (lambda: client.press("ab"), TypeError, None),
        (lambda: client.press([]), E, ("internal", None, "Client error: desktop press requires at least one key")),
        (lambda: client.screenshot_png(0), E, ("sdk_usage", None, "timeout_sec must be a positive finite number")),
        (lambda: client.screenshot_png(float("nan")), E, ("sdk_usage", None, "timeout_sec must be a positive finite number")),
        (lambda: client.click(x=1), E, ("internal", None,
                                        "Client error: desktop pointer actions require both x and y when specifying coordinates")),
        (lambda: client.mouse_press("side"), E, ("internal", None,
                                                 "Client error: unsupported mouse button `side`; expected left, middle, or right")),
        (lambda: client.move_mouse(320, 0), E, ("internal", None,
                                                "Client error: mouse x coordinate 320 is outside desktop width 320")),
        (lambda: client.key_down("\t"), E, ("internal", None, "Client error: desktop key name cannot be empty")),
        (lambda: client.type_text("a\x1bb"), E, ("internal", None,
                                                 "Client error: unsupported control character U+001B for desktop typing")),
    ]
    for call, kind, expected in cases:
        with pytest.raises(kind) as e:
            call()
        if isinstance(expected, tuple):
            assert e.value.args == expected
        elif expected:
            assert str(e.value) == expected
    client.click()
    client.double_click(x=5, y=5, delay_ms=0)
    client.scroll(-2, 10, 10)
    with pytest.raises(AttributeError):
        client.width = 3
    client.close()


def test_constructor_checks(sdk, fake_platform):
    C = sdk.CloudSandboxDesktopClient
    with pytest.raises(sdk.CloudSandboxClientError) as bad_url:
        C("not a url", "sb", connect_timeout_sec=0)
    assert bad_url.value.args[0] == "internal" and "not a url" in bad_url.value.args[2]
    with pytest.raises(sdk.CloudSandboxClientError) as zero:
        C(fake_platform.url, "sb", connect_timeout_sec=0)
    assert zero.value.args == ("sdk_usage", None, "connect_timeout_sec must be a positive finite number")
    for kw in [{"port": None}, {"shared": None}, {"connect_timeout_sec": None}]:
        with pytest.raises(TypeError):
            C(fake_platform.url, "sb", **kw)
    with pytest.raises(OverflowError):
        C(fake_platform.url, "sb", port=65536)
    # Nothing listens: the probe fails until the time limit.
    started = time.monotonic()
    with pytest.raises(sdk.CloudSandboxClientError) as timeout:
        C(fake_platform.url, "sb", port=free_port(), connect_timeout_sec=0.5, organization_id="org")
    assert timeout.value.args == ("internal", None,
                                  "Client error: timed out while connecting desktop session after 0.50s")
    assert time.monotonic() - started < 5
    probes = [r for r in fake_platform.requests() if r["path"] == "/api/v1/processes/run"]
    assert probes and all(fake_platform.header(r, "X-Forwarded-Organization-Id") is None for r in probes)


def test_class_surface(sdk):
    C = sdk.CloudSandboxDesktopClient
    assert str(inspect.signature(C)) == (
        "(proxy_url, sandbox_id, port=5901, password=None, shared=True, connect_timeout_sec=10.0, "
        "api_key=None, organization_id=None, project_id=None, user_agent=None)"
    )
    methods = ["close", "screenshot_png", "move_mouse", "mouse_press", "mouse_release", "click",
               "double_click", "scroll", "key_down", "key_up", "press", "type_text"]
    assert [n for n in C.__dict__ if not n.startswith("_") and n not in ("width", "height")] == methods
    assert str(inspect.signature(C.double_click)) == "(self, /, button='left', x=None, y=None, delay_ms=50)"
    assert str(inspect.signature(C.scroll)) == "(self, /, steps, x=None, y=None)"
    assert C.width.__doc__ in ("", None) and C.height.__doc__ in ("", None)
