#!/usr/bin/env python3
"""Probes of the client's connection budget (at most 100 connections for a
client's `_async` calls) where it has been seen to go wrong: each scenario
makes the situation and prints what a user would see (calls that fail, hang
or wait, descriptors and sockets held), so that builds can be set side by
side. Loopback only; every scenario runs in a child process of its own
session with a hard time limit, and is killed with its servers when the
limit passes, so the probe always ends and leaves nothing running. The
children run with the HTTP drivers' check of their connection records on
(CORVINTHAL_CHECK_CONNECTIONS=1, unless set otherwise; builds without the
check ignore it): a drift ends the child, and its report is shown.

    PYTHONPATH=build/dev/python python3 bench/budget_faults_probe.py SCENARIO [ARG] [--repeat N]

Scenarios:

  fd-short HELD     soft RLIMIT_NOFILE 256 with HELD descriptors already
                    held: 1,000 gathered calls answered after 0.3 s, then 200
                    answered at once. Per phase: answered, failed (distinct
                    texts), still pending at 45 s, time; the most
                    descriptors open (sampled every 20 ms); how the child
                    ended (a signal?) and, if it died, how far it got.
  other-origin      an HTTP/2 origin whose server is stopped (SIGSTOP, 4 s)
                    while two calls go to it: how long a call to another
                    origin, with an idle connection there, takes.
  cancelled-stream  an HTTP/2 connection whose only stream was cancelled, 99
                    connections busy for 30 s on another origin, then one
                    more call there: how long it waits (cut at 15 s), against
                    the same with the stream ended normally.
  origin-churn      100 idle connections to one origin, then 300-call bursts
                    to a second origin and back, 4 in turn: descriptors,
                    connections open at once, and client sockets
                    (established, FIN_WAIT, CLOSE_WAIT) at the peak and 3 s
                    after.
  streams10         a front allowing 10 streams per connection, two bursts
                    of 300; the front restarted on the same port allowing 1
                    stream, two bursts of 400 on the same client, then on a
                    new client: time and most connections of each burst.
  all               every scenario above (fd-short with 60 and 150).
"""

import argparse
import asyncio
import collections
import contextlib
import json
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from fakes.client import FakePlatform  # noqa: E402
from helpers import (async_wait_until, connections_to, http2_proxy, make_certificates, peak_connections,  # noqa: E402
                     wait_until)

SANDBOX = {"sandbox_id": "sb", "namespace": "default", "status": "running", "image": "python:3.12-slim",
           "resources": {"cpus": 1.0, "memory_mb": 1024, "disk_mb": 10240}, "timeout_secs": 3600}
KEY = "probe-key"
BOUND = 100
# Whole-run limits: a build that hangs is reported as such, not waited for.
CHILD_LIMIT = {"fd-short": 170, "other-origin": 90, "cancelled-stream": 150, "origin-churn": 240, "streams10": 240}


# --- the fake platform's answers -------------------------------------------

def script_sandbox(fake, sid, delay_ms):
    fake.script({"method": "GET", "path": f"/v1/namespaces/default/sandboxes/{sid}", "delay_ms": delay_ms,
                 "body": json.dumps(dict(SANDBOX, sandbox_id=sid)), "repeat": -1})


def script_proxy(fake, route, delay_ms, body):
    fake.script({"method": "GET", "path": f"/api/v1/{route}", "delay_ms": delay_ms, "body": json.dumps(body),
                 "repeat": -1})


# --- what the process holds -------------------------------------------------

def open_fds():
    """Descriptors open in this process; None when the listing itself found
    none left (the limit is reached)."""
    try:
        return len(os.listdir("/proc/self/fd")) - 1  # the listing's own
    except OSError:
        return None


TCP_STATES = {"01": "estab", "04": "fin_wait", "05": "fin_wait", "06": "time_wait", "08": "close_wait"}


