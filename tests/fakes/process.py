"""A fake server run in a process of its own: started with the path of a
file to write its port(s) in once it listens, waited for until it has, and
stopped with the test (a context manager)."""

import os
import subprocess
import sys
import tempfile
import time


def write_port_file(path, text):
    """What a server tells the process that started it (its ports), written
    whole at once: the starter reads the file as soon as it appears."""
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


class ServerProcess:
    def __init__(self, script, what, extra=lambda directory: [], prefix="cvt-server-"):
        """Runs `script` with `--port-file FILE` and the arguments
        `extra(directory)` gives; `what` names it in the error raised when it
        does not start. `directory` holds the port file, the server's log and
        any other file the server is told to write there."""
        self._dir = tempfile.TemporaryDirectory(prefix=prefix)
        self.directory = self._dir.name
        self.port_file = os.path.join(self.directory, "port")
        self._log = open(os.path.join(self.directory, "log"), "wb")
        # A sanitizer's runtime preloaded into the tests (scripts/sanitize)
        # is not for the fakes: the tools they run (b3sum, zstd) are not
        # built for it, and ThreadSanitizer fails them on what it cannot see.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self._proc = subprocess.Popen(
            [sys.executable, script, "--port-file", self.port_file] + extra(self.directory),
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=self._log,
            stderr=subprocess.STDOUT,
        )
        deadline = time.monotonic() + 15
        while not os.path.exists(self.port_file):
            if self._proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{what} did not start")
            time.sleep(0.02)

    def read(self, name):
        """A file the server wrote in its directory, as text."""
        with open(os.path.join(self.directory, name)) as f:
            return f.read()

    @staticmethod
    def get_json(url):
        """What the server answers at `url` on loopback (its own log, say),
        asked past any proxy the environment names."""
        import json
        import urllib.request

        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(url, timeout=30) as resp:
            return json.loads(resp.read())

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
