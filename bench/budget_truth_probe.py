#!/usr/bin/env python3
"""Probes of the connection budget's books against what really happens:
requests cut under their answer when a connection is taken for another, a
place lost for good, a runtime that spins while a call waits, a descriptor
ceiling that lifts late, calls that outlive their limit, and a first burst
to a new origin that closes more than it uses. Same frame as
budget_faults_probe.py (whose helpers it uses): each scenario runs in a
child process of its own session with a hard time limit, prints what a user
would see, and any build can be measured:

    PYTHONPATH=<build>/python python3 bench/budget_truth_probe.py SCENARIO VARIANT [ROUNDS] [--repeat N] [--seed S]

Run i of a repeat uses seed S+i. Loopback only.

Scenarios:

  ports wide|narrow [ROUNDS]
        In a network namespace of its own (the child runs under
        `unshare -n`, so it needs root), with 25,000 (wide) or 160 (narrow)
        ephemeral ports: one client (limit 30 s) whose base URL answers
        each sandbox with a 302 to one of 120 cleartext origins, 300
        gathered calls a round to random origins (40 rounds wide, 10
        narrow); the origins answer after 0-300 ms and count the requests
        whose connection the client closed before the answer was written.
        Per run: requests cut, calls failed (texts), calls still pending
        at limit + 5 s, how the child ended.
  mixed half|none [ROUNDS]
        One client, five origins at once (cleartext HTTP/1.1, HTTP/2 behind
        nginx, TLS HTTP/1.1, a peer whose backlog is full so connect never
        completes, a TLS peer that accepts and never speaks); rounds (10) of
        500 calls mixed (answers after 2 s, bodies dripped over 2 s, quick
        ones, the stalled peers), limits 1.5 s or 4 s, half of them
        cancelled at a random moment (or none). After each round, 100
        gathered 1 s calls to the HTTP/1.1 origin: their time and the most
        connections open at once. At the end, the process's processor use
        with nothing in flight, then with the bound held busy and one call
        waiting in line.
  connect-stall three|alone [ROUNDS]
        The mixed load, none cancelled, on three origins (HTTP/2 behind
        nginx, the connect stall, the mute TLS peer) or on the connect stall
        alone; rounds (12) of 500: calls that ended more than 5 s past
        their limit (their ages), and those still pending then (stuck):
        the state of the process's sockets to the stalled peers, how long
        a new call to the connect stall takes meanwhile, whether the stuck
        ones end within 20 s more, the sockets left 1 s after their cancel.

  --spread MS (mixed, connect-stall) starts a round's calls evenly over MS
  ms instead of all at once.
  ceiling 20s|8s|30x15s|limit8|nudge
        Soft descriptor limit 256: 10 calls with 20 s answers hold
        connections, the program takes every free descriptor, 5 quick calls
        start (they meet EMFILE), the program frees its descriptors 0.3 s
        later: when, after the release, the 5 are served, and how they end.
        8s: 8 s answers; 30x15s: 30 long calls and 10 quick, 15 s answers;
        limit8: the quick calls' limit is 8 s; nudge: one new call 1.5 s
        after the release.
  first-burst cold|warm
        A client at its bound with 100 idle connections to one origin, then
        a first burst of 300 calls to an HTTPS origin speaking HTTP/2
        (nginx) whose protocol the client has not learnt (warm: after one
        call to it): the burst's time, the idle connections to the first
        origin it closed, the most connections to the new one and how many
        it ended on.
"""

import argparse
import asyncio
import collections
import contextlib
import json
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import budget_faults_probe as faults
from budget_faults_probe import BOUND, KEY, SANDBOX, Batch, emit, import_sdk, port_of, script_proxy, script_sandbox
from budget_faults_probe import text_of, trust_test_ca
from connection_budget_mixed_probe import Stalls
from fakes.client import FakePlatform
from helpers import async_wait_until, connections_to, http2_proxy, peak_connections
from fakes.origins import Origins