def client_sockets(ports):
    """The client side of the connections to `ports` (servers only this
    process talks to), by state: established ones held by one of our
    descriptors, in all and per port ("estab PORT"), and, held or not, the
    ones closed on our side (FIN_WAIT: no descriptor left), the ones the
    server closed that we still hold (CLOSE_WAIT), and TIME_WAIT. Both
    kinds of leftovers are what a churn of origins leaves behind.

    The kernel's table is read in pieces while it changes: during churn a
    connection closed early in the read and its replacement opened later
    are both listed as established, which would show more than the bound.
    Counting only sockets whose descriptor was listed before the table was
    read counts sockets that were all open at that moment: never more than
    were open at once."""
    ours = set()
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):  # closed since the listing
            ours.add(os.readlink(f"/proc/self/fd/{fd}"))
    with open("/proc/self/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    seen = {}
    for r in rows:
        port = int(r[2].split(":")[1], 16)
        if port not in ports or r[3] not in TCP_STATES:
            continue
        state = TCP_STATES[r[3]]
        if state == "estab" and f"socket:[{r[9]}]" not in ours:
            continue
        seen[(r[1], r[2])] = (state, port)  # one entry per connection (the table may list one twice)
    out = collections.Counter(state for state, _ in seen.values())
    out.update(f"estab {port}" for state, port in seen.values() if state == "estab")
    return {k: out.get(k, 0) for k in ("estab", "fin_wait", "close_wait", "time_wait", *(f"estab {p}" for p in ports))}


class Sampler:
    """Samples `measure()` (a dict of numbers) every `period` s on a thread
    of its own; keeps the most seen of each, and `lows` counts the samples
    where measure said the limit was hit (a None value)."""

    def __init__(self, measure, period=0.02):
        self.measure, self.period = measure, period
        self.most, self.lows = {}, 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._done.is_set():
            try:
                for k, v in self.measure().items():
                    if v is None:
                        self.lows += 1
                    else:
                        self.most[k] = max(self.most.get(k, 0), v)
            except OSError:
                self.lows += 1
            time.sleep(self.period)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join(5)


def text_of(exc):
    # URLs differ by port from run to run; without them the texts of one
    # cause are one text, and what the system said fits in the cut.
    return re.sub(r"https?://[^\s'\")]+", "<url>", f"{type(exc).__name__}: {exc}")[:200]


class Batch:
    """Calls followed from when they are handed in (`since`, a perf_counter
    reading; by default, now): when each ends is noted as it ends, even if
    the batch is waited for later."""

    def __init__(self, futures, since=None):
        self.futures = futures
        self.start = time.perf_counter() if since is None else since
        self.ended = {"ok": [], "failed": []}
        for f in futures:
            f.add_done_callback(self._note)

    def _note(self, f):
        if not f.cancelled():
            self.ended["ok" if f.exception() is None else "failed"].append(time.perf_counter() - self.start)

    async def outcome(self, limit):
        """Waits at most `limit` s more, then cancels the rest and gives them
        10 s to go. Answered, failed (texts counted), pending at the cut,
        still not done after their cancel, the time until all were done or
        the cut; when the answers came (median and last) and when the
        failures did (first and last)."""
        futures = self.futures
        done, pending = await asyncio.wait(futures, timeout=limit) if futures else (set(), set())
        elapsed = time.perf_counter() - self.start
        for f in pending:
            f.cancel()
        if pending:
            await asyncio.wait(pending, timeout=10)
        errors = collections.Counter(text_of(f.exception()) for f in done if not f.cancelled() and f.exception())
        ok, failed = self.ended["ok"], self.ended["failed"]
        return {"ok": sum(1 for f in done if not f.cancelled() and f.exception() is None),
                "failed": sum(errors.values()), "pending": len(pending),
                "stuck": sum(1 for f in pending if not f.done()), "secs": round(elapsed, 2),
                "errors": dict(errors.most_common(4)),
                "ok_at": [round(statistics.median(ok), 2), round(max(ok), 2)] if ok else None,
                "failed_at": [round(min(failed), 2), round(max(failed), 2)] if failed else None}


async def bounded_batch(futures, limit):
    return await Batch(futures).outcome(limit)


_EMIT = threading.Lock()


def emit(record):
    """A result on its own line, at once: a child that dies later leaves
    what it had measured. One write under a lock: print() writes the line
    and its end apart, and the sampler's thread emits too."""
    with _EMIT:
        sys.stdout.write("@" + json.dumps(record) + "\n")
        sys.stdout.flush()


def nginx_children():
    me, out = os.getpid(), []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        if comm == "nginx" and int(stat[stat.rindex(")") + 2:].split()[1]) == me:
            out.append(int(p))
    return out


def front_on_port(port, upstream, d, extra):
    # The helper's front on a port given: a front restarted with other
    # settings must be the same origin to the client.
    return http2_proxy(upstream, os.path.join(d, "server.pem"), os.path.join(d, "server.key"), extra, port=port)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_of(url):
    return int(url.rsplit(":", 1)[1])


def trust_test_ca(d):
    # Before the module is imported: its trust store is made at import.
    make_certificates(d)
    os.environ["SSL_CERT_FILE"] = os.path.join(d, "ca.pem")


def import_sdk():
    import corvinthal._cloud_sdk as sdk

    emit({"build": os.path.dirname(os.path.dirname(sdk.__file__))})
    return sdk


# --- scenarios (run in the child) -------------------------------------------

def fd_short(held):
    limit = 256
    with FakePlatform() as fake:  # started before the limit: the server is not what is measured
        script_sandbox(fake, "slow", 300)
        script_sandbox(fake, "now", 0)
        sdk = import_sdk()
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        hold = [os.open("/dev/null", os.O_RDONLY) for _ in range(held)]
        before = open_fds()
        client = sdk.CloudSandboxClient(fake.url, KEY, request_timeout_sec=20)

        progress = {"phase": None, "done": 0, "since": time.perf_counter()}

        def sample():
            fds = open_fds()
            # Twice a second, where it got: a child that dies mid-phase
            # still tells how far it went.
            now = time.perf_counter()
            if now - progress.get("told", 0) >= 0.5:
                progress["told"] = now
                emit({"progress": progress["phase"], "done": progress["done"],
                      "t": round(now - progress["since"], 2), "fds": fds})
            return {"fds": fds}

        def one_done(_):
            progress["done"] += 1

        async def phases():
            with Sampler(sample) as s:
                for name, sid, n in (("burst", "slow", 1000), ("quick", "now", 200)):
                    progress.update(phase=name, done=0, since=time.perf_counter())
                    emit({"progress": name, "done": 0, "t": 0, "fds": open_fds()})
                    calls, refused = [], collections.Counter()
                    for _ in range(n):
                        try:
                            calls.append(client.get_sandbox_json_async(sid))
                            calls[-1].add_done_callback(one_done)
                        except Exception as e:  # a call refused before it had a future
                            refused[text_of(e)] += 1
                    out = await Batch(calls, since=progress["since"]).outcome(45)
                    out["failed"] += sum(refused.values())
                    out["errors"].update(refused)
                    emit({"phase": name, **out})
            emit({"fds_before": before, "fds_most": s.most.get("fds", 0), "fds_at_limit_samples": s.lows,
                  "limit": limit, "held": held})

        asyncio.run(phases())
        for fd in hold:
            os.close(fd)


def other_origin():
    with tempfile.TemporaryDirectory() as d, FakePlatform() as fake:
        trust_test_ca(d)
        script_sandbox(fake, "now", 0)
        script_proxy(fake, "health", 0, {"healthy": True})
        sdk = import_sdk()
        # Idle HTTP/2 connections closed after 1 s: the stalled calls must
        # open new ones, not ride on one already made.
        with http2_proxy(fake.port, os.path.join(d, "server.pem"), os.path.join(d, "server.key"),
                         "keepalive_timeout 1s;") as url_a:
            (front,) = nginx_children()
            client = sdk.CloudSandboxClient(url_a, KEY, request_timeout_sec=30)
            b = client.connect_proxy(fake.url, "sb", request_timeout_sec=30)

            async def run():
                await client.get_sandbox_json_async("now")  # A is known to speak HTTP/2
                await asyncio.sleep(1.6)
                # An idle connection to B; curl looks for dead connections
                # (at most once a second) when a transfer starts, so this one
                # also closes A's, which nginx has closed by now.
                await b.health_json_async()
                await asyncio.sleep(0.2)
                a_open = client_sockets({port_of(url_a)})
                loop = asyncio.get_running_loop()
                os.kill(front, signal.SIGSTOP)
                stopped = time.perf_counter()
                resume = loop.call_later(4, os.kill, front, signal.SIGCONT)
                try:
                    a_calls = Batch([client.get_sandbox_json_async("now") for _ in range(2)], since=stopped)
                    await asyncio.sleep(0.2)
                    start = time.perf_counter()
                    try:
                        await asyncio.wait_for(b.health_json_async(), 10)
                        b_secs, b_text = round(time.perf_counter() - start, 3), "ok"
                    except Exception as e:
                        b_secs, b_text = round(time.perf_counter() - start, 3), text_of(e)
                    b_at = round(start - stopped + b_secs, 2)
                    a_out = await a_calls.outcome(20)
                finally:
                    resume.cancel()
                    os.kill(front, signal.SIGCONT)
                start = time.perf_counter()
                await b.health_json_async()
                emit({"a_open_before": a_open, "b_secs": b_secs, "b_outcome": b_text, "b_ended_at": b_at,
                      "a": a_out, "b_alone_secs": round(time.perf_counter() - start, 3)})

            asyncio.run(run())


def cancelled_stream():
    with tempfile.TemporaryDirectory() as d, FakePlatform() as fake:
        trust_test_ca(d)
        script_sandbox(fake, "long", 30_000)
        script_sandbox(fake, "now", 0)
        script_proxy(fake, "health", 0, {"healthy": True})
        script_proxy(fake, "processes", 1000, {"processes": []})
        sdk = import_sdk()
        with http2_proxy(fake.port, os.path.join(d, "server.pem"), os.path.join(d, "server.key")) as url_a:
            # Without a call before it, A's only stream is cancelled before
            # the client has learnt that A speaks HTTP/2: counted otherwise.
            for ending, warm in (("cancelled", True), ("cancelled", False), ("ended", True)):
                client = sdk.CloudSandboxClient(fake.url, KEY, request_timeout_sec=60)
                a = client.connect_proxy(url_a, "sb", request_timeout_sec=60)

                async def run():
                    if warm:
                        await a.health_json_async()  # A is known to speak HTTP/2, on this connection
                    stream = a.list_processes_json_async()
                    await asyncio.sleep(0.4)  # its answer comes at 1 s
                    if ending == "cancelled":
                        stream.cancel()
                    await asyncio.gather(stream, return_exceptions=True)
                    await asyncio.sleep(0.3)
                    a_open = connections_to(port_of(url_a))
                    busy = [client.get_sandbox_json_async("long") for _ in range(BOUND - 1)]
                    try:
                        with contextlib.suppress(AssertionError):
                            await async_wait_until(lambda: connections_to(fake.port) >= BOUND - 1, 5)
                        b_open = connections_to(fake.port)
                        start = time.perf_counter()
                        try:
                            await asyncio.wait_for(client.get_sandbox_json_async("now"), 15)
                            secs, outcome = round(time.perf_counter() - start, 3), "ok"
                        except asyncio.TimeoutError:
                            secs, outcome = None, "cut off at 15 s"
                        except Exception as e:
                            secs, outcome = round(time.perf_counter() - start, 3), text_of(e)
                    finally:
                        for f in busy:
                            f.cancel()
                        await asyncio.wait(busy, timeout=10)
                    emit({"stream": ending, "warm": warm, "a_open": a_open, "b_open": b_open, "secs": secs,
                          "outcome": outcome})

                asyncio.run(run())
                del a, client


def origin_churn():
    with FakePlatform() as one, FakePlatform() as two:
        script_sandbox(one, "slow", 300)
        script_proxy(two, "processes", 300, {"processes": []})
        sdk = import_sdk()
        ports = {one.port, two.port}
        before = open_fds()
        client = sdk.CloudSandboxClient(one.url, KEY, request_timeout_sec=60)
        other = client.connect_proxy(two.url, "sb", request_timeout_sec=60)

        def measure():
            got = client_sockets(ports)
            return {"fds": open_fds(), **got, "one": got[f"estab {one.port}"], "two": got[f"estab {two.port}"]}

        calls = {"one": lambda: client.get_sandbox_json_async("slow"), "two": other.list_processes_json_async}

        async def run():
            bursts = []
            with Sampler(measure) as s:
                first = await bounded_batch([client.get_sandbox_json_async("slow") for _ in range(BOUND)], 30)
                idle = measure()
                for to in ("two", "one", "two", "one"):
                    out = await bounded_batch([calls[to]() for _ in range(300)], 45)
                    bursts.append({"to": to, **{k: out[k] for k in ("ok", "failed", "pending", "secs", "errors")}})
            await asyncio.sleep(3)
            emit({"fds_before": before, "first": {k: first[k] for k in ("ok", "failed", "pending", "secs")},
                  "idle": idle, "bursts": bursts, "peak": s.most, "after_3s": measure()})

        asyncio.run(run())


def streams10():
    with tempfile.TemporaryDirectory() as d, FakePlatform() as fake:
        trust_test_ca(d)
        script_sandbox(fake, "slow", 1000)
        sdk = import_sdk()
        port = free_port()
        client = None
        for streams, n in ((10, 300), (1, 400)):
            with front_on_port(port, fake.port, d, f"http2_max_concurrent_streams {streams};") as url:
                client = client or sdk.CloudSandboxClient(url, KEY, request_timeout_sec=60)

                async def run():
                    out = []
                    await client.get_sandbox_json_async("slow")
                    for _ in range(2):
                        with peak_connections(port) as seen:
                            r = await bounded_batch([client.get_sandbox_json_async("slow") for _ in range(n)], 60)
                        out.append({"secs": r["secs"], "most": seen.most, "ok": r["ok"], "failed": r["failed"],
                                    "pending": r["pending"], "errors": r["errors"]})
                    return out

                emit({"streams": streams, "calls": n, "bursts": asyncio.run(run())})
                if streams == 1:
                    # Control: a client that never saw the 10-stream front,
                    # once the first one's connections are gone (they would
                    # count among this one's).
                    client = None
                    with contextlib.suppress(AssertionError):
                        wait_until(lambda: connections_to(port) == 0, 10)
                    client = sdk.CloudSandboxClient(url, KEY, request_timeout_sec=60)
                    emit({"streams": streams, "calls": n, "fresh": True, "left_open": connections_to(port),
                          "bursts": asyncio.run(run())})


CHILD = {"fd-short": fd_short, "other-origin": other_origin, "cancelled-stream": cancelled_stream,
         "origin-churn": origin_churn, "streams10": streams10}


# --- the parent: runs, limits and reports -----------------------------------

def run_child(scenario, args, script=__file__, limit=None, prefix=()):
    """Runs `scenario` of `script` (this one by default) in a child, under
    `prefix` (a command that execs the rest, e.g. one that unshares), killed
    after `limit` s (the scenario's own by default)."""
    limit = limit or CHILD_LIMIT[scenario]
    # faulthandler: a child that dies by a signal says on which Python line.
    cmd = [*prefix, sys.executable, "-X", "faulthandler", os.path.abspath(script), "--child", scenario,
           *map(str, args)]
    # A session of its own: on a hang, the child and the servers it started
    # (same process group) are killed together.
    env = dict(os.environ)
    env.setdefault("CORVINTHAL_CHECK_CONNECTIONS", "1")
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, env=env)
    try:
        out, err = proc.communicate(timeout=limit)
        ended = exit_text(proc.returncode)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        ended = f"killed after {limit} s (hung)"
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, signal.SIGKILL)  # whatever it left in its group
    records = []
    for line in out.splitlines():
        if line.startswith("@"):
            with contextlib.suppress(ValueError):  # a line cut short by the child's death
                records.append(json.loads(line[1:]))
    return records, ended, last_words(err) if proc.returncode else ""


