"""Clients made and dropped beside calls that run on, while a hostile server
breaks connections in every way a peer can: no call may outlive its answer.

Every runtime driver of every client watches its sockets in one shared
reactor, and curl closes some sockets with no word (an attempt that failed
or lost its race): a driver that let go of such a number after it had been
reused by another client's socket would take that socket's registration
away, and the call on it would never be woken again. Calls here have no time
limit of their own, so such a fault shows as a call that never ends; the
test waits for each one only as long as its answer can take (the scripted
delay, or the retry window, plus a generous margin) and names those that
outlive it.

Long-lived clients call the fake platform (well-behaved, answers after
scripted delays) without a break; short-lived clients, on it or on the
hostile server (tests/fakes/hostile.py: refused, reset at accept, reset,
cut or closed after an answer, slow, good answers), make a few calls, some
gathered `_async` calls, some blocking calls from threads, and are dropped,
often with their calls in flight, some of which are cancelled. Clients on
"localhost" race ::1 (refused) against 127.0.0.1 on every connection.

On demand only, and meant for the sanitizers too:

    CORVINTHAL_STRESS=1 scripts/sanitize thread tests/python/stress/test_connection_churn.py

CORVINTHAL_STRESS_SECONDS sets how long each case makes calls (default 30);
each case prints what it did (run pytest with -s to see it)."""

import asyncio
import collections
import json
import os
import random
import tempfile
import threading
import time

import pytest
from fakes.client import FakePlatform
from fakes.hostile import MODES, SLOWEST, HostileServer
from helpers import make_certificates

pytestmark = pytest.mark.skipif(os.environ.get("CORVINTHAL_STRESS") != "1",
                                reason="stress test: set CORVINTHAL_STRESS=1 to run it")

SECONDS = float(os.environ.get("CORVINTHAL_STRESS_SECONDS", "30"))
# Far beyond any answer's lateness on a loaded machine under a sanitizer;
# a lost wake-up is a wait for ever.
MARGIN = 10.0
# The SDK's window for retrying a connection that could not be made.
RETRY_WINDOW = 30.0
DELAYS_MS = [0, 0, 0, 5, 20, 50, 300, 1000]
PATH = "/v1/namespaces/default/sandboxes/"
LOOPS = 2
LONG_LIVED = 2     # clients per loop
CHAINS = 6         # calls each long-lived client keeps going
CHURNERS = 32      # short-lived clients each loop keeps going
BLOCKING = 4       # threads making short-lived clients for blocking calls


def sandbox(sandbox_id):
    return {"sandbox_id": sandbox_id, "namespace": "default", "status": "running",
            "resources": {"cpus": 1.0, "memory_mb": 1, "disk_mb": 1}}