MARGIN = 5.0  # a call still pending this long past its limit is late
LATE_WATCH = 20.0  # how much longer late calls are watched for an end of their own

# --- ports ------------------------------------------------------------------

PORT_RANGES = {"wide": (20000, 44999), "narrow": (20000, 20159)}
# Where the servers' listeners take their ports: outside both ranges, so
# every port of the range is the client's to be given.
SERVER_PORTS = (50000, 51999)
ORIGINS = 120
PORTS_LIMIT = 30


def set_port_range(low, high):
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write(f"{low} {high}")


def ports(width, rounds, seed):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    set_port_range(*SERVER_PORTS)
    with FakePlatform() as base, Origins(ORIGINS, sandbox=True) as origins:
        base.script(*({"method": "GET", "path": f"/v1/namespaces/default/sandboxes/o{i}", "status": 302,
                       "headers": {"Location": f"http://127.0.0.1:{p}/v1/namespaces/default/sandboxes/o{i}"},
                       "repeat": -1} for i, p in enumerate(origins.ports)))
        set_port_range(*PORT_RANGES[width])
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            emit({"range": f.read().split()})
        sdk = import_sdk()
        client = sdk.CloudSandboxClient(base.url, KEY, request_timeout_sec=PORTS_LIMIT)
        rng = random.Random(seed)

        async def run():
            for r in range(rounds):
                calls = [client.get_sandbox_json_async(f"o{rng.randrange(ORIGINS)}") for _ in range(300)]
                out = await Batch(calls).outcome(PORTS_LIMIT + MARGIN)
                emit({"round": r, **origins.counts(), **{k: out[k] for k in ("ok", "failed", "pending", "stuck",
                                                                            "secs", "errors")}})

        asyncio.run(run())


# --- mixed and connect-stall -------------------------------------------------

LIMITS = (1.5, 4.0)
STALLED = ("connect", "mute")
INFO = json.dumps({"version": "1", "uptime_secs": 1, "running_processes": 0, "total_processes": 0})
TCP_STATE = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1", "05": "FIN_WAIT2",
             "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT", "09": "LAST_ACK", "0B": "CLOSING"}


def socket_states(port, skip=()):
    """The states of this process's sockets to `port`, those named in
    `skip` (socket:[inode] links) left out."""
    ours = set()
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            ours.add(os.readlink(f"/proc/self/fd/{fd}"))
    ours -= set(skip)
    with open("/proc/self/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    seen = {(r[1], r[2]): TCP_STATE.get(r[3], r[3]) for r in rows
            if int(r[2].split(":")[1], 16) == port and f"socket:[{r[9]}]" in ours}
    return dict(collections.Counter(seen.values()))