def last_words(err):
    """What faulthandler said, short: the fatal error, and the Python line
    of the thread that crashed; a crash on a native thread (the SDK's own)
    has no Python frames, and faulthandler then names no current thread."""
    lines = err.strip().splitlines()
    drift = next((i for i, line in enumerate(lines) if "part from the truth" in line), None)
    if drift is not None:
        return " / ".join(lines[drift:drift + 6])[:1200]
    fatal = next((line for line in lines if line.startswith("Fatal Python error")), None)
    if fatal is None:
        return " / ".join(lines[-3:])[:400]
    at = next((i for i, line in enumerate(lines) if line.startswith("Current thread")), None)
    if at is None:
        return fatal + " (on a thread with no Python frames: native code)"
    return fatal + " at " + " / ".join(line.strip() for line in lines[at + 1:at + 3])


def exit_text(code):
    if code is None:
        return "?"
    if code < 0:
        return f"died by {signal.Signals(-code).name}"
    return f"exit {code}"


def fmt_phase(p):
    s = f"ok {p['ok']}"
    if p.get("ok_at"):
        s += f" (median {p['ok_at'][0]:.2f} s, last {p['ok_at'][1]:.2f} s)"
    s += f", failed {p['failed']}"
    if p.get("failed_at"):
        s += f" ({p['failed_at'][0]:.2f}..{p['failed_at'][1]:.2f} s)"
    s += f", pending at cut {p['pending']}"
    if p.get("stuck"):
        s += f" ({p['stuck']} still not done after cancel)"
    s += f", {p['secs']:.2f} s"
    if p["errors"]:
        s += " [" + "; ".join(f"{n}x {t}" for t, n in p["errors"].items()) + "]"
    return s


