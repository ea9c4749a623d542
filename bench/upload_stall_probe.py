#!/usr/bin/env python3
"""How CloudApiClient.push_filesystem_files fares, at the client's stall
limit for uploads to signed URLs (60 s), against object stores that are
slow but moving, silent, or slow to answer: each scenario's time and
outcome, and what the store saw (its requests, and those whose client went
before the answer: attempts the client cut), build beside build.

Every scenario of every build runs in a process of its own, all at once,
each with a fake platform of its own (a process of its own) whose signed
URLs name the store in front of it. Over HTTP/1.1 (tests/fakes/paced_store.py):

    slow-300k   one 300 KB part; the store reads 2 KB/s with a 16 KB
                receive buffer (a slow link: its TCP window sets the pace)
    slow-3m     one 3 MB part; 40 KB/s, 64 KB receive buffer: longer than
                the limit at a steady pace
    slow-4m     one 4 MiB part; 40 KB/s, 64 KB receive buffer
    slow-12m    one 12 MB part; 40 KB/s, 64 KB receive buffer: five times
                the limit
    slow-3m-16k one 3 MB part; 16 KB/s, 64 KB receive buffer: in gVisor
                the megabytes our own send buffer holds at the end would
                take longer than the limit to drain
    slow-1500k-8k  one 1.5 MB part; 8 KB/s, 64 KB receive buffer: the same
    fast-32m    one 32 MB part; the store reads as fast as it comes (how
                long a fast upload takes, build beside build)
    slow-head   one small part; the answer's head (140 bytes) comes at 2
                bytes a second
    silent      one small part; the store accepts and never answers
    late        one small part; the store answers 75 s after the body
                (a stall: it must fail)
    one-silent  20 small parts over 4 origins, one of which is silent, the
                others the fake's own sink; beside it the same push with
                every origin healthy
    tls-dead    3 small parts to an HTTPS store that accepts connections and
                never sends a byte (tests/fakes/mute_store.py): no TLS
                handshake ends. The line says how many connections it was
                sent and how many it held at most at once: parts that try
                their connections side by side, or one after another

Over HTTP/2 (tests/fakes/h2_store.py, TLS with a CA made for the run and
trusted through SSL_CERT_FILE), where a stream can stall while its
connection is busy:

    h2-paced          one 300 KB part; the stream's window comes back at
                      4 KB/s (it must go through, in about the limit)
    h2-silent-ping    one small part to a stream never answered, the store
                      sending a PING every 20 s (it must fail after its
                      attempts: PINGs are no progress of the upload)
    h2-silent-beside  one small part to a silent stream beside a 600 KB
                      part paced at 4 KB/s on the same origin, so on one
                      connection: the silent part must fail within its
                      attempts, the paced one go through
    h2-stuck-ping     one 100 KB part to a stream whose window the store
                      never gives back (its handler reads nothing), the
                      store sending a PING every 20 s: it must fail within
                      its attempts
    h2-stuck-beside   the same part beside a 600 KB part paced at 4 KB/s
                      on one connection: it must fail, the paced one go
                      through

Where a scenario has several parts to the HTTP/2 store, a push of one small
part (path "warm") goes first and is not timed: parts started at once each
try a connection of their own, and share one only once it is up.

For the HTTP/2 scenarios the line says what the store saw on each path:
attempts, how many it answered and how many ended reset (the client cut them
or closed their connection), how long the first reset one had lasted, and
over how many connections. The HTTP/2 store keeps no bodies, so each part's bytes are
put in the fake's sink directory beforehand: publish then takes what the
store answered for.

A part has five attempts. A push not ended after --cap seconds (900) is
cancelled and reported so. Loopback only; the whole run takes as long as its
longest scenario (minutes).

Options:

    --build NAME=PYTHONPATH  a build to run (repeatable; by default this
                 checkout's build/dev/python, as "new"): every scenario runs
                 against every build at once, and a table sets the builds'
                 times and outcomes side by side
    --sandbox    every scenario process (client, fake platform and store)
                 runs inside gVisor (`runsc --network=none do`: loopback
                 only), whose TCP_INFO keeps no byte counts; each scenario
                 checks that its kernel's counts stay 0 (tcpi_bytes_received
                 of a loopback connection that took 4 KB) and says so. If
                 runsc cannot start a sandbox, the probe says so and runs
                 nothing
    --idle-cpu SECONDS  instead of the scenarios: the CPU the client process
                 spends, as a share of one core, over SECONDS while eight
                 stall-limited uploads wait on a store that barely moves
                 (8 parts of 200 KB; HTTP/1.1 read at 512 B/s with an 8 KB
                 receive buffer, and HTTP/2 streams paced at 512 B/s), after
                 5 s of warm-up. Only the client's process is counted: the
                 fake platform and the store are processes of their own.
                 On the host only.

    python3 bench/upload_stall_probe.py [SCENARIO ...] [--cap 900] [--sandbox]
                                         [--build new=build/dev/python --build old=/path/to/old/python]
    python3 bench/upload_stall_probe.py --idle-cpu 30 [--build ...]
"""

