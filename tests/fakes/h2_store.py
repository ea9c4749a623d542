"""An object store on 127.0.0.1 that speaks HTTP/2 (over TLS, ALPN "h2"
only), for the tests of upload stall limits on multiplexed connections: each
stream's body is taken at the pace its path asks for, by giving back that
stream's flow-control window by hand, while the connection's window never
limits anything; so one stream can be silent or slow while another on the
same connection goes at full speed, and PINGs can keep a connection busy
while none of its streams moves.

Run it as ``python3 tests/fakes/h2_store.py --port-file FILE --cert CERT.pem
--key KEY.pem [--ping-ms MS] [--window BYTES] [--host ADDRESS]``; once it
listens it writes "TLSPORT LOGPORT" to FILE: the HTTP/2 port, and the
cleartext HTTP/1.1 port its log is asked for on, both on ADDRESS (127.0.0.1
unless a benchmark puts the store at the far end of a link of its own).
--window is the SETTINGS_INITIAL_WINDOW_SIZE it announces (65535 by default);
with --ping-ms it sends a PING on every open connection every MS
milliseconds. Path segments of a request (anywhere in its
path) pick how it is served:

    pace-BPS   the stream's window is given back at BPS bytes a second, so
               past its first window the body comes at that pace (else the
               window is given back as the body comes)
    silent     the body is taken, but the request is never answered: the
               stream stays open until the client resets it or goes
    stuck      the stream's window is never given back: past its first
               window no byte of the body comes, and it is never answered
    wait-MS    the answer waits MS milliseconds after the whole body

Every other request is answered 200 with content-length 0 once its body has
ended, and its stream ended with the answer.

``GET /__log__`` on the cleartext port answers at once with what each request
came to so far, in the order they began: a JSON list of {"path", "length"
(declared, 0 if not), "read" (body bytes so far), "answered" (the 200 was
sent), "reset" (the client reset the stream, or the connection ended before
an answer), "connection" (connections numbered from 1 as accepted), "began",
"ended" (the store's time.monotonic() at the request's HEADERS and at its
answer, reset or loss; null while open)}."""

import argparse
import asyncio
import json
import os
import ssl
import sys
import time
import traceback

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fakes.paced_store import setting  # noqa: E402
from fakes.process import ServerProcess, write_port_file  # noqa: E402

log = []
DEFAULT_WINDOW = 65535
# Large enough that only stream windows ever hold an upload back.
CONNECTION_WINDOW = 16 << 20
PACE_TICK = 0.05


def flag(path, name):
    return name in path.split("?", 1)[0].split("/")


class Stream:
    """One request: its log entry, and the window it is owed when paced."""

    def __init__(self, entry):
        path = entry["path"]
        self.entry = entry
        self.rate = setting(path, "pace")
        self.silent = flag(path, "silent")
        self.stuck = flag(path, "stuck")
        self.wait = (setting(path, "wait") or 0) / 1000
        self.body_ended = False
        # Flow-controlled bytes received and not yet given back, and what
        # the pace allows to give back beyond what has been.
        self.owed = 0
        self.credit = 0.0

    def end(self, reset):
        if self.entry["ended"] is None:
            self.entry["reset"] = reset
            self.entry["ended"] = time.monotonic()

    @property
    def open(self):
        return self.entry["ended"] is None