def report(scenario, args, records, ended):
    """One line for a run, and its numbers for the summary."""
    by = {}
    for r in records:
        for k in r:
            by.setdefault(k, []).append(r)
    m = {}
    parts = []
    if scenario == "fd-short":
        for r in by.get("phase", []):
            parts.append(f"{r['phase']}: {fmt_phase(r)}")
            for k in ("ok", "failed", "pending", "secs"):
                m[f"{r['phase']} {k}"] = r[k]
        if "fds_most" in by:
            r = by["fds_most"][0]
            lows = r["fds_at_limit_samples"]
            # A sample taken at the limit cannot list the descriptors (the
            # listing needs one): it counts as the limit.
            parts.append(f"fds before client {r['fds_before']}, most "
                         + (f"{r['limit']}/{r['limit']} (at the limit in {lows} samples, highest listed "
                            f"{r['fds_most']})" if lows else f"{r['fds_most']}/{r['limit']}"))
            m["fds most"] = r["limit"] if lows else r["fds_most"]
        done = {r["phase"] for r in by.get("phase", [])}
        last = next((r for r in reversed(by.get("progress", [])) if r["progress"] not in done), None)
        if last and ended != "exit 0":
            parts.append(f"last seen in {last['progress']}: {last['done']} done at {last['t']} s, fds {last['fds']}")
    elif scenario == "other-origin" and "b_secs" in by:
        r = by["b_secs"][0]
        parts.append(f"B's call with A stalled: {r['b_secs']:.3f} s ({r['b_outcome']}, ended {r['b_ended_at']} s "
                     f"after SIGSTOP, SIGCONT at 4 s); B alone {r['b_alone_secs']:.3f} s; A's 2 calls (from the stop): "
                     f"{fmt_phase(r['a'])}; our sockets to A before the stop: "
                     f"{', '.join(f'{k} {v}' for k, v in r['a_open_before'].items() if v) or 'none'}")
        m["B secs"] = r["b_secs"]
    elif scenario == "cancelled-stream":
        for r in by.get("stream", []):
            label = f"A {r['stream']}{'' if r['warm'] else ' (no call before)'}"
            secs = "cut off at 15 s" if r["secs"] is None else f"{r['secs']:.3f} s ({r['outcome']})"
            parts.append(f"{label}: 101st call {secs} [A conns {r['a_open']}, B conns {r['b_open']}]")
            m[f"{label} secs"] = 15.0 if r["secs"] is None else r["secs"]
    elif scenario == "origin-churn" and "bursts" in by:
        r = by["bursts"][0]
        pk, af, idle = r["peak"], r["after_3s"], r["idle"]
        parts.append(f"fds before the client {r['fds_before']}; 100 to one: {r['first']['secs']:.2f} s, "
                     f"then fds {idle['fds']}, idle conns to one {idle['one']}")
        parts.append("bursts " + ", ".join(
            f"{b['to']} {b['secs']:.2f} s" + (f" ({b['failed']} failed, {b['pending']} pending {list(b['errors'])})"
                                              if b["failed"] or b["pending"] else "") for b in r["bursts"]))
        parts.append(f"peak fds {pk.get('fds')}, conns at once {pk.get('estab')} (most to one {pk.get('one')}, "
                     f"to two {pk.get('two')}) fin_wait {pk.get('fin_wait')} close_wait {pk.get('close_wait')} "
                     f"time_wait {pk.get('time_wait')}")
        parts.append(f"after 3 s fds {af['fds']} estab {af['estab']} (one {af['one']}, two {af['two']}) "
                     f"fin_wait {af['fin_wait']} close_wait {af['close_wait']} time_wait {af['time_wait']}")
        m.update({"peak fds": pk.get("fds"), "peak conns": pk.get("estab"), "peak fin_wait": pk.get("fin_wait"),
                  "after fds": af["fds"], "after estab": af["estab"], "after fin_wait": af["fin_wait"],
                  "slowest burst secs": max(b["secs"] for b in r["bursts"])})
    elif scenario == "streams10":
        for r in by.get("streams", []):
            bursts = " then ".join(
                f"{b['secs']:.2f} s, most {b['most']} conns"
                + (f" ({b['failed']} failed, {b['pending']} pending {list(b['errors'])})"
                   if b["failed"] or b["pending"] else "") for b in r["bursts"])
            who = ", new client" if r.get("fresh") else ""
            parts.append(f"{r['streams']} stream(s){who}, {r['calls']} calls: {bursts}")
            for i, b in enumerate(r["bursts"], 1):
                m[f"{r['streams']}st{who} burst{i} secs"] = b["secs"]
                m[f"{r['streams']}st{who} burst{i} most"] = b["most"]
    m["crashed"] = 0 if ended == "exit 0" else 1
    return " | ".join(parts) or "no result", m