import argparse
import hashlib
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from fakes.client import FakePlatform  # noqa: E402
from fakes.h2_store import H2Store  # noqa: E402
from fakes.mute_store import MuteStore  # noqa: E402
from fakes.paced_store import PacedStore  # noqa: E402
from support.cpu import cpu_share  # noqa: E402
from support.push import capped_push  # noqa: E402

PROJECT = "proj"
PARTS = 20
KB = 1000

# name: (what it is, receive buffer of the store, path segments, part sizes)
PACED = {
    "slow-300k": ("300 KB part, store reads 2 KB/s, 16 KB receive buffer", 16 << 10, "read-2048", [300 * KB]),
    "slow-3m": ("3 MB part, store reads 40 KB/s, 64 KB receive buffer", 64 << 10, "read-40960", [3000 * KB]),
    "slow-4m": ("4 MiB part, store reads 40 KB/s, 64 KB receive buffer", 64 << 10, "read-40960", [4 << 20]),
    "slow-12m": ("12 MB part, store reads 40 KB/s, 64 KB receive buffer", 64 << 10, "read-40960", [12000 * KB]),
    "slow-3m-16k": ("3 MB part, store reads 16 KB/s, 64 KB receive buffer", 64 << 10, "read-16384", [3000 * KB]),
    "slow-1500k-8k": ("1.5 MB part, store reads 8 KB/s, 64 KB receive buffer", 64 << 10, "read-8192",
                      [1500 * KB]),
    "fast-32m": ("32 MB part, store reads at once", 0, "fast", [32000 * KB]),
    "slow-head": ("answer head (140 bytes) at 2 bytes/s", 0, "head-500/pad-140", [1000]),
    "late": ("store answers 75 s after the body", 0, "wait-75000", [1000]),
    "idle-h1": ("HTTP/1.1, 8 x 200 KB, store reads 512 B/s, 8 KB receive buffer", 8 << 10, "read-512",
                [200 * KB] * 8),
}
# name: (what it is, the store's PING period in ms, [(path segments, part size)])
H2 = {
    "h2-paced": ("HTTP/2, 300 KB part, stream paced at 4 KB/s", None, [("pace-4096", 300 * KB)]),
    "h2-silent-ping": ("HTTP/2, small part to a silent stream, PING every 20 s", 20000, [("silent", 1000)]),
    "h2-silent-beside": ("HTTP/2, small part to a silent stream beside 600 KB paced at 4 KB/s",
                         None, [("silent", 1000), ("pace-4096", 600 * KB)]),
    "h2-stuck-ping": ("HTTP/2, 100 KB part to a stream whose window never comes back, PING every 20 s", 20000,
                      [("stuck", 100 * KB)]),
    "h2-stuck-beside": ("HTTP/2, 100 KB part to a stream whose window never comes back, beside 600 KB paced at "
                        "4 KB/s", None, [("stuck", 100 * KB), ("pace-4096", 600 * KB)]),
    "idle-h2": ("HTTP/2, 8 x 200 KB, streams paced at 512 B/s", None, [("pace-512", 200 * KB)] * 8),
}
ORDER = ["slow-300k", "slow-3m", "slow-4m", "slow-12m", "slow-3m-16k", "slow-1500k-8k", "fast-32m", "slow-head",
         "silent", "late", "one-silent", "tls-dead", "h2-paced", "h2-silent-ping", "h2-silent-beside", "h2-stuck-ping",
         "h2-stuck-beside"]
