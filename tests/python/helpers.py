"""Helpers shared by the tests of the module's classes: reading traced
results, retry notices and recorded requests, waiting for a condition, a
test certificate authority, an HTTP/2 front (nginx) and this process's
connections."""

import asyncio
import contextlib
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

TRACE = re.compile(r"^[0-9a-f]{32}$")


def traced(result):
    """The JSON of a (trace id, text) result, after checking the trace id."""
    trace_id, text = result
    assert TRACE.match(trace_id)
    return json.loads(text)


def notices(err):
    return [line for line in err.splitlines() if line.startswith("Retrying ")]


def paths(fake):
    return [(r["method"], r["path"]) for r in fake.requests()]


def wait_until(condition, limit=10.0):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.005)


async def async_wait_until(condition, limit=10.0):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        await asyncio.sleep(0.005)


def make_certificates(d):
    """A test CA (ca.pem) and a certificate it signs for 127.0.0.1
    (server.pem, server.key), written into the directory `d`."""
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    cmd = (
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca "
        "-keyout ca.key -out ca.pem && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
        "-keyout server.key -out server.csr && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.pem"
    )
    subprocess.run(cmd, shell=True, cwd=d, check=True, capture_output=True)


@contextlib.contextmanager
def http2_proxy(upstream_port, certificate, key, extra="", started=None, port=None, http2=True):
    """nginx on 127.0.0.1 serving HTTPS over HTTP/2 (HTTP/1.1 only with
    `http2` false) in front of a cleartext server on `upstream_port`, with
    `extra` nginx directives for its server block; yields its base URL. Its
    process is appended to `started`, for a test that stops it. `port`: a
    given one (a front restarted with other settings is the same origin to a
    client), else a free one."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    with tempfile.TemporaryDirectory(prefix="cvt-nginx-") as d:
        if port is None:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
        temps = "".join(f"{t}_temp_path {d}/{t};\n" for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = ("daemon off; master_process off; worker_processes 1; worker_rlimit_nofile 8192;\n"
                + ("user root;\n" if os.geteuid() == 0 else "")
                + f"pid {d}/nginx.pid; error_log {d}/error.log;\nevents {{ worker_connections 4096; }}\n"
                + "http { access_log off; keepalive_timeout 300s; keepalive_requests 1000000;\n" + temps
                + f"server {{ listen 127.0.0.1:{port} ssl{' http2' if http2 else ''} backlog=4096;\n"
                + f"ssl_certificate {certificate}; ssl_certificate_key {key};\n{extra}\n"
                + f"location / {{ proxy_pass http://127.0.0.1:{upstream_port}; proxy_http_version 1.1; }} }} }}\n")
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(conf)
        proc = subprocess.Popen([nginx, "-p", d, "-c", os.path.join(d, "nginx.conf")], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: proc.poll() is not None or _accepts(port))
            assert proc.poll() is None, open(os.path.join(d, "error.log")).read()
            if started is not None:
                started.append(proc)
            yield f"https://127.0.0.1:{port}"
        finally:
            proc.send_signal(signal.SIGCONT)
            proc.terminate()
            proc.wait(10)


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def _our_sockets(ports, established):
    """This process's descriptors of TCP sockets to `ports` on 127.0.0.1, as
    {descriptor: inode}."""
    ours = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            ours[fd] = os.readlink(f"/proc/self/fd/{fd}")
        except FileNotFoundError:  # the listing's own
            pass
    with open("/proc/self/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    # The kernel's table is read in pieces while it changes: a socket may be
    # listed twice, hence a set.
    wanted = {f"socket:[{r[9]}]" for r in rows
              if int(r[2].split(":")[1], 16) in ports and (r[3] == "01" or not established)}
    return {fd: link for fd, link in ours.items() if link in wanted}


def connections_to(port):
    """This process's established TCP connections to `port` on 127.0.0.1."""
    return len(set(_our_sockets({port}, True).values()))


def socket_descriptors_to(*ports):
    """The descriptors this process holds of TCP sockets to `ports` on
    127.0.0.1, in whatever state (a socket shut down but not closed too)."""
    return len(_our_sockets(set(ports), False))


class _Peak:
    most = 0


@contextlib.contextmanager
def peak_connections(port):
    """Counts this process's connections to `port` every 5 ms on a thread of
    its own while the block runs; yields an object whose `most` is the most
    seen open at once."""
    peak = _Peak()
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak.most = max(peak.most, connections_to(port))
            time.sleep(0.005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        yield peak
    finally:
        done.set()
        sampler.join()


@contextlib.contextmanager
def stalled_peers():
    """Two ports on 127.0.0.1, as (connect_stall, mute): connecting to the
    first never completes (it listens with a backlog that connections never
    accepted have filled, so the kernel drops further handshakes); the
    second completes every connection and never reads or answers (a backlog
    of thousands, never accepted: over TLS too, the handshake never ends)."""
    stall = socket.socket()
    stall.bind(("127.0.0.1", 0))
    stall.listen(0)
    mute = socket.socket()
    mute.bind(("127.0.0.1", 0))
    mute.listen(4096)
    fillers = []
    try:
        for _ in range(16):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(stall.getsockname())
            fillers.append(s)
            _, done, _ = select.select([], [s], [], 0.2)
            if not done:
                break  # its handshake was dropped: the queue is full
        else:
            raise AssertionError("the backlog of the stalled listener never filled")
        yield stall.getsockname()[1], mute.getsockname()[1]
    finally:
        for s in fillers + [stall, mute]:
            s.close()
