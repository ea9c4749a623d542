"""A throw-away nginx on 127.0.0.1 for the benchmarks that need a server
faster than the clients measured: fixed answers per path, one worker,
keep-alive without a request limit, everything in a temporary directory."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _nginx_string(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


class Nginx:
    """`answers` maps exact paths to (content type, body). Use as a context
    manager; `url` is the server's base URL."""

    def __init__(self, answers):
        self.answers = answers
        self.dir = None
        self.proc = None
        self.url = None

    def __enter__(self):
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
        if not nginx:
            raise SystemExit("nginx not found: install nginx-light (scripts/lib/setup.sh) to run this benchmark")
        self.dir = tempfile.mkdtemp(prefix="cvt-bench-nginx-")
        port = _free_port()
        d = self.dir
        locations = "".join(
            f"location = {path} {{ default_type {ctype}; return 200 {_nginx_string(body)}; }}\n"
            for path, (ctype, body) in self.answers.items())
        temps = "".join(f"{t}_temp_path {d}/{t};\n" for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = (
            "daemon off; master_process off; worker_processes 1; worker_rlimit_nofile 16384;\n"
            + ("user root;\n" if os.geteuid() == 0 else "")
            + f"pid {d}/nginx.pid;\nerror_log {d}/error.log;\n"
            + "events { worker_connections 8192; }\n"
            + "http { access_log off; keepalive_requests 1000000; keepalive_timeout 300s;\n"
            + temps
            + f"server {{ listen 127.0.0.1:{port} backlog=4096;\n{locations}}} }}\n")
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen([nginx, "-p", d, "-c", os.path.join(d, "nginx.conf")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.__exit__(None, None, None)
                    raise SystemExit("nginx did not start")
                time.sleep(0.02)
        self.url = f"http://127.0.0.1:{port}"
        return self

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False