IDLE = ["idle-h1", "idle-h2"]
WARM_UP = 5.0


def noise(n, seed):
    """n bytes no two scenarios share."""
    out = bytearray()
    block = seed.encode()
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])


def emit(**event):
    """A line to the parent (every line of a scenario's output is JSON)."""
    print(json.dumps(event), flush=True)


def push(client, name, files, cap):
    """(seconds, outcome) of one push; one not ended once `cap` seconds have
    passed is cancelled (the push keeps the interpreter lock while it waits,
    and lets it go to run signal handlers, on the main thread)."""
    emit(pushing=name)
    secs, _, outcome = capped_push(client, PROJECT, name, files, cap, f"not ended after {cap:.0f} s")
    return secs, outcome


def accepted(listener):
    """Connections waiting in the listener's backlog, accepted and closed."""
    listener.setblocking(False)
    n = 0
    while True:
        try:
            conn, _ = listener.accept()
        except BlockingIOError:
            return n
        conn.close()
        n += 1


def silent_listener():
    """A store that accepts (the kernel completes the connections) and never answers."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s, f"http://127.0.0.1:{s.getsockname()[1]}"


def received_count():
    """tcpi_bytes_received (a u64 at byte 128 of struct tcp_info) of a
    loopback connection that has just taken 4 KB each way; None where
    TCP_INFO is too short to hold it."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        with socket.create_connection(listener.getsockname()) as a:
            b, _ = listener.accept()
            with b:
                for src, dst in ((a, b), (b, a)):
                    src.sendall(b"x" * 4096)
                    got = 0
                    while got < 4096:
                        got += len(dst.recv(4096 - got))
                info = a.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    return struct.unpack_from("<Q", info, 128)[0] if len(info) >= 136 else None


def kernel_note():
    count = received_count()
    if count == 0:
        return "kernel: TCP_INFO byte counts stay 0, as in gVisor"
    return f"kernel: NOT gVisor-like, TCP_INFO bytes received {count} after 4096"


def certificates(directory):
    """A CA, and a certificate it signed for localhost and 127.0.0.1, made in
    `directory`: (CA file, certificate file, key file)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    with open(os.path.join(directory, "store.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-days", "2", "-subj", "/CN=store-ca", "-keyout", "ca.key", "-out", "ca.pem")
    openssl("req", *ec, "-subj", "/CN=localhost", "-keyout", "store.key", "-out", "store.csr")
    openssl("x509", "-req", "-in", "store.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "store.ext", "-out", "store.pem")
    return tuple(os.path.join(directory, n) for n in ("ca.pem", "store.pem", "store.key"))


def new_client(fake):
    import corvinthal._cloud_sdk as sdk

    return sdk.CloudApiClient(fake.url, "key")


def paced(fake, sink_dir, scenario, cap):
    what, rcvbuf, segments, sizes = PACED[scenario]
    files = [(f"f{i}", noise(size, f"{scenario}{i}")) for i, size in enumerate(sizes)]
    with PacedStore(rcvbuf, sink_dir) as store:
        fake.control("POST", "storage/publication", {"sink": f"{store.url}/{segments}", "sink_dir": sink_dir})
        client = new_client(fake)
        secs, outcome = push(client, "probe", files, cap)
        del client
        seen = store.requests()
    cut = sum(not r["answered"] for r in seen)
    return what, secs, outcome, f"store saw {len(seen)} attempts, {cut} cut by the client"


def settled(store):
    """The HTTP/2 store's log once every stream has ended, or after 5 s."""
    for _ in range(100):
        seen = store.requests()
        if all(r["ended"] is not None for r in seen):
            break
        time.sleep(0.05)
    return seen


def shape(path):
    """The path segments a request's URL was given before the sink's own."""
    return path.split("/object-sink/", 1)[0].strip("/")


