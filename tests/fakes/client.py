"""Starts the fake platform (server.py) in a process of its own and drives it
over its control routes. The fake runs outside the test process so that
calls that hold the interpreter lock while they wait still get answers."""

import base64
import json
import os
import urllib.request

from fakes.process import ServerProcess

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")


class FakePlatform(ServerProcess):
    def __init__(self, tls=None):
        """`tls`: (certificate file, key file) to serve over TLS as well, on
        the port `tls_port`."""
        def extra(directory):
            if not tls:
                return []
            return ["--tls-cert", tls[0], "--tls-key", tls[1], "--tls-port-file", os.path.join(directory, "tls-port")]

        super().__init__(SERVER, "the fake platform", extra, prefix="cvt-fake-")
        self.port = int(self.read("port"))
        self.url = f"http://127.0.0.1:{self.port}"
        self.tls_port = int(self.read("tls-port")) if tls else None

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