class Connection:
    def __init__(self, reader, writer, number, args):
        self.reader = reader
        self.writer = writer
        self.number = number
        self.args = args
        self.h2 = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.streams = {}
        self.gone = False

    def flush(self):
        data = self.h2.data_to_send()
        if data and not self.gone:
            self.writer.write(data)

    async def run(self):
        tasks = []
        try:
            self.h2.initiate_connection()
            if self.args.window != DEFAULT_WINDOW:
                # h2 announces in its first SETTINGS only values already in
                # force; a second one makes the window pending until the
                # client acknowledges it, as the client's early DATA expects.
                self.h2.update_settings(
                    {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: self.args.window})
            self.h2.increment_flow_control_window(CONNECTION_WINDOW - DEFAULT_WINDOW)
            self.flush()
            tasks.append(asyncio.create_task(self.pace()))
            if self.args.ping_ms:
                tasks.append(asyncio.create_task(self.ping(self.args.ping_ms / 1000)))
            while True:
                data = await self.reader.read(1 << 16)
                if not data:
                    break
                events = self.h2.receive_data(data)
                for event in events:
                    self.handle(event)
                self.flush()
                if any(isinstance(e, h2.events.ConnectionTerminated) for e in events):
                    break
        except h2.exceptions.ProtocolError:
            # h2 has queued its GOAWAY: the client is told why.
            self.flush()
        except (OSError, asyncio.IncompleteReadError):
            pass
        except Exception:
            traceback.print_exc()
        finally:
            self.gone = True
            for task in tasks:
                task.cancel()
            for stream in self.streams.values():
                stream.end(reset=True)
            self.writer.close()

    def handle(self, event):
        if isinstance(event, h2.events.RequestReceived):
            headers = dict(event.headers)
            entry = {"path": headers.get(":path", ""),
                     "length": int(headers.get("content-length", 0)),
                     "read": 0, "answered": False, "reset": False,
                     "connection": self.number,
                     "began": time.monotonic(), "ended": None}
            log.append(entry)
            self.streams[event.stream_id] = Stream(entry)
            if event.stream_ended:
                self.body_ended(event.stream_id)
        elif isinstance(event, h2.events.DataReceived):
            self.received(event)
        elif isinstance(event, h2.events.StreamEnded):
            self.body_ended(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            stream = self.streams.get(event.stream_id)
            if stream:
                stream.end(reset=True)

    def received(self, event):
        """h2 gives no window back by itself unless told data was processed
        (acknowledge_received_data, which also decides when): both windows
        are given back here by hand, the connection's always at once."""
        size = event.flow_controlled_length
        stream = self.streams.get(event.stream_id)
        if stream:
            stream.entry["read"] += len(event.data)
        if not size:
            return
        self.h2.increment_flow_control_window(size)
        if not stream or event.stream_ended or not stream.open or stream.stuck:
            return
        if stream.rate:
            stream.owed += size
        else:
            self.h2.increment_flow_control_window(size, event.stream_id)

    def body_ended(self, stream_id):
        stream = self.streams[stream_id]
        stream.body_ended = True
        if not stream.silent:
            asyncio.get_running_loop().call_later(stream.wait, self.answer, stream_id)

    def answer(self, stream_id):
        stream = self.streams[stream_id]
        if self.gone or not stream.open:
            return
        try:
            self.h2.send_headers(stream_id, [(":status", "200"), ("content-length", "0")],
                                 end_stream=True)
        except h2.exceptions.StreamClosedError:
            return
        self.flush()
        stream.entry["answered"] = True
        stream.end(reset=False)

    async def pace(self):
        """Gives back the windows of paced streams, a tick's worth of their
        rate at a time; a stream whose client has sent nothing more keeps
        no more than a tick in hand, so a pause is not made up in a burst."""
        last = time.monotonic()
        while True:
            await asyncio.sleep(PACE_TICK)
            now = time.monotonic()
            for stream_id, stream in self.streams.items():
                if not stream.rate or stream.body_ended or not stream.open:
                    continue
                stream.credit += stream.rate * (now - last)
                give = min(int(stream.credit), stream.owed)
                if give:
                    try:
                        self.h2.increment_flow_control_window(give, stream_id)
                    except (KeyError, h2.exceptions.StreamClosedError):
                        # h2 closed it on its own (a stream error of the
                        # client's): nothing is owed any more.
                        stream.end(reset=True)
                        continue
                    stream.owed -= give
                    stream.credit -= give
                if not stream.owed:
                    stream.credit = min(stream.credit, stream.rate * PACE_TICK)
            last = now
            self.flush()

    async def ping(self, every):
        while True:
            await asyncio.sleep(every)
            self.h2.ping(os.urandom(8))
            self.flush()


async def serve_log(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        path = head.split(b"\r\n", 1)[0].split(b" ")[1]
        if path == b"/__log__":
            status, body = b"200 OK", json.dumps(log).encode()
        else:
            status, body = b"404 Not Found", b"[]"
        writer.write(b"HTTP/1.1 %s\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(body)) + body)
        await writer.drain()
    except (OSError, IndexError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        pass
    finally:
        writer.close()


async def main_async(args):
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    tls.set_alpn_protocols(["h2"])
    accepted = 0

    async def serve_h2(reader, writer):
        nonlocal accepted
        accepted += 1
        number = accepted
        ssl_object = writer.get_extra_info("ssl_object")
        if ssl_object is None or ssl_object.selected_alpn_protocol() != "h2":
            writer.close()
            return
        await Connection(reader, writer, number, args).run()

    h2_server = await asyncio.start_server(serve_h2, args.host, 0, ssl=tls, backlog=256)
    log_server = await asyncio.start_server(serve_log, args.host, 0)
    ports = (h2_server.sockets[0].getsockname()[1], log_server.sockets[0].getsockname()[1])
    write_port_file(args.port_file, "%d %d" % ports)
    await asyncio.Event().wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ping-ms", type=int, default=0)
    parser.add_argument("--window", type=int, default=DEFAULT_WINDOW)
    parser.add_argument("--host", default="127.0.0.1")
    asyncio.run(main_async(parser.parse_args()))


class H2Store(ServerProcess):
    """This store in a process of its own: `url` is its origin."""

    def __init__(self, cert, key, ping_ms=None, window=None):
        super().__init__(os.path.abspath(__file__), "the HTTP/2 store",
                         lambda d: ["--cert", cert, "--key", key]
                         + (["--ping-ms", str(ping_ms)] if ping_ms else [])
                         + (["--window", str(window)] if window is not None else []),
                         prefix="cvt-h2-store-")
        tls_port, log_port = (int(p) for p in self.read("port").split())
        self.url = f"https://127.0.0.1:{tls_port}"
        self._log_url = f"http://127.0.0.1:{log_port}/__log__"

    def requests(self):
        return self.get_json(self._log_url)


if __name__ == "__main__":
    main()
