#!/usr/bin/env python3
"""What an upload costs the client in CPU while the store's window sets its
pace: a publication push (CloudApiClient.push_filesystem_files) of one part
of 64 MiB, build beside build, over HTTP/2 to a store whose stream windows
are 64 KiB and given back as the body comes (tests/fakes/h2_store.py,
hyper-h2), and over HTTP/1.1 to nginx storing the body (PUT to disk); both
over TLS, with a CA made for the run. Each push's CPU is the client
process's own (getrusage: user + system, all its threads), from the call to
its return; the fake platform and the store are processes of their own.
A first push of 1 KB to the same store warms the client up (trust store,
connection) and is not counted.

Links: loopback, and links of this bench's own with a delay and a rate each
way (bench/support/link.py: two network namespaces and a TUN relay; the
client and the fake platform in one, the store in the other, root only):

    lo      loopback
    10ms    10 ms, 100 Mbit/s each way
    40ms    40 ms, 20 Mbit/s each way

For each link the table gives CPU s per GB and wall for HTTP/2 and HTTP/1.1,
HTTP/2's CPU over HTTP/1.1's, and each build over the last one given (the
baseline); under each link, what the relay did (its CPU, its queue's drops,
how late it delivered, and packets the kernel dropped before the relay read
them, which should be 0).

Paced: the client's CPU, as a share of one core over --paced SECONDS (20)
after 5 s, while uploads wait on windows given back slowly (loopback,
HTTP/2): eight parts of 1 MB whose windows come back at 512 B/s, and one at
4 KB/s. It is read from outside (/proc), since the push keeps the interpreter
lock while it waits; the push is cancelled once measured.

--libcurl8 runs every build a second time with libcurl 8 from Debian
bookworm-backports in place of the system's (through LD_LIBRARY_PATH; the
package is fetched once with apt-get download into build/bench-cache/ and
unpacked there, nothing is installed).

    python3 bench/h2_upload_cpu_bench.py --build new=build/dev/python --build old=/path/to/old/python
        [--links lo,10ms,40ms] [--protocols h2,h1] [--paced 20 | --paced 0] [--no-transfer]
        [--repeat N] [--size-mib 64] [--libcurl8]
"""

import argparse
import contextlib
import ctypes
import glob
import hashlib
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(HERE, "support"))

from cpu import cpu_share  # noqa: E402
from push import capped_push  # noqa: E402
from link import Link  # noqa: E402

PROJECT = "proj"
WARM_UP = 5.0
LINKS = {"lo": None, "10ms": (10, 100), "40ms": (40, 20)}
PROTOCOLS = {"h2": "HTTP/2", "h1": "HTTP/1.1"}
# (label, parts, bytes a second the window comes back at)
PACED = [("8 x 1 MB, windows back at 512 B/s", 8, 512), ("1 x 1 MB, window back at 4 KB/s", 1, 4096)]
PACED_PART = 1000 * 1000
GB = 1e9
# A transfer not ended by then is cancelled and reported so.
CAP = 900


def emit(**event):
    print(json.dumps(event), flush=True)


# --- one run, in a process of its own (inside the link's side "a") ----------

