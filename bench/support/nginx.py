"""A throw-away nginx on 127.0.0.1 for the benchmarks that need a server
faster than the clients measured: fixed answers per path, one worker
unless told (`workers`), keep-alive without a request limit, everything in
a temporary directory.
With `tls=True` it also serves the same answers over TLS, HTTP/1.1 only on
one port and HTTP/2 on another, with a self-signed certificate made by the
openssl command for 127.0.0.1 (`cert_file`, to be trusted by the clients)."""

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

    def __init__(self, answers, tls=False, workers=1):
        self.answers = answers
        self.tls = tls
        self.workers = workers
        self.dir = None
        self.proc = None
        self.url = None
        self.https1_url = None
        self.https2_url = None
        self.cert_file = None

    def _make_certificate(self):
        self.cert_file = os.path.join(self.dir, "cert.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
             "-keyout", os.path.join(self.dir, "key.pem"), "-out", self.cert_file],
            check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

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
        servers = f"server {{ listen 127.0.0.1:{port} backlog=4096;\n{locations}}}\n"
        ports = [port]
        if self.tls:
            self._make_certificate()
            tls_ports = (_free_port(), _free_port())
            for tls_port, h2 in zip(tls_ports, ("", " http2")):
                servers += (f"server {{ listen 127.0.0.1:{tls_port} ssl{h2} backlog=4096;\n"
                            f"ssl_certificate {self.cert_file}; ssl_certificate_key {d}/key.pem;\n"
                            f"{locations}}}\n")
            ports += tls_ports
        temps = "".join(f"{t}_temp_path {d}/{t};\n" for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        # More than one worker needs the master process, which hands out the
        # listening sockets.
        master = "on" if self.workers > 1 else "off"
        conf = (
            f"daemon off; master_process {master}; worker_processes {self.workers}; worker_rlimit_nofile 16384;\n"
            + ("user root;\n" if os.geteuid() == 0 else "")
            + f"pid {d}/nginx.pid;\nerror_log {d}/error.log;\n"
            + "events { worker_connections 8192; }\n"
            + "http { access_log off; keepalive_requests 1000000; keepalive_timeout 300s;\n"
            + temps
            + servers + "}\n")
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(conf)
        # Ended with this process even when it is killed: an nginx left
        # running takes processor time from every later benchmark.
        # (preexec_fn is no way to set it: the SDK's threads run by now.)
        setpriv = shutil.which("setpriv")
        guard = [setpriv, "--pdeathsig", "TERM"] if setpriv else []
        self.proc = subprocess.Popen(guard + [nginx, "-p", d, "-c", os.path.join(d, "nginx.conf")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        for p in ports:
            while True:
                try:
                    socket.create_connection(("127.0.0.1", p), timeout=1).close()
                    break
                except OSError:
                    if self.proc.poll() is not None or time.monotonic() > deadline:
                        self.__exit__(None, None, None)
                        raise SystemExit("nginx did not start")
                    time.sleep(0.02)
        self.url = f"http://127.0.0.1:{port}"
        if self.tls:
            self.https1_url, self.https2_url = (f"https://127.0.0.1:{p}" for p in ports[1:])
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
