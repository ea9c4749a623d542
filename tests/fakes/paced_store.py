"""An object store on 127.0.0.1 that takes each request body at a set pace,
for the tests and probes of upload stall limits: its receive buffer is set
small on the listener and on every connection it accepts, so that its own
TCP window, not the client's buffers, sets the pace of an upload, as on a
slow link.

Run it as ``python3 tests/fakes/paced_store.py --port-file FILE
[--rcvbuf BYTES] [--dir DIR]``; once it listens it writes its port to FILE.
Path segments of a request (anywhere in its path) pick how it is served:

    read-BPS   the body is read at BPS bytes a second (else at once)
    wait-MS    the answer waits MS milliseconds after the whole body
    head-MS    the answer's head is sent a byte every MS milliseconds
    pad-N      the answer's head is N bytes long, padded with a header

Every request is answered 200 with no body, and its connection closed. With
--dir the body is stored as DIR/{last path segment} (written aside and
renamed into place, whole), as the fake platform's outside sink wants it.

``GET /__log__`` answers at once with what each request came to so far, in
the order they came: a JSON list of {"path", "length" (declared), "read",
"answered"}; a request whose client went before its answer was written has
"answered" false."""

import argparse
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fakes.process import ServerProcess, write_port_file  # noqa: E402

log = []
log_lock = threading.Lock()
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n"


def answer(pad):
    """The answer's head, padded to `pad` bytes with a header of its own."""
    head = ANSWER + b"\r\n"
    if pad and pad > len(head) + 9:
        head = ANSWER + b"X-Pad: " + b"p" * (pad - len(head) - 9) + b"\r\n\r\n"
    return head


def setting(path, name):
    for segment in path.split("?", 1)[0].split("/"):
        kind, _, value = segment.partition("-")
        if kind == name and value.isdigit():
            return int(value)
    return None


def read_head(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        piece = conn.recv(4096)
        if not piece:
            return None, b""
        head += piece
    head, _, rest = head.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def read_body(conn, length, rate, first):
    """The body, `first` being its start already read, at `rate` bytes a
    second from now (None: as fast as it comes); None when the client went."""
    body = bytearray(first)
    started = time.monotonic()
    while len(body) < length:
        want = length - len(body)
        if rate:
            allowed = int(rate * (time.monotonic() - started)) + len(first) - len(body)
            if allowed <= 0:
                time.sleep(min(0.02, -allowed / rate + 0.001))
                continue
            want = min(want, allowed)
        piece = conn.recv(min(want, 1 << 16))
        if not piece:
            return None
        body += piece
    return bytes(body)


def gone(conn):
    """Whether the client has closed its side (what it sends after its
    request can only be its end)."""
    try:
        return conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False


def store(directory, path, body):
    name = path.split("?", 1)[0].rstrip("/").rsplit("/", 1)[-1]
    aside = os.path.join(directory, f".{name}.{threading.get_ident()}")
    with open(aside, "wb") as f:
        f.write(body)
    os.replace(aside, os.path.join(directory, name))


def serve(conn, directory):
    entry = None
    try:
        head, rest = read_head(conn)
        if head is None:
            return
        path = head.split("\r\n", 1)[0].split(" ")[1]
        if path == "/__log__":
            with log_lock:
                text = json.dumps(log).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(text) + text)
            return
        length = 0
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        entry = {"path": path, "length": length, "read": 0, "answered": False}
        with log_lock:
            log.append(entry)
        body = read_body(conn, length, setting(path, "read"), rest[:length])
        if body is None:
            return
        entry["read"] = len(body)
        if directory:
            store(directory, path, body)
        time.sleep((setting(path, "wait") or 0) / 1000)
        gap = setting(path, "head") or 0
        head = answer(setting(path, "pad"))
        pieces = [head[i:i + 1] for i in range(len(head))] if gap else [head]
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(gap / 1000)
            # The kernel takes an answer for a client that went, which
            # resets it only afterwards: the client is looked for first.
            if gone(conn):
                return
            # Marked before the last byte goes: a client that has its answer
            # may ask for the log at once, before this thread runs again.
            if i == len(pieces) - 1:
                entry["answered"] = True
            conn.sendall(piece)
    except OSError:
        if entry is not None:
            entry["answered"] = False
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--rcvbuf", type=int, default=0)
    parser.add_argument("--dir")
    args = parser.parse_args()
    listener = socket.socket()
    if args.rcvbuf:
        # Before listen: accepted connections take it, and the window they
        # offer in the handshake already fits it.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
    listener.bind(("127.0.0.1", 0))
    listener.listen(256)
    write_port_file(args.port_file, str(listener.getsockname()[1]))
    while True:
        conn, _ = listener.accept()
        if args.rcvbuf:
            # gVisor does not pass the listener's on to the sockets it
            # accepts, which then grow to megabytes: the store's own buffer
            # would take a part at once.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
        threading.Thread(target=serve, args=(conn, args.dir), daemon=True).start()


class PacedStore(ServerProcess):
    """This store in a process of its own: `url` is its origin."""

    def __init__(self, rcvbuf=0, directory=None):
        super().__init__(os.path.abspath(__file__), "the paced store",
                         lambda d: (["--rcvbuf", str(rcvbuf)] if rcvbuf else [])
                         + (["--dir", directory] if directory else []),
                         prefix="cvt-paced-store-")
        self.url = f"http://127.0.0.1:{int(self.read('port'))}"

    def requests(self):
        import urllib.request

        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.url + "/__log__", timeout=30) as resp:
            return json.loads(resp.read())


if __name__ == "__main__":
    main()