def certificates(directory, host):
    """A CA, and a certificate it signed for 127.0.0.1 and `host`: (CA, cert, key)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    with open(os.path.join(directory, "store.ext"), "w") as f:
        f.write(f"subjectAltName=DNS:localhost,IP:127.0.0.1,IP:{host}\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-days", "2", "-subj", "/CN=bench-ca", "-keyout", "ca.key", "-out", "ca.pem")
    openssl("req", *ec, "-subj", "/CN=localhost", "-keyout", "store.key", "-out", "store.csr")
    openssl("x509", "-req", "-in", "store.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "store.ext", "-out", "store.pem")
    return tuple(os.path.join(directory, n) for n in ("ca.pem", "store.pem", "store.key"))


def wait_for(what, proc, ready, timeout=15):
    deadline = time.monotonic() + timeout
    while not ready():
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not start")
        time.sleep(0.02)


def connects(host, port):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


@contextlib.contextmanager
def h2_store(d, case, cert, key):
    """The HTTP/2 store: (its origin, its log's URL)."""
    port_file = os.path.join(d, "h2-port")
    with open(os.path.join(d, "h2.log"), "wb") as log:
        proc = subprocess.Popen(case["wrap"] + [sys.executable, os.path.join(ROOT, "tests", "fakes", "h2_store.py"),
                                                "--port-file", port_file, "--cert", cert, "--key", key,
                                                "--window", str(case["window"]), "--host", case["host"]],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_for("the HTTP/2 store", proc, lambda: os.path.exists(port_file))
        tls_port, log_port = (int(p) for p in open(port_file).read().split())
        yield f"https://{case['host']}:{tls_port}", f"http://{case['host']}:{log_port}/__log__"
    finally:
        proc.terminate()
        proc.wait()


@contextlib.contextmanager
def nginx_store(d, case, cert, key):
    """nginx over TLS, HTTP/1.1 only, storing each PUT body under d/store:
    (its origin, None)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    host = case["host"]
    temps = "".join(f"{t}_temp_path {d}/{t};\n" for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = ("daemon off; master_process off; worker_processes 1;\n"
            + ("user root;\n" if os.geteuid() == 0 else "")
            + f"pid {d}/nginx.pid; error_log {d}/error.log;\nevents {{ worker_connections 1024; }}\n"
            + "http { access_log off; client_max_body_size 0; client_body_buffer_size 1m;\n" + temps
            + f"server {{ listen {host}:{port} ssl; ssl_certificate {cert}; ssl_certificate_key {key};\n"
            + f"location /object-sink/ {{ root {d}/store; dav_methods PUT; dav_access user:rw; }} }} }}\n")
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(conf)
    proc = subprocess.Popen(case["wrap"] + [shutil.which("nginx") or "/usr/sbin/nginx", "-p", d, "-c",
                                            os.path.join(d, "nginx.conf")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("nginx", proc, lambda: connects(host, port))
        yield f"https://{host}:{port}", None
    finally:
        proc.terminate()
        proc.wait()


def store_log(url):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=30) as resp:
        return json.loads(resp.read())


def libcurl_version():
    """The libcurl the module was loaded with (the one already in the process)."""
    curl = ctypes.CDLL("libcurl.so.4")
    curl.curl_version.restype = ctypes.c_char_p
    return curl.curl_version().decode().split()[0]


def push(client, name, files, cap):
    """(wall seconds, CPU seconds, outcome) of one push, cancelled after `cap` s."""
    return capped_push(client, PROJECT, name, files, cap, f"cancelled after {cap:g} s")


def one(case):
    from fakes.client import FakePlatform

    with tempfile.TemporaryDirectory(prefix="cvt-h2-cpu-bench-") as d:
        ca, cert, key = certificates(d, case["host"])
        # Read by the client when it is made.
        os.environ["SSL_CERT_FILE"] = ca
        sink_dir = os.path.join(d, "store", "object-sink")
        os.makedirs(sink_dir)
        if case["mode"] == "paced":
            files = [(f"p{i}", os.urandom(PACED_PART)) for i in range(case["parts"])]
        else:
            files = [("part", os.urandom(case["size"]))]
        warm = [("warm", os.urandom(1000))]
        if case["protocol"] == "h2":
            # The HTTP/2 store keeps no bodies: publish finds them here.
            for _, data in files + warm:
                with open(os.path.join(sink_dir, hashlib.sha256(data).hexdigest()), "wb") as f:
                    f.write(data)
        store = h2_store if case["protocol"] == "h2" else nginx_store
        with store(d, case, cert, key) as (origin, log_url), FakePlatform() as fake:
            fake.control("POST", "storage/config", {"project": PROJECT})
            for name in ("warm", "bench"):
                fake.control("POST", "storage/repos", {"project": PROJECT, "name": name, "kind": "filesystem"})
            sink = origin + (f"/pace-{case['pace']}" if case["mode"] == "paced" else "")
            fake.control("POST", "storage/publication", {"sink": sink, "sink_dir": sink_dir})
            import corvinthal._cloud_sdk as sdk

            client = sdk.CloudApiClient(fake.url, "key")
            _, _, outcome = push(client, "warm", warm, 120)
            if outcome != "ok":
                emit(outcome=f"warm-up push: {outcome}")
                return
            out = {"curl": libcurl_version()}
            if case["mode"] == "paced":
                # Measured from outside: the push keeps the interpreter lock
                # while it waits, so no thread of ours would run meanwhile.
                emit(pushing=True)
                _, _, outcome = push(client, "bench", files, WARM_UP + case["interval"] + 3)
            else:
                wall, cpu, outcome = push(client, "bench", files, case["cap"])
                out.update(wall=wall, cpu=cpu)
            del client
            if log_url:
                seen = [r for r in store_log(log_url) if r["length"] > 1000]
                out["store"] = (f"store read {sum(r['read'] for r in seen)} B over {len(seen)} stream(s),"
                                f" {sum(r['answered'] for r in seen)} answered")
        emit(outcome=outcome, **out)


# --- the runs, from outside ---------------------------------------------------

class Build:
    def __init__(self, name, path, curl_dir=None):
        self.name = name
        self.path = path
        self.curl_dir = curl_dir

    def env(self):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["PYTHONPATH"] = self.path
        if self.curl_dir:
            env["LD_LIBRARY_PATH"] = self.curl_dir
        else:
            env.pop("LD_LIBRARY_PATH", None)
        return env


def run(build, case, link=None):
    """The result of one run: the child's last line, or an error."""
    argv = [sys.executable, os.path.abspath(__file__), "--one", json.dumps(case)]
    if link:
        argv = link.run("a", argv)
    wait = case.get("cap", WARM_UP + case.get("interval", 0)) + 120
    share = {}
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(argv, env=build.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=err, text=True, start_new_session=True)
        # The stores and the fake platform are in the run's process group.
        end = threading.Timer(wait, kill_group, (proc.pid,))
        end.start()
        try:
            events = []
            for line in proc.stdout:
                if line.startswith("{"):
                    events.append(json.loads(line))
                    if events[-1].get("pushing"):
                        share["cpu"] = cpu_share(proc.pid, case["interval"], WARM_UP)
        finally:
            end.cancel()
            kill_group(proc.pid)
            proc.wait()
        if not events or "outcome" not in events[-1]:
            err.seek(0)
            return {"outcome": f"the run failed ({proc.returncode}): {err.read().decode(errors='replace')[-2000:]}"}
        return dict(events[-1], **share)


def kill_group(pid):
    with contextlib.suppress(ProcessLookupError):
        os.killpg(pid, signal.SIGKILL)


def libcurl8(parser):
    """The directory holding libcurl 8 from bookworm-backports, fetched and
    unpacked under build/bench-cache/ the first time."""
    cache = os.path.join(ROOT, "build", "bench-cache", "libcurl8")
    found = glob.glob(os.path.join(cache, "root", "usr", "lib", "*", "libcurl.so.4"))
    if found:
        return os.path.dirname(found[0])
    # apt's own state is left alone: a sources list, lists and cache of our own.
    for sub in ("etc/sources.list.d", "lists/partial", "archives/partial"):
        os.makedirs(os.path.join(cache, sub), exist_ok=True)
    with open(os.path.join(cache, "etc", "sources.list"), "w") as f:
        f.write("deb http://deb.debian.org/debian bookworm-backports main\n")
    options = [f"-oDir::Etc::SourceList={cache}/etc/sources.list", f"-oDir::Etc::SourceParts={cache}/etc/sources.list.d",
               f"-oDir::State::Lists={cache}/lists", f"-oDir::Cache={cache}", "-oAPT::Get::List-Cleanup=0"]
    steps = [["apt-get", *options, "update"], ["apt-get", *options, "download", "libcurl4/bookworm-backports"]]
    for step in steps:
        r = subprocess.run(step, cwd=cache, capture_output=True, text=True)
        if r.returncode:
            parser.exit(1, f"bookworm-backports could not be reached ({' '.join(step[-2:])}: "
                           f"{r.stderr.strip()[-500:]}): --libcurl8 skipped\n")
    deb = glob.glob(os.path.join(cache, "libcurl4_*.deb"))[0]
    subprocess.run(["dpkg", "-x", deb, os.path.join(cache, "root")], check=True)
    return os.path.dirname(glob.glob(os.path.join(cache, "root", "usr", "lib", "*", "libcurl.so.4"))[0])


def median(values):
    return statistics.median(values) if values else None


def cell(values, fmt):
    """A table cell: the median of `values`, and their range when several."""
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    if len(values) == 1:
        return fmt(values[0])
    return f"{fmt(median(values))} ({fmt(min(values))}-{fmt(max(values))})"


def ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b else "-"


def table(header, rows):
    lines = [header] + rows
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for line in lines:
        print("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(line, widths))).rstrip())


def link_name(spec):
    return "loopback" if spec is None else f"{spec[0]} ms, {spec[1]} Mbit/s"


def transfers(builds, baselines, args):
    results = {}  # (link, protocol, build) -> [run results]
    health = {}
    for key in args.links:
        spec = LINKS[key]
        with contextlib.ExitStack() as stack:
            link = stack.enter_context(Link(*spec, queue_bdp=args.queue_bdp)) if spec else None
            if link:
                print(f"link {key}: {link.describe()}", flush=True)
            case = {"mode": "transfer", "size": args.size_mib << 20, "window": args.window, "cap": CAP,
                    "host": link.addr("b") if link else "127.0.0.1", "wrap": link.run("b", []) if link else []}
            relay = []
            for _ in range(args.repeat):
                for protocol in args.protocols:
                    for build in builds:
                        before = link.stats() if link else None
                        r = run(build, dict(case, protocol=protocol), link)
                        if link:
                            after = link.stats()
                            relay.append({k: after[k] - before[k] for k in ("cpu", "clock", "delivered",
                                                                             "late_sum_ms", "late_2ms")})
                            relay[-1].update(late_max_ms=after["late_max_ms"],
                                             drops=sum(after[w]["queue_drops"] - before[w]["queue_drops"]
                                                       for w in ("a_to_b", "b_to_a")))
                        results.setdefault((key, protocol, build.name), []).append(r)
                        extra = f", {r['store']}" if "store" in r else ""
                        took = f"{r['wall']:.2f} s, {r['cpu']:.2f} CPU s" if "wall" in r else ""
                        print(f"  {key} {protocol} {build.name}: {r['outcome']} {took}"
                              f" ({r.get('curl', '?')}{extra}; load {os.getloadavg()[0]:.1f})", flush=True)
            if link:
                delivered = sum(x["delivered"] for x in relay)
                health[key] = (f"relay at most {100 * max(x['cpu'] / x['clock'] for x in relay):.0f} % of a core"
                               f" in a run; its queue dropped {sum(x['drops'] for x in relay)} packets;"
                               f" deliveries {sum(x['late_sum_ms'] for x in relay) / max(delivered, 1):.2f} ms"
                               f" late on average, {sum(x['late_2ms'] for x in relay)} of {delivered} more than"
                               f" 2 ms, at most {max(x['late_max_ms'] for x in relay):.1f} ms;"
                               f" kernel drops before the relay: {link.device_drops()}")
    size_gb = (args.size_mib << 20) / GB

    def figures(key, protocol, build, what):
        runs = [r for r in results.get((key, protocol, build.name), []) if r.get("outcome") == "ok"]
        values = [r[what] / size_gb if what == "cpu" else r[what] for r in runs]
        return values

    print(f"\nOne part of {args.size_mib} MiB: the client's CPU s per GB (user + system) and wall;"
          f" h2: HTTP/2, stream windows of {args.window} B given back as the body comes (hyper-h2);"
          " h1: HTTP/1.1 (nginx storing the body); both over TLS")
    header = ["link", "build", "h2 CPU s/GB", "h1 CPU s/GB", "h2/h1 CPU", "h2 wall s", "h1 wall s"]
    rows = []
    by_name = {b.name: b for b in builds}
    for key in args.links:
        for build in builds:
            h2c, h1c = figures(key, "h2", build, "cpu"), figures(key, "h1", build, "cpu")
            rows.append([link_name(LINKS[key]), build.name, cell(h2c, "{:.1f}".format), cell(h1c, "{:.1f}".format),
                         ratio(median(h2c), median(h1c)), cell(figures(key, "h2", build, "wall"), "{:.2f}".format),
                         cell(figures(key, "h1", build, "wall"), "{:.2f}".format)])
        for build in builds:
            base = by_name.get(baselines.get(build.name))
            if not base:
                continue
            cols = [ratio(median(figures(key, p, build, w)), median(figures(key, p, base, w)))
                    for p, w in (("h2", "cpu"), ("h1", "cpu"))]
            walls = [ratio(median(figures(key, p, build, "wall")), median(figures(key, p, base, "wall")))
                     for p in ("h2", "h1")]
            rows.append([link_name(LINKS[key]), f"{build.name} / {base.name}", *cols, "", *walls])
    table(header, rows)
    for key, line in health.items():
        print(f"  {link_name(LINKS[key])}: {line}")


def paced(builds, args):
    results = {}
    for label, parts, rate in PACED:
        for build in builds:
            case = {"mode": "paced", "protocol": "h2", "parts": parts, "pace": rate, "window": args.window,
                    "interval": args.paced, "host": "127.0.0.1", "wrap": []}
            r = run(build, case)
            results[label, build.name] = r
            print(f"  paced {label} {build.name}: {r['outcome']}, {r.get('store', '')} ({r.get('curl', '?')})",
                  flush=True)
    print(f"\nUploads waiting on HTTP/2 windows ({args.window} B) given back slowly, loopback: the client's CPU"
          f" as a share of one core over {args.paced:g} s after {WARM_UP:g} s")
    table(["", *(b.name for b in builds)],
          [[label, *(f"{100 * results[label, b.name]['cpu']:.1f} %" if "cpu" in results[label, b.name] else "-"
                     for b in builds)] for label, _, _ in PACED])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", default=[], metavar="NAME=PYTHONPATH")
    parser.add_argument("--links", default="lo,10ms,40ms")
    parser.add_argument("--protocols", default="h2,h1")
    parser.add_argument("--size-mib", type=int, default=64)
    parser.add_argument("--window", type=int, default=65536)
    parser.add_argument("--queue-bdp", type=float, default=1.0, help="the link's queue, in round-trip BDPs")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--paced", type=float, default=20.0, metavar="SECONDS", help="0: no paced runs")
    parser.add_argument("--no-transfer", action="store_true")
    parser.add_argument("--libcurl8", action="store_true")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        one(json.loads(args.one))
        return
    args.links = args.links.split(",")
    args.protocols = args.protocols.split(",")
    if bad := set(args.links) - set(LINKS) or set(args.protocols) - set(PROTOCOLS):
        parser.error(f"unknown: {', '.join(sorted(bad))}")
    if any(LINKS[k] for k in args.links) and os.geteuid() != 0 and not args.no_transfer:
        parser.error("links need root (network namespaces, TUN devices): run with --links lo")
    builds = []
    for spec in args.build or [f"new={os.path.join(ROOT, 'build', 'dev', 'python')}"]:
        name, _, path = spec.partition("=")
        if not path:
            parser.error(f"--build {spec}: give NAME=PYTHONPATH")
        builds.append(Build(name, os.path.abspath(path)))
    # Each build is set against the last one given, with the same libcurl.
    baselines = {b.name: builds[-1].name for b in builds[:-1]}
    if args.libcurl8:
        curl_dir = libcurl8(parser)
        extra = [Build(f"{b.name}+curl8", b.path, curl_dir) for b in builds]
        baselines.update({f"{b.name}+curl8": f"{builds[-1].name}+curl8" for b in builds[:-1]})
        builds += extra
    for build in builds:
        r = subprocess.run([sys.executable, "-c", "import corvinthal._cloud_sdk as m; print(m.__file__)"],
                           env=build.env(), capture_output=True, text=True)
        if r.returncode:
            sys.exit(f"build {build.name}: no corvinthal._cloud_sdk importable from {build.path}")
        print(f"build {build.name}: {r.stdout.strip()}" + (f" with {build.curl_dir}" if build.curl_dir else ""))
    with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
        print(f"TCP congestion control {f.read().strip()}; load average {os.getloadavg()[0]:.2f}", flush=True)
    # A SIGTERM unwinds like Ctrl-C: the links and runs are taken down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if not args.no_transfer:
        transfers(builds, baselines, args)
    if args.paced:
        paced(builds, args)
    print(f"\nload average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