def store_saw(seen):
    """What the HTTP/2 store saw, path by path."""
    paths = {}
    for r in seen:
        paths.setdefault(shape(r["path"]), []).append(r)
    out = []
    for path, rs in paths.items():
        reset = [r for r in rs if r["reset"]]
        first = f", first reset after {reset[0]['ended'] - reset[0]['began']:.1f} s" if reset else ""
        still = sum(r["ended"] is None for r in rs)
        out.append(f"{path}: {len(rs)} attempts, {sum(r['answered'] for r in rs)} answered, {len(reset)} reset"
                   f"{first}{f', {still} open' if still else ''}, most read {max(r['read'] for r in rs)}"
                   f" of {rs[0]['length']} B")
    connections = len({r["connection"] for r in seen})
    return f"store saw {'; '.join(out) or 'nothing'}; over {connections} connection(s)"


def blob_of(path):
    return path.split("?", 1)[0].rsplit("/", 1)[-1]


def warm(client, fake, url, sink_dir):
    """Pushes one small part to `url` (path "warm"), untimed, so that the
    store's connection is up; its blob id."""
    data = noise(1000, "warm")
    blob = hashlib.sha256(data).hexdigest()
    with open(os.path.join(sink_dir, blob), "wb") as f:
        f.write(data)
    # "sinks" empty: its turns are left for the scenario's own parts.
    fake.control("POST", "storage/publication", {"sink": f"{url}/warm", "sinks": [], "sink_dir": sink_dir})
    client.push_filesystem_files(PROJECT, "healthy", [("warm", data)], [], [], [], "m", "main")
    return blob


def h2(fake, sink_dir, scenario, cap):
    what, ping_ms, parts = H2[scenario]
    files = [(f"f{i}", noise(size, f"{scenario}{i}")) for i, (_, size) in enumerate(parts)]
    route = {hashlib.sha256(data).hexdigest(): segments for (_, data), (segments, _) in zip(files, parts)}
    for _, data in files:
        with open(os.path.join(sink_dir, hashlib.sha256(data).hexdigest()), "wb") as f:
            f.write(data)
    with tempfile.TemporaryDirectory(prefix="cvt-stall-probe-tls-") as tls_dir:
        ca, cert, key = certificates(tls_dir)
        # Read by the client when it is made.
        os.environ["SSL_CERT_FILE"] = ca
        with H2Store(cert, key, ping_ms=ping_ms) as store:
            client = new_client(fake)
            if len(parts) > 1:
                route[warm(client, fake, store.url, sink_dir)] = "warm"
            # The fake hands the sinks out in the order the client asks for
            # targets, which is by blob id.
            fake.control("POST", "storage/publication",
                         {"sinks": [f"{store.url}/{route[b]}" for b in sorted(route) if route[b] != "warm"],
                          "sink_dir": sink_dir})
            secs, outcome = push(client, "probe", files, cap)
            # Its connections go with it: the store learns of streams given
            # up only when their connection is next used, or goes.
            del client
            seen = settled(store)
    astray = sum(shape(r["path"]) != route.get(blob_of(r["path"])) for r in seen)
    return what, secs, outcome, store_saw(seen) + (f"; {astray} REQUESTS ON THE WRONG PATH" if astray else "")


def most_at_once(connections):
    """The most connections open at once, from when each was accepted and
    closed (one still open counts as open to the end)."""
    edges = sorted([(c["accepted"], 1) for c in connections] +
                   [(c["closed"], -1) for c in connections if c["closed"] is not None],
                   key=lambda e: (e[0], e[1]))
    most = now = 0
    for _, step in edges:
        now += step
        most = max(most, now)
    return most


def tls_dead(fake, cap):
    files = [(f"f{i}", noise(1000, f"tls-dead{i}")) for i in range(3)]
    with MuteStore() as store:
        fake.control("POST", "storage/publication", {"sink": store.url})
        client = new_client(fake)
        secs, outcome = push(client, "probe", files, cap)
        del client
        for _ in range(100):
            seen = store.connections()
            if all(c["closed"] is not None for c in seen):
                break
            time.sleep(0.05)
    held = [c["closed"] - c["accepted"] for c in seen if c["closed"] is not None]
    longest = f", each held at most {max(held):.1f} s" if held else ""
    return ("3 parts to an HTTPS store that never finishes TLS", secs, outcome,
            f"store was sent {len(seen)} connections of 3 parts x 5 attempts, at most {most_at_once(seen)} at once"
            f"{longest}")


