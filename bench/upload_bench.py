#!/usr/bin/env python3
"""CloudSandboxProxyClient.upload_file beside write_file of the same bytes,
in one run, against a small local HTTP sink (a process of its own that reads
each body and answers 200 at once, so that the client's own cost is what
shows).

Both calls send the same PUT with the same Content-Length; write_file hands
over a buffer it already holds, upload_file streams a local file. The goal is
upload_file within 1.3 times write_file's time.

    python3 bench/upload_bench.py [--mb 100] [--rounds 5]

With --rounds R the two sides take turns R times on one client; the median
round of each is shown, and the goal is judged on the median of the rounds'
own ratios (each upload round over the write round right before it), since
this machine's speed drifts over seconds. The load average is printed first:
figures taken while other work runs are noisy.
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

SINK = r"""
import socket, sys, threading

def serve(conn):
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    pending = b""
    with conn:
        while True:
            while b"\r\n\r\n" not in pending:
                got = conn.recv(65536)
                if not got:
                    return
                pending += got
            head, _, pending = pending.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            left = length - len(pending[:length])
            pending = pending[length:]
            while left > 0:
                n = conn.recv_into(view, min(left, len(buf)))
                if n == 0:
                    return
                left -= n
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""


def median(values):
    return sorted(values)[len(values) // 2]


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "build", "dev", "python"))
    from corvinthal import _cloud_sdk as sdk

    print(f"load average: {os.getloadavg()[0]:.2f}")
    sink = subprocess.Popen([sys.executable, "-c", SINK], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        port = int(sink.stdout.readline())
        client = sdk.CloudSandboxProxyClient(f"http://127.0.0.1:{port}", "sb-bench")
        content = os.urandom(args.mb << 20)
        with tempfile.NamedTemporaryFile(prefix="cvt-upload-bench-") as f:
            f.write(content)
            f.flush()
            # Both sides once before timing: the connection and the page cache.
            client.write_file("warm", b"x")
            client.upload_file("warm", f.name)
            writes, uploads, ratios = [], [], []
            for _ in range(args.rounds):
                w = timed(lambda: client.write_file("bench/file", content))
                u = timed(lambda: client.upload_file("bench/file", f.name))
                writes.append(w)
                uploads.append(u)
                ratios.append(u / w)
    finally:
        sink.kill()
        sink.wait()

    w, u, r = median(writes), median(uploads), median(ratios)
    print(f"{args.mb} MB, {args.rounds} rounds (median)")
    print(f"  write_file   {w:.3f} s")
    print(f"  upload_file  {u:.3f} s")
    print(f"  ratio        {r:.2f} (goal: at most 1.30) {'met' if r <= 1.3 else 'NOT met'}")


if __name__ == "__main__":
    main()