@pytest.fixture(scope="module")
def servers():
    with tempfile.TemporaryDirectory(prefix="cvt-ca-") as d:
        make_certificates(d)
        tls = (os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
        with FakePlatform(tls=tls) as fake, HostileServer(tls=tls) as hostile:
            fake.script(*[{"method": "GET", "path": f"{PATH}d{ms}", "delay_ms": ms,
                           "body": json.dumps(sandbox(f"d{ms}")), "repeat": -1} for ms in sorted(set(DELAYS_MS))])
            yield fake, hostile, os.path.join(d, "ca.pem")


class Run:
    """What a case did and what went wrong, shared by its threads."""

    def __init__(self, sdk, scheme, fake, hostile):
        self.sdk = sdk
        self.tls = scheme == "https"
        self.deadline = time.monotonic() + SECONDS
        self.counts = collections.Counter()
        self.lateness = 0.0
        self.failures = []
        self.lock = threading.Lock()
        self.made = 0
        ports = hostile.ports
        self.ports = {"good": fake.tls_port if self.tls else fake.port,
                      "hostile": ports["tls"] if self.tls else ports["serve"],
                      "refused": ports["refused"], "reset": ports["reset"]}

    def going(self):
        return time.monotonic() < self.deadline

    def count(self, what):
        with self.lock:
            self.counts[what] += 1

    def fail(self, text):
        with self.lock:
            self.failures.append(text)

    def client(self, target, rng):
        """A new client of `target`; its description for reports."""
        # The certificate names 127.0.0.1 only; a refused or reset
        # connection never gets as far as checking it.
        hosts = ["127.0.0.1"] if self.tls and target in ("good", "hostile") else ["127.0.0.1", "localhost"]
        url = f"{'https' if self.tls else 'http'}://{rng.choice(hosts)}:{self.ports[target]}"
        with self.lock:
            self.made += 1
            n = self.made
        return self.sdk.CloudSandboxClient(url), f"client #{n} ({target}, {url})"


class Call:
    """One call: how long its answer may take, and what it must end with."""

    def __init__(self, run, form, target, method, arg, client_text):
        self.run = run
        self.target = target
        self.method = method
        self.arg = arg
        self.text = f"{form} {method}({arg!r}) of {client_text}"
        if target == "good":
            self.delay = int(arg[1:]) / 1000
            self.bound = self.delay + MARGIN
        else:
            self.delay = 0.0
            # A claim is made once; a get is tried again while no
            # connection could be made.
            retries = RETRY_WINDOW if method == "get_sandbox_json" else 0.0
            self.bound = retries + SLOWEST + MARGIN
        self.started = time.monotonic()

    def ended(self, result=None, error=None):
        took = time.monotonic() - self.started
        run = self.run
        if self.target == "good":
            if error is not None:
                run.fail(f"{self.text} failed after {took:.2f} s: {error!r}")
                return
            if json.loads(result[1])["sandbox_id"] != self.arg:
                run.fail(f"{self.text} got another's answer: {result[1]}")
                return
            with run.lock:
                run.lateness = max(run.lateness, took - self.delay)
            run.count("good calls")
            return
        if error is not None and not isinstance(error, run.sdk.CloudSandboxClientError):
            run.fail(f"{self.text} ended with {error!r}, not an SDK error")
            return
        run.count(f"{self.target} {'failed' if error is not None else 'answered'}")

    def hung(self):
        self.run.fail(f"{self.text} still running {time.monotonic() - self.started:.1f} s after it started "
                      f"(its answer takes at most {self.bound - MARGIN:.1f} s)")


def pick_call(rng, target, form):
    """(method, argument) of a call on `target`."""
    if target == "good":
        return "get_sandbox_json", f"d{rng.choice(DELAYS_MS)}"
    arg = f"{rng.choice(MODES)}-{rng.randrange(1 << 20)}"
    # A claim is made once, never retried: against a refused port each
    # is one failed attempt. Blocking claims keep the interpreter lock.
    if form == "blocking" or (target == "hostile" and rng.random() < 0.5):
        return "get_sandbox_json", arg
    return "claim_sandbox", arg


async def watched(call, future):
    """Waits for the call's end no longer than its bound, without cancelling
    it: a call that outlives it is named and left to run."""
    done, _ = await asyncio.wait({future}, timeout=call.bound)
    if not done:
        call.hung()
    elif not future.cancelled():
        error = future.exception()
        call.ended(None if error else future.result(), error)


async def long_lived(run, rng):
    client, text = run.client("good", rng)

    async def chain():
        while run.going():
            method, arg = pick_call(rng, "good", "async")
            call = Call(run, "async", "good", method, arg, text)
            await watched(call, client.get_sandbox_json_async(arg))

    await asyncio.gather(*[chain() for _ in range(CHAINS)])


async def churn(run, rng):
    """Short-lived clients, one after another: a few calls gathered, the
    client often dropped while they run, some cancelled on the way."""
    while run.going():
        target = rng.choices(["good", "hostile", "refused", "reset"], [4, 4, 1, 1])[0]
        client, text = run.client(target, rng)
        calls = []
        for _ in range(rng.randint(1, 8)):
            method, arg = pick_call(rng, target, "async")
            call = Call(run, "async", target, method, arg, text)
            calls.append((call, getattr(client, method + "_async")(arg)))
            run.count("async calls")
        if rng.random() < 0.7:
            del client
        if rng.random() < 0.3:
            await asyncio.sleep(rng.choice([0, 0, 0.001, 0.01, 0.05]))
            for _, future in rng.sample(calls, k=rng.randint(1, len(calls))):
                if future.cancel():
                    run.count("cancelled")
        await asyncio.gather(*[watched(call, future) for call, future in calls])
        client = None


def loop_thread(run, seed):
    rng = random.Random(seed)

    async def main():
        await asyncio.gather(*[long_lived(run, rng) for _ in range(LONG_LIVED)],
                             *[churn(run, rng) for _ in range(CHURNERS)])

    try:
        asyncio.run(main())
    except BaseException as e:  # reported by the test, with its seed
        run.fail(f"loop thread (seed {seed}): {e!r}")


def blocking_thread(run, seed):
    """Short-lived clients whose blocking calls run on threads of their own;
    the client is dropped at once, its calls hold it to their end."""
    rng = random.Random(seed)
    try:
        while run.going():
            target = rng.choice(["good", "hostile"])
            client, text = run.client(target, rng)
            calls = []
            for _ in range(rng.randint(1, 3)):
                method, arg = pick_call(rng, target, "blocking")
                call = Call(run, "blocking", target, method, arg, text)
                thread = threading.Thread(target=blocking_call, args=(call, getattr(client, method)), daemon=True)
                thread.start()
                calls.append((call, thread))
                run.count("blocking calls")
            del client
            for call, thread in calls:
                thread.join(max(0.0, call.started + call.bound - time.monotonic()))
                if thread.is_alive():
                    call.hung()
    except BaseException as e:
        run.fail(f"blocking thread (seed {seed}): {e!r}")


def blocking_call(call, method):
    try:
        result = method(call.arg)
    except Exception as e:
        call.ended(error=e)
    else:
        call.ended(result)


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_no_call_outlives_its_answer_while_clients_and_connections_churn(sdk, servers, scheme, monkeypatch):
    fake, hostile, ca = servers
    monkeypatch.setenv("SSL_CERT_FILE", ca)
    run = Run(sdk, scheme, fake, hostile)
    seeds = [random.randrange(1 << 30) for _ in range(LOOPS + BLOCKING)]
    threads = [threading.Thread(target=loop_thread, args=(run, seed), daemon=True) for seed in seeds[:LOOPS]]
    threads += [threading.Thread(target=blocking_thread, args=(run, seed), daemon=True) for seed in seeds[LOOPS:]]
    for t in threads:
        t.start()
    # Each thread ends once its last calls have ended or been named.
    longest = RETRY_WINDOW + SLOWEST + MARGIN
    for t in threads:
        t.join(max(0.0, run.deadline + longest + MARGIN - time.monotonic()))
    stuck = [t.name for t in threads if t.is_alive()]
    print(f"\n{scheme}: {run.made} clients, {dict(run.counts)}, "
          f"good calls at most {run.lateness:.2f} s late, seeds {seeds}")
    assert run.failures == [] and stuck == [], "\n".join(run.failures[:30] + [f"{t} never ended" for t in stuck])
    assert run.counts["good calls"] > 0 and run.counts["hostile answered"] > 0