def silent(fake, scenario, cap):
    silent_store, silent_origin = silent_listener()
    with silent_store:
        client = new_client(fake)
        if scenario == "silent":
            fake.control("POST", "storage/publication", {"sink": silent_origin})
            secs, outcome = push(client, "probe", [("f", noise(1000, scenario))], cap)
            return ("silent store (accepts, never answers)", secs, outcome,
                    f"connections it was sent: {accepted(silent_store)}")
        files = [(f"f{i:02}", noise(1000, f"{scenario}{i}")) for i in range(PARTS)]
        fake.control("POST", "storage/publication", {"sinks": [None, None, None]})
        healthy_secs, healthy = push(client, "healthy", [(p, d[::-1]) for p, d in files], cap)
        fake.control("POST", "storage/publication", {"sinks": [None, None, None, silent_origin]})
        secs, outcome = push(client, "probe", files, cap)
        state = json.loads(fake.control("GET", f"storage/publication/{PROJECT}/probe"))
        landed = sum(hashlib.sha256(d).hexdigest() in state["blobs"] for _, d in files)
        return (f"{PARTS} parts over 4 origins, one silent", secs, outcome,
                f"every origin healthy: {healthy_secs:.3f} s {healthy}; connections the silent origin was"
                f" sent: {accepted(silent_store)} of 5 parts x 5 attempts; parts landed elsewhere: {landed}")


def one(scenario, cap, sandboxed):
    """Runs one scenario; emits its figures."""
    note = f"; {kernel_note()}" if sandboxed else ""
    with FakePlatform() as fake, tempfile.TemporaryDirectory(prefix="cvt-stall-probe-") as sink_dir:
        fake.control("POST", "storage/config", {"project": PROJECT})
        for name in ("probe", "healthy"):
            fake.control("POST", "storage/repos", {"project": PROJECT, "name": name, "kind": "filesystem"})
        if scenario in PACED:
            what, secs, outcome, detail = paced(fake, sink_dir, scenario, cap)
        elif scenario in H2:
            what, secs, outcome, detail = h2(fake, sink_dir, scenario, cap)
        elif scenario == "tls-dead":
            what, secs, outcome, detail = tls_dead(fake, cap)
        else:
            what, secs, outcome, detail = silent(fake, scenario, cap)
    emit(secs=secs, outcome=outcome, line=f"{what}: {secs:8.1f} s  {outcome}  ({detail}{note})")


def short(result):
    """A table cell: time and outcome in a word."""
    if "error" in result:
        return "probe failed"
    outcome = result["outcome"]
    if outcome == "ok":
        word = "ok"
    elif outcome.startswith("not ended"):
        word = "capped"
    elif "stalled" in outcome:
        word = "stalled"
    else:
        word = outcome.split(":", 1)[0]
    return f"{result['secs']:.0f} s {word}"


def share(result):
    return f"{100 * result['cpu']:.2f} %" if "cpu" in result else "not measured"


def command(path, scenario, cap, sandbox):
    argv = [sys.executable, os.path.abspath(__file__), "--one", scenario, "--cap", str(cap)]
    if sandbox:
        return ["runsc", "--network=none", "do", "env", f"PYTHONPATH={path}", *argv, "--sandbox"]
    return argv


def watch(proc, stderr, result, window=None):
    """Reads a scenario's events into `result`; with `window`, measures the
    process's CPU once its push has begun."""
    for line in proc.stdout:
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if "pushing" in event and window and "cpu" not in result:
            result["cpu"] = cpu_share(proc.pid, window, WARM_UP)
        result.update({k: v for k, v in event.items() if k != "pushing"})
    proc.wait()
    if proc.returncode or "outcome" not in result:
        stderr.seek(0)
        result["error"] = f"the probe failed ({proc.returncode}):\n{stderr.read().decode(errors='replace')}"


def run_all(builds, scenarios, cap, sandbox, window=None):
    """{(build, scenario): result}, every one a process of its own, all at once."""
    procs, threads, results = [], [], {}
    try:
        for name, path in builds:
            for scenario in scenarios:
                # A file, not a pipe: what a scenario says there is read
                # only once it has ended.
                stderr = tempfile.TemporaryFile()
                proc = subprocess.Popen(command(path, scenario, cap, sandbox), env=dict(os.environ, PYTHONPATH=path),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                                        text=True, start_new_session=True)
                procs.append(proc)
                results[name, scenario] = {}
                threads.append(threading.Thread(target=watch, args=(proc, stderr, results[name, scenario], window)))
                threads[-1].start()
        # Each scenario ends itself at its cap; one that does not (its push
        # never let go of the interpreter lock) is ended here, with its group.
        deadline = time.monotonic() + cap + 120
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
    finally:
        for proc in procs:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for t in threads:
            t.join()
    return results