@contextlib.contextmanager
def five_origins():
    """The fake platform (cleartext and TLS HTTP/1.1), nginx's HTTP/2 front
    to it, and the two stalled peers; yields (urls by name, the fake, the
    stalled peers' own sockets to leave out of the counts)."""
    with tempfile.TemporaryDirectory() as d:
        trust_test_ca(d)
        pem, key = os.path.join(d, "server.pem"), os.path.join(d, "server.key")
        with FakePlatform(tls=(pem, key)) as fake:
            fake.script(
                {"method": "GET", "path": "/api/v1/health", "body": json.dumps({"healthy": True}), "repeat": -1},
                {"method": "GET", "path": "/api/v1/processes", "delay_ms": 2000,
                 "body": json.dumps({"processes": []}), "repeat": -1},
                {"method": "GET", "path": "/api/v1/info", "repeat": -1,
                 "chunks": [{"data": INFO[i * len(INFO) // 5:(i + 1) * len(INFO) // 5], "delay_ms": 500 if i else 0}
                            for i in range(5)]})
            script_sandbox(fake, "one", 1000)
            script_sandbox(fake, "hold", 30_000)
            stalls = Stalls()
            try:
                with http2_proxy(fake.port, pem, key) as h2:
                    full, mute = stalls.ports()
                    urls = {"h1": fake.url, "h2": h2, "tls1": f"https://127.0.0.1:{fake.tls_port}",
                            "connect": f"http://127.0.0.1:{full}", "mute": f"https://127.0.0.1:{mute}"}
                    skip = {os.readlink(f"/proc/self/fd/{s.fileno()}") for s in stalls.fillers}
                    yield urls, fake, skip
            finally:
                stalls.close()


async def load_round(rng, clients, names, n, cancel_half, spread):
    """`n` calls to the origins `names`, each with a limit of LIMITS and a
    kind its origin allows, half cancelled at a random moment of their
    limit if `cancel_half`, started at once or evenly over `spread` ms;
    waits until each has ended or is late. Returns the calls (origin, kind,
    limit, future, its age when it ended)."""
    loop = asyncio.get_running_loop()
    calls = []
    for _ in range(n):
        if spread:
            await asyncio.sleep(spread / 1000 / n)
        name, limit = rng.choice(names), rng.choice(LIMITS)
        kind = "stall" if name in STALLED else rng.choice(("slow", "drip", "quick"))
        c = clients[name, limit]
        fut = {"slow": c.list_processes_json_async, "drip": c.info_json_async}.get(kind, c.health_json_async)()
        call = {"origin": name, "kind": kind, "limit": limit, "fut": fut, "end": None}
        began = loop.time()  # its own age: making 500 calls takes a while
        fut.add_done_callback(lambda f, call=call, began=began: call.__setitem__("end", loop.time() - began))
        if cancel_half and rng.random() < 0.5:
            loop.call_later(rng.uniform(0, limit), fut.cancel)
        calls.append(call)
    await asyncio.wait([c["fut"] for c in calls], timeout=max(LIMITS) + MARGIN)
    return calls


def cause_of(exc):
    """What curl or the system said, without the class and the request that
    every failure of a kind shares; digits out, so one cause is one text."""
    text = text_of(exc)
    return re.sub(r"\d+", "N", text.split("(<url>): ", 1)[-1]).rstrip("'\")")[:80]


def tally(calls):
    out = collections.Counter()
    errors = collections.Counter()
    for c in calls:
        f = c["fut"]
        if not f.done():
            out["pending"] += 1
        elif f.cancelled():
            out["cancelled"] += 1
        elif f.exception() is None:
            out["ok"] += 1
        else:
            out["failed"] += 1
            errors[cause_of(f.exception())] += 1
    late = [c for c in calls if c["end"] is None or c["end"] > c["limit"] + MARGIN]
    return dict(out), dict(errors.most_common(4)), late


def lateness(late):
    """The late calls by origin, kind and limit."""
    return dict(collections.Counter(f"{c['origin']} {c['kind']} {c['limit']}" for c in late))


def derived_clients(main, urls, names):
    return {(n, limit): main.connect_proxy(urls[n], "sb", request_timeout_sec=limit) for n in names for limit in
            LIMITS}


async def cpu_cores(seconds):
    """The process's processor use over `seconds` of an idle asyncio loop, in
    cores."""
    before, t0 = resource.getrusage(resource.RUSAGE_SELF), time.monotonic()
    await asyncio.sleep(seconds)
    after, t1 = resource.getrusage(resource.RUSAGE_SELF), time.monotonic()
    used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return round(used / (t1 - t0), 2)


async def one_waiting(main, h1_port):
    """The bound held busy by calls answered in 30 s to the HTTP/1.1 origin,
    with one call waiting in line: processor use over 3 s then. Calls are
    added one at a time near the bound until one gets no connection (on
    HTTP/1.1 a call holds one), so that one waits whatever room the client
    really has."""
    hold = [main.get_sandbox_json_async("hold") for _ in range(BOUND - 10)]
    await asyncio.sleep(1)
    while len(hold) - connections_to(h1_port) < 1 and len(hold) < BOUND + 5:
        hold.append(main.get_sandbox_json_async("hold"))
        await asyncio.sleep(0.2)
    await asyncio.sleep(0.3)
    conns = connections_to(h1_port)
    cores = await cpu_cores(3)
    out = {"calls": len(hold), "conns": conns, "waiting": len(hold) - connections_to(h1_port), "cores": cores}
    for f in hold:
        f.cancel()
    await asyncio.sleep(0.5)
    return out


def mixed(cancel, rounds, seed, spread):
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    names = ("h1", "h2", "tls1", "connect", "mute")
    with five_origins() as (urls, fake, skip):
        sdk = import_sdk()
        main = sdk.CloudSandboxClient(fake.url, KEY, request_timeout_sec=30)
        clients = derived_clients(main, urls, names)
        rng = random.Random(seed)

        async def run():
            for r in range(rounds):
                calls = await load_round(rng, clients, names, 500, cancel == "half", spread)
                out, errors, late = tally(calls)
                late_by = lateness(late)
                for c in late:
                    c["fut"].cancel()  # late calls are connect-stall's business, not this probe's
                with peak_connections(fake.port) as peak:
                    start = time.perf_counter()
                    probe = await asyncio.gather(*[main.get_sandbox_json_async("one") for _ in range(BOUND)],
                                                 return_exceptions=True)
                    secs = round(time.perf_counter() - start, 2)
                emit({"round": r, **out, "errors": errors, "late": len(late), "late_by": late_by, "probe_secs": secs,
                      "probe_most": peak.most, "probe_failed": sum(isinstance(p, BaseException) for p in probe)})
            await asyncio.sleep(1)
            idle = await cpu_cores(3)
            emit({"idle_cores": idle, **await one_waiting(main, fake.port)})

        asyncio.run(run())


def connect_stall(which, rounds, seed, spread):
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    names = ("h2", "connect", "mute") if which == "three" else ("connect",)
    with five_origins() as (urls, fake, skip):
        sdk = import_sdk()
        main = sdk.CloudSandboxClient(fake.url, KEY, request_timeout_sec=30)
        clients = derived_clients(main, urls, names)
        rng = random.Random(seed)
        stall_ports = {n: port_of(urls[n]) for n in STALLED}

        def states():
            return {n: socket_states(p, skip) for n, p in stall_ports.items()}

        async def run():
            for r in range(rounds):
                calls = await load_round(rng, clients, names, 500, False, spread)
                out, errors, late = tally(calls)
                stuck = [c for c in late if c["end"] is None]
                record = {"round": r, **out, "errors": errors, "late": len(late), "late_by": lateness(late),
                          "late_ended_at": sorted(round(c["end"], 1) for c in late if c["end"] is not None),
                          "stuck": len(stuck)}
                if stuck:
                    record["states_stuck"] = states()
                    # A new call to the connect stall meanwhile: does it end
                    # by its limit, and does it free the stuck ones?
                    start = time.perf_counter()
                    try:
                        await asyncio.wait_for(clients["connect", LIMITS[0]].health_json_async(), 30)
                        record["new_call"] = [round(time.perf_counter() - start, 2), "ok"]
                    except Exception as e:
                        record["new_call"] = [round(time.perf_counter() - start, 2), cause_of(e)]
                    record["stuck_after_new"] = sum(1 for c in stuck if not c["fut"].done())
                    # Do they end by themselves later?
                    pending = [c["fut"] for c in stuck if not c["fut"].done()]
                    if pending:
                        await asyncio.wait(pending, timeout=LATE_WATCH)
                    record["stuck_ended_at"] = sorted(round(c["end"], 1) for c in stuck if c["end"] is not None)
                    for c in stuck:
                        c["fut"].cancel()
                    await asyncio.sleep(1)
                    record["states_after_cancel"] = states()
                emit(record)

        asyncio.run(run())


# --- ceiling ------------------------------------------------------------------

# long calls, quick calls, the long ones' answer (s), the quick ones' limit (s), a new call 1.5 s after
CEILING = {"20s": (10, 5, 20, 30, False), "8s": (10, 5, 8, 30, False), "30x15s": (30, 10, 15, 30, False),
           "limit8": (10, 5, 20, 8, False), "nudge": (10, 5, 20, 30, True)}


def ceiling(variant):
    long_n, quick_n, answer, quick_limit, nudge = CEILING[variant]
    with FakePlatform() as fake:
        script_proxy(fake, "processes", answer * 1000, {"processes": []})
        script_sandbox(fake, "now", 0)
        sdk = import_sdk()
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        client = sdk.CloudSandboxClient(fake.url, KEY, request_timeout_sec=quick_limit)
        slow = client.connect_proxy(fake.url, "sb", request_timeout_sec=60)  # one budget with the client's

        async def run():
            held = [slow.list_processes_json_async() for _ in range(long_n)]
            await async_wait_until(lambda: connections_to(fake.port) >= long_n, 10)
            taken = []
            with contextlib.suppress(OSError):
                while True:
                    taken.append(os.open("/dev/null", os.O_RDONLY))
            quick = [client.get_sandbox_json_async("now") for _ in range(quick_n)]
            await asyncio.sleep(0.3)
            done_before = sum(f.done() for f in quick)
            for fd in taken:
                os.close(fd)
            released = time.perf_counter()
            batch = Batch(quick, since=released)
            if nudge:
                await asyncio.sleep(1.5)
                new = Batch([client.get_sandbox_json_async("now")], since=released)
            out = await batch.outcome(answer + 10)
            emit({"taken": len(taken), "done_before_release": done_before, "quick": out,
                  **({"nudge": await new.outcome(10)} if nudge else {})})
            for f in held:
                f.cancel()

        asyncio.run(run())


# --- first-burst ----------------------------------------------------------------

def first_burst(variant):
    with tempfile.TemporaryDirectory() as d, FakePlatform() as one, FakePlatform() as two:
        trust_test_ca(d)
        script_sandbox(one, "slow", 300)
        script_proxy(two, "processes", 300, {"processes": []})
        script_proxy(two, "health", 0, {"healthy": True})
        sdk = import_sdk()
        with http2_proxy(two.port, os.path.join(d, "server.pem"), os.path.join(d, "server.key")) as url:
            h2 = port_of(url)
            client = sdk.CloudSandboxClient(one.url, KEY, request_timeout_sec=60)
            other = client.connect_proxy(url, "sb", request_timeout_sec=60)

            async def run():
                first = await Batch([client.get_sandbox_json_async("slow") for _ in range(BOUND)]).outcome(30)
                await asyncio.sleep(0.3)
                idle_at_bound = connections_to(one.port)
                if variant == "warm":
                    await other.health_json_async()
                    await asyncio.sleep(0.3)
                idle_before = connections_to(one.port)
                with peak_connections(h2) as peak:
                    out = await Batch([other.list_processes_json_async() for _ in range(300)]).outcome(60)
                emit({"first_ok": first["ok"], "idle_at_bound": idle_at_bound, "idle_before": idle_before,
                      "idle_after": connections_to(one.port), "h2_most": peak.most, "h2_after": connections_to(h2),
                      "burst": {k: out[k] for k in ("ok", "failed", "pending", "secs", "errors")}})

            asyncio.run(run())


CHILD = {"ports": ports, "mixed": mixed, "connect-stall": connect_stall, "ceiling": ceiling,
         "first-burst": first_burst}
VARIANTS = {"ports": ("wide", "narrow"), "mixed": ("half", "none"), "connect-stall": ("three", "alone"),
            "ceiling": tuple(CEILING), "first-burst": ("cold", "warm")}
ROUNDS = {("ports", "wide"): 40, ("ports", "narrow"): 10, "mixed": 10, "connect-stall": 12}


def child_limit(scenario, rounds):
    """Seconds a run may take before it is called hung."""
    per_round = {"ports": 45, "mixed": 25, "connect-stall": 45}.get(scenario)
    return min(900, 60 + rounds * per_round) if per_round else {"ceiling": 90, "first-burst": 120}[scenario]


# --- the parent: reports ----------------------------------------------------------

def errors_text(errors):
    return " [" + "; ".join(f"{n}x {t}" for t, n in errors.items()) + "]" if errors else ""


def merge_errors(rows):
    out = collections.Counter()
    for r in rows:
        out.update(r.get("errors", {}))
    return dict(out.most_common(4))


def describe(scenario, args, records, ended):
    rounds = [r for r in records if "round" in r]
    m, parts = {}, []
    if scenario == "ports":
        rng = next((r["range"] for r in records if "range" in r), "?")
        if rounds:
            last = rounds[-1]
            failed, pending = sum(r["failed"] for r in rounds), sum(r["pending"] for r in rounds)
            parts.append(f"range {'-'.join(rng)}: {len(rounds)} rounds, {sum(r['ok'] for r in rounds)} ok; "
                         f"requests {last['requests']}, cut {last['cut']}; calls failed {failed}"
                         f"{errors_text(merge_errors(rounds))}; pending at {PORTS_LIMIT + MARGIN:g} s {pending}"
                         + (f" ({sum(r['stuck'] for r in rounds)} not done after cancel)" if pending else ""))
            first_bad = next((r["round"] for r in rounds if r["failed"] or r["pending"]), None)
            if first_bad is not None:
                parts.append(f"first round with failed/pending calls: {first_bad}; round times "
                             + " ".join(f"{r['secs']:.1f}" for r in rounds))
            m.update({"cut": last["cut"], "failed": failed, "pending": pending})
    elif scenario in ("mixed", "connect-stall") and rounds:
        late = sum(r["late"] for r in rounds)
        totals = collections.Counter()
        for r in rounds:
            totals.update({k: r.get(k, 0) for k in ("ok", "failed", "cancelled")})
        parts.append(f"{len(rounds)} rounds: ok {totals['ok']}, failed {totals['failed']}, cancelled "
                     f"{totals['cancelled']}{errors_text(merge_errors(rounds))}; late (> limit + {MARGIN:g} s) "
                     f"{late}")
        m["late"] = late
        if late:
            by = collections.Counter()
            for r in rounds:
                by.update(r["late_by"])
            parts.append(f"late by origin, kind, limit: {dict(by)}")
        if scenario == "mixed":
            slow = [r for r in rounds if r["probe_secs"] > 1.5 or r["probe_most"] < BOUND]
            parts.append("100 x 1 s after each round: " + " ".join(
                f"{r['probe_secs']:.2f}s/{r['probe_most']}" + (f"/{r['probe_failed']}failed" if r["probe_failed"]
                                                                else "") for r in rounds))
            m.update({"bad rounds": len(slow), "first bad round": slow[0]["round"] if slow else None,
                      "probe secs": max(r["probe_secs"] for r in rounds),
                      "probe conns short": BOUND - min(r["probe_most"] for r in rounds)})
            end = next((r for r in records if "idle_cores" in r), None)
            if end:
                parts.append(f"cores: nothing in flight {end['idle_cores']:.2f}; {end['calls']} calls held, "
                             f"{end['conns']} conns, {end['waiting']} waiting: {end['cores']:.2f}")
                m.update({"idle cores": end["idle_cores"], "waiting cores": end["cores"]})
        else:
            for r in rounds:
                if r["late"]:
                    line = f"round {r['round']}: late {r['late']} {r['late_by']}"
                    if r["late_ended_at"]:
                        line += f", ended by themselves at ages {r['late_ended_at']}"
                    if r["stuck"]:
                        line += (f"; still pending at the check {r['stuck']}, sockets {r['states_stuck']}; new call "
                                 f"{r['new_call'][0]:.2f} s ({r['new_call'][1]}), still pending after it "
                                 f"{r['stuck_after_new']}; ended within {LATE_WATCH:g} s more "
                                 f"{r['stuck_ended_at'] or 'none'}; 1 s after their cancel {r['states_after_cancel']}")
                    parts.append(line)
            m["stuck"] = sum(r["stuck"] for r in rounds)
    elif scenario == "ceiling":
        r = next((r for r in records if "quick" in r), None)
        if r:
            q = r["quick"]
            parts.append(f"{r['taken']} descriptors taken, {r['done_before_release']} quick done before the "
                         f"release; after it: {faults.fmt_phase(q)}")
            if "nudge" in r:
                parts.append(f"new call 1.5 s after: {faults.fmt_phase(r['nudge'])}")
            m.update({"served last after release": q["ok_at"][1] if q["ok_at"] else None, "failed": q["failed"],
                      "pending": q["pending"]})
    elif scenario == "first-burst":
        r = next((r for r in records if "burst" in r), None)
        if r:
            b = r["burst"]
            closed = r["idle_before"] - r["idle_after"]
            parts.append(f"burst {b['secs']:.2f} s (ok {b['ok']}, failed {b['failed']}, pending {b['pending']})"
                         f"{errors_text(b['errors'])}; idle conns to the first origin: {r['idle_at_bound']} at the "
                         f"bound, {r['idle_before']} before the burst, {r['idle_after']} after: closed by the burst "
                         f"{closed}, in all {r['idle_at_bound'] - r['idle_after']}; HTTP/2 conns most {r['h2_most']}, "
                         f"after {r['h2_after']}")
            m.update({"burst secs": b["secs"], "closed": closed, "closed in all": r["idle_at_bound"] - r["idle_after"],
                      "h2 most": r["h2_most"], "h2 after": r["h2_after"]})
    m["crashed"] = 0 if ended == "exit 0" else 1
    return " | ".join(parts) or "no result", m


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        name, args = sys.argv[2], sys.argv[3:]
        CHILD[name](*(int(a) if a.lstrip("-").isdigit() else a for a in args))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=list(CHILD))
    parser.add_argument("variant")
    parser.add_argument("rounds", nargs="?", type=int)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--spread", type=int, default=0, metavar="MS",
                        help="mixed, connect-stall: start a round's calls evenly over MS ms, not at once")
    a = parser.parse_args()
    if a.variant not in VARIANTS[a.scenario]:
        parser.error(f"{a.scenario}: VARIANT is one of {', '.join(VARIANTS[a.scenario])}")
    if not 1 <= a.repeat <= 20:
        parser.error("--repeat: 1 to 20")
    rounds = a.rounds or ROUNDS.get((a.scenario, a.variant)) or ROUNDS.get(a.scenario)
    if a.scenario == "ports" and (os.geteuid() != 0 or not shutil.which("unshare")):
        parser.error("ports needs root and unshare(1): it runs in a network namespace of its own")
    args = [a.variant, *([rounds] if rounds else [])]
    prefix = ("unshare", "-n") if a.scenario == "ports" else ()
    limit = child_limit(a.scenario, rounds or 0) + (rounds or 0) * a.spread // 1000

    seeded, loads = a.scenario in ("ports", "mixed", "connect-stall"), a.scenario in ("mixed", "connect-stall")

    def child(i):
        return faults.run_child(a.scenario, args + [a.seed + i] * seeded + [a.spread] * loads, __file__, limit,
                                prefix)

    label = args + [f"--seed {a.seed}"] * seeded + [f"--spread {a.spread}"] * (loads and a.spread > 0)
    faults.run(a.scenario, label, a.repeat, describe, child)


if __name__ == "__main__":
    main()
