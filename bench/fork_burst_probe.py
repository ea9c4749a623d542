#!/usr/bin/env python3
"""Forks taken while a burst of `_async` calls is in flight, each child
making a new client and one call: counts the children that never end.

A measurement, not a test (it takes minutes and what it looks for happens a
few times in a thousand forks when it happens at all). Each parent is a
fresh process (so that its first bursts include the runtime threads' first
calls) that makes one client and then, --forks-per-parent times: starts
--burst `get_sandbox_json_async` calls on its asyncio loop, lets them run
for a random part of a few milliseconds (nothing at all before its first
fork), forks, and awaits the burst while the child makes a new client and
one blocking call, then `os._exit`. A child that has not ended after
--hang-secs counts as hung: its threads' stacks are taken with gdb (into
--stacks) and it is killed. A child that ends with another status, or a
burst call that fails, counts as failed.

    python3 bench/fork_burst_probe.py [--forks 5000] [--forks-per-parent 10] [--burst 400]
                                      [--road cleartext|https1|https2] [--jobs 2] [--hang-secs 20]
                                      [--stacks DIR]

The server is a local nginx (bench/support/nginx.py), fast enough that the
bursts stay in flight across the fork; over TLS the SDK trusts its
certificate through SSL_CERT_FILE. The load average is printed first and
last: the machine's other work changes how often a fork lands inside a
given instant of the runtime's threads.
"""

import argparse
import asyncio
import json
import os
import random
import subprocess
import sys
import time

from support.nginx import Nginx

SANDBOX = {"sandbox_id": "sb-probe", "namespace": "default", "status": "running",
           "resources": {"cpus": 1.0, "memory_mb": 1, "disk_mb": 1}}
PATH = "/v1/namespaces/default/sandboxes/sb-probe"


def child(m, base):
    try:
        m.CloudSandboxClient(base).get_sandbox_json("sb-probe")
        code = 0
    except BaseException as e:  # noqa: BLE001 - the child reports and ends whatever happened
        sys.stderr.write(f"child {os.getpid()}: {e!r}\n")
        code = 3
    os._exit(code)


def stacks_of(pid, where):
    path = os.path.join(where, f"hung-{pid}.txt")
    with open(path, "w") as out:
        subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"], stdout=out,
                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120)
    return path


async def wait_child(pid, hang_secs, stacks):
    deadline = time.monotonic() + hang_secs
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return {"status": status}
        if time.monotonic() > deadline:
            path = stacks_of(pid, stacks)
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return {"hung": True, "stacks": path}
        await asyncio.sleep(0.002)


async def parent_run(m, args):
    client = m.CloudSandboxClient(args.base)
    for i in range(args.forks_per_parent):
        calls = [asyncio.ensure_future(client.get_sandbox_json_async("sb-probe")) for _ in range(args.burst)]
        await asyncio.sleep(0)  # the calls are started
        if i:
            await asyncio.sleep(random.uniform(0, args.spread_ms / 1000))
        in_flight = sum(not c.done() for c in calls)
        pid = os.fork()
        if pid == 0:
            child(m, args.base)
        outcomes = await asyncio.gather(*calls, return_exceptions=True)
        errors = [repr(o) for o in outcomes if isinstance(o, BaseException)]
        result = await wait_child(pid, args.hang_secs, args.stacks)
        result.update(in_flight=in_flight, burst_errors=len(errors), first_error=errors[0] if errors else None)
        print(json.dumps(result), flush=True)


def parent(args):
    import corvinthal._cloud_sdk as m

    asyncio.run(parent_run(m, args))


def drive(args):
    answers = {PATH: ("application/json", json.dumps(SANDBOX))}
    os.makedirs(args.stacks, exist_ok=True)
    print(f"load average at start: {os.getloadavg()}", flush=True)
    with Nginx(answers, tls=args.road != "cleartext") as server:
        env = dict(os.environ)
        base = server.url
        if args.road != "cleartext":
            env["SSL_CERT_FILE"] = server.cert_file
            base = server.https1_url if args.road == "https1" else server.https2_url
        parents = -(-args.forks // args.forks_per_parent)
        cmd = [sys.executable, os.path.abspath(__file__), "--parent", "--base", base,
               "--forks-per-parent", str(args.forks_per_parent), "--burst", str(args.burst),
               "--spread-ms", str(args.spread_ms), "--hang-secs", str(args.hang_secs), "--stacks", args.stacks]
        totals = {"forks": 0, "hung": 0, "child_failed": 0, "burst_errors": 0, "parent_failed": 0,
                  "in_flight_at_fork": 0}
        stacks = []
        started = time.monotonic()
        running = []
        launched = 0
        while launched < parents or running:
            while launched < parents and len(running) < args.jobs:
                running.append(subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True))
                launched += 1
            proc = running.pop(0)
            out, _ = proc.communicate()
            if proc.returncode != 0:
                totals["parent_failed"] += 1
            for line in out.splitlines():
                r = json.loads(line)
                totals["forks"] += 1
                totals["in_flight_at_fork"] += r["in_flight"]
                totals["burst_errors"] += r["burst_errors"]
                if r.get("hung"):
                    totals["hung"] += 1
                    stacks.append(r["stacks"])
                elif r["status"] != 0:
                    totals["child_failed"] += 1
            if launched % 50 == 0 or not running:
                print(f"{totals['forks']} forks, {totals['hung']} hung, {totals['child_failed']} children failed, "
                      f"{time.monotonic() - started:.0f} s", flush=True)
    forks = max(totals["forks"], 1)
    print(json.dumps({"road": args.road, "burst": args.burst, **totals,
                      "mean_in_flight_at_fork": round(totals["in_flight_at_fork"] / forks, 1),
                      "hung_stacks": stacks}), flush=True)
    print(f"load average at end: {os.getloadavg()}", flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--forks", type=int, default=5000)
    p.add_argument("--forks-per-parent", type=int, default=10)
    p.add_argument("--burst", type=int, default=400)
    p.add_argument("--spread-ms", type=float, default=5.0, help="forks land up to this long after a burst starts")
    p.add_argument("--road", choices=["cleartext", "https1", "https2"], default="cleartext")
    p.add_argument("--jobs", type=int, default=2, help="parents running at once")
    p.add_argument("--hang-secs", type=float, default=20.0)
    p.add_argument("--stacks", default="fork-probe-stacks", help="where the stacks of hung children go")
    p.add_argument("--parent", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--base", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.parent:
        parent(args)
    else:
        drive(args)


if __name__ == "__main__":
    main()