def table(builds, rows):
    """`rows` ((label, [a cell per build])), a column per build."""
    lines = [[""] + [name for name, _ in builds]] + [[label, *cells] for label, cells in rows]
    widths = [max(len(line[i]) for line in lines) for i in range(len(lines[0]))]
    for line in lines:
        print("  ".join(c.ljust(w) for c, w in zip(line, widths)).rstrip())


def module_of(path):
    """The module a build's PYTHONPATH gives, or why it gives none."""
    r = subprocess.run([sys.executable, "-c", "import corvinthal._cloud_sdk as m; print(m.__file__)"],
                       env=dict(os.environ, PYTHONPATH=path), capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def sandbox_starts():
    try:
        return subprocess.run(["runsc", "--network=none", "do", "true"], capture_output=True,
                              timeout=120).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def scenarios_run(builds, args):
    scenarios = args.scenarios or ORDER
    results = run_all(builds, scenarios, args.cap, args.sandbox)
    for name, _ in builds:
        print(f"\n{name}:")
        for scenario in scenarios:
            result = results[name, scenario]
            print(f"  {scenario}: {result.get('line') or result['error']}")
    print()
    table(builds, [(s, [short(results[b, s]) for b, _ in builds]) for s in scenarios])


def idle_run(builds, args):
    results = run_all(builds, IDLE, WARM_UP + args.idle_cpu + 3, False, args.idle_cpu)
    print(f"\nCPU of the client process over {args.idle_cpu:g} s after {WARM_UP:g} s of warm-up,"
          " share of one core:")
    for scenario in IDLE:
        for name, _ in builds:
            result = results[name, scenario]
            print(f"  {scenario} {name}: {share(result):>8}  ({result.get('line') or result.get('error')})")
    print()
    table(builds, [(f"{s} ({PACED[s][0] if s in PACED else H2[s][0]})",
                    [share(results[b, s]) for b, _ in builds]) for s in IDLE])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("scenarios", nargs="*", metavar="SCENARIO", help=" ".join(ORDER))
    parser.add_argument("--cap", type=float, default=900.0)
    parser.add_argument("--sandbox", action="store_true", help="run every scenario inside runsc --network=none")
    parser.add_argument("--idle-cpu", type=float, metavar="SECONDS")
    parser.add_argument("--build", action="append", default=[], metavar="NAME=PYTHONPATH")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        one(args.one, args.cap, args.sandbox)
        return
    if unknown := set(args.scenarios) - set(ORDER):
        parser.error(f"no scenario {', '.join(sorted(unknown))}")
    if args.idle_cpu and (args.sandbox or args.scenarios):
        parser.error("--idle-cpu is a run of its own, on the host")
    builds = []
    for b in args.build or [f"new={os.path.join(HERE, '..', 'build', 'dev', 'python')}"]:
        name, _, path = b.partition("=")
        if not path:
            parser.error(f"--build {b}: give NAME=PYTHONPATH")
        builds.append((name, os.path.abspath(path)))
    for name, path in builds:
        module = module_of(path)
        if not module:
            sys.exit(f"build {name}: no corvinthal._cloud_sdk importable from {path}")
        print(f"build {name}: {module}")
    if args.sandbox and not sandbox_starts():
        sys.exit("runsc could not start a sandbox (runsc --network=none do true failed): nothing was run")
    where = "inside gVisor (runsc --network=none do: client, fake and store in one sandbox each)" \
        if args.sandbox else "on the host's kernel"
    print(f"stall limit 60 s, 5 attempts a part; scenarios run {where}", flush=True)
    print(f"load average {os.getloadavg()[0]:.2f}", flush=True)
    if args.idle_cpu:
        idle_run(builds, args)
    else:
        scenarios_run(builds, args)
    print(f"\nload average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
