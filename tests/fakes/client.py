"""Starts the fake platform (server.py) in a process of its own and drives it
over its control routes. The fake runs outside the test process so that
calls that hold the interpreter lock while they wait still get answers."""

import base64
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")


class FakePlatform:
    def __init__(self, tls=None):
        """`tls`: (certificate file, key file) to serve over TLS as well, on
        the port `tls_port`."""
        self._dir = tempfile.TemporaryDirectory(prefix="cvt-fake-")
        port_file = os.path.join(self._dir.name, "port")
        tls_port_file = os.path.join(self._dir.name, "tls-port")
        self._log = open(os.path.join(self._dir.name, "log"), "wb")
        extra = ["--tls-cert", tls[0], "--tls-key", tls[1], "--tls-port-file", tls_port_file] if tls else []
        # A sanitizer's runtime preloaded into the tests (scripts/sanitize)
        # is not for the fake: the tools it runs (b3sum, zstd) are not built
        # for it, and ThreadSanitizer fails them on what it cannot see.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self._proc = subprocess.Popen(
            [sys.executable, SERVER, "--port-file", port_file] + extra,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=self._log,
            stderr=subprocess.STDOUT,
        )
        deadline = time.monotonic() + 15
        while not os.path.exists(port_file):
            if self._proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the fake platform did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())
        self.url = f"http://127.0.0.1:{self.port}"
        self.tls_port = None
        if tls:
            with open(tls_port_file) as f:
                self.tls_port = int(f.read())

    def _call(self, method, route, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request(self.url + "/__fake__/" + route, data=data, method=method)
        # The control channel never goes through a proxy of the environment.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=30) as resp:
            return resp.read()

    def control(self, method, route, payload=None):
        """A control route of a service module, its answer as bytes."""
        return self._call(method, route, payload)

    def script(self, *answers):
        """Queue scripted answers (dicts as server.py documents them)."""
        self._call("POST", "script", {"answers": list(answers)})

    def reset(self):
        self._call("POST", "reset", {})

    def requests(self):
        """Every recorded request: method, path, query (raw), headers (list of
        pairs), body (bytes)."""
        out = json.loads(self._call("GET", "requests"))
        for r in out:
            r["body"] = base64.b64decode(r.pop("body_b64"))
        return out

    def header(self, request, name):
        """The first value of a header of a recorded request, or None."""
        for k, v in request["headers"]:
            if k.lower() == name.lower():
                return v
        return None

    def stop(self):
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._log.close()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