# Metrics where the smaller number is the worse one.
LOWER_WORSE = ("ok",)


def summary(runs):
    keys = list(dict.fromkeys(k for r in runs for k in r if k != "crashed"))
    out = [f"did not end well {sum(r['crashed'] for r in runs)} of {len(runs)}"]
    for k in keys:
        vals = [r[k] for r in runs if r.get(k) is not None]
        if not vals:  # a figure no run had (no call was served, say)
            out.append(f"{k} none")
            continue
        worst = min(vals) if k.endswith(LOWER_WORSE) else max(vals)
        med = statistics.median(vals)
        out.append(f"{k} {med:g}/{worst:g}" + (f" (of {len(vals)})" if len(vals) < len(runs) else ""))
    return "typical/worst: " + ", ".join(out)


def run(scenario, args, repeat, describe=report, child=None):
    """`repeat` runs, each told in a line, then a summary. `child(i)` makes
    run i (records, how it ended, last words): by default, this script's
    scenario; `describe` is `report`'s counterpart for another script's."""
    child = child or (lambda i: run_child(scenario, args))
    label = " ".join([scenario, *map(str, args)])
    metrics = []
    for i in range(repeat):
        records, ended, words = child(i)
        build = next((r["build"] for r in records if "build" in r), "?")
        line, m = describe(scenario, args, records, ended)
        print(f"{label} [{build}] run {i + 1}/{repeat}: {ended} | {line}", flush=True)
        if words:
            print("    child's last words: " + words, flush=True)
        metrics.append(m)
    if repeat > 1:
        print(f"{label}: {summary(metrics)}", flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        name, args = sys.argv[2], [int(a) for a in sys.argv[3:]]
        CHILD[name](*args)
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=[*CHILD, "all"])
    parser.add_argument("held", nargs="?", type=int, help="fd-short: descriptors held by the program")
    parser.add_argument("--repeat", type=int, default=1)
    a = parser.parse_args()
    if a.scenario == "fd-short" and a.held is None:
        parser.error("fd-short needs HELD (e.g. 60 or 150)")
    if not 1 <= a.repeat <= 20:
        parser.error("--repeat: 1 to 20")
    if a.scenario == "all":
        for scenario, args in (("fd-short", [60]), ("fd-short", [150]), ("other-origin", []),
                               ("cancelled-stream", []), ("origin-churn", []), ("streams10", [])):
            run(scenario, args, a.repeat)
    else:
        run(a.scenario, [a.held] if a.scenario == "fd-short" else [], a.repeat)


if __name__ == "__main__":
    main()
