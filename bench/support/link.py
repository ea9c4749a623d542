"""A network link for benchmarks, with a one-way delay and a rate each way,
made without netem (which this machine's kernel lacks): two network
namespaces of the benchmark's own, each with a TUN device, and a relay
process that carries every packet from one TUN to the other through a
bottleneck: a FIFO served at the link's rate, bounded in bytes (tail drop),
then the delay. TCP sees a real bottleneck: its queue fills and drops.

    with Link(delay_ms=10, rate_mbit=100) as link:
        store = subprocess.Popen(link.run("b", [...]))   # listens on link.addr("b")
        client = subprocess.Popen(link.run("a", [...]))  # connects to it

Side "a" is 10.77.0.1, side "b" 10.77.0.2; each namespace has its own
loopback, up, so a process inside one can still serve others on
127.0.0.1. Nothing leaves the two namespaces. They, their devices and the
relay go when the link is left (Ctrl-C included); namespaces left behind by a
run that was killed are removed by the next one.

The relay counts what it did (`stats()`, cumulative): packets and bytes each
way, packets its queue dropped (the bottleneck working), the lateness of its
deliveries against their schedule (the sum, how many were more than 2 ms
late, and the most since the last look), and its own CPU time, so that a
run can check the relay was not the bottleneck; `device_drops()` are packets
the kernel dropped because the relay did not read them in time. The relay
runs as a real-time process (SCHED_FIFO), so that other work on the machine
does not hold packets back.

Run as a script, the relay itself (started by Link, root only)."""

import argparse
import collections
import ctypes
import errno
import fcntl
import gc
import json
import os
import re
import select
import signal
import struct
import subprocess
import sys
import time

PREFIX = "cvtb"
ADDRS = {"a": "10.77.0.1", "b": "10.77.0.2"}
MTU = 1500

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
PR_SET_PDEATHSIG = 1


def ip(*args, netns=None):
    argv = ["ip", *(["netns", "exec", netns, "ip"] if netns else []), *args]
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode:
        raise RuntimeError(f"{' '.join(argv)}: {r.stderr.strip()}")
    return r.stdout


def remove_stale():
    """Namespaces of this module whose run has gone (its pid is in the name)."""
    for line in subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.fullmatch(PREFIX + r"-(\d+)-\d+-[ab]", name)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


class Link:
    count = 0

    def __init__(self, delay_ms, rate_mbit, queue_bdp=1.0):
        Link.count += 1
        tag = f"{os.getpid()}-{Link.count}"
        self.delay_ms = delay_ms
        self.rate_mbit = rate_mbit
        # The bandwidth-delay product of a round trip, at least a few packets.
        self.queue_bytes = max(int(queue_bdp * rate_mbit * 1e6 / 8 * 2 * delay_ms / 1000), 4 * MTU)
        self.netns = {side: f"{PREFIX}-{tag}-{side}" for side in "ab"}
        self.devices = {side: f"{PREFIX}{tag.replace('-', 'x')}{side}" for side in "ab"}
        self.relay = None

    def addr(self, side):
        return ADDRS[side]

    def run(self, side, argv):
        """`argv` run inside the namespace of `side`."""
        return ["ip", "netns", "exec", self.netns[side], *argv]

    def describe(self):
        return (f"{self.delay_ms:g} ms, {self.rate_mbit:g} Mbit/s each way, queue {self.queue_bytes // 1000} KB"
                f" (FIFO, tail drop)")

    def __enter__(self):
        remove_stale()
        try:
            for side in "ab":
                ip("netns", "add", self.netns[side])
                ip("link", "set", "lo", "up", netns=self.netns[side])
            self.relay = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--dev-a", self.devices["a"], "--dev-b",
                 self.devices["b"], "--delay-ms", str(self.delay_ms), "--rate-mbit", str(self.rate_mbit),
                 "--queue-bytes", str(self.queue_bytes)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            if self.relay.stdout.readline().strip() != "open":
                raise RuntimeError("the link's relay did not open its devices")
            for side in "ab":
                ip("link", "set", self.devices[side], "netns", self.netns[side])
                ip("addr", "add", f"{ADDRS[side]}/24", "dev", self.devices[side], netns=self.netns[side])
                ip("link", "set", self.devices[side], "mtu", str(MTU), "up", netns=self.netns[side])
        except BaseException:
            self.__exit__()
            raise
        return self

    def stats(self):
        """The relay's counts so far (see the module's text)."""
        self.relay.stdin.write("stats\n")
        self.relay.stdin.flush()
        return json.loads(self.relay.stdout.readline())

    def device_drops(self):
        """Packets the kernel dropped on their way to the relay, both sides."""
        total = 0
        for side in "ab":
            r = subprocess.run(self.run(side, ["cat", f"/sys/class/net/{self.devices[side]}/statistics/tx_dropped"]),
                               capture_output=True, text=True)
            total += int(r.stdout) if r.returncode == 0 else 0
        return total

    def __exit__(self, *exc):
        if self.relay is not None:
            if self.relay.poll() is None:
                self.relay.terminate()
                try:
                    self.relay.wait(5)
                except subprocess.TimeoutExpired:
                    self.relay.kill()
                    self.relay.wait()
            self.relay = None
        for side in "ab":
            subprocess.run(["ip", "netns", "del", self.netns[side]], capture_output=True)
        return False


# --- the relay --------------------------------------------------------------

def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


class Way:
    """One direction: a FIFO served at `rate` bytes a second, holding at most
    `limit` bytes not yet served, each packet delivered `delay` after it was."""

    def __init__(self, out, rate, delay, limit):
        self.out = out
        self.rate = rate
        self.delay = delay
        self.limit = limit
        self.free_at = 0.0  # when the bottleneck has served everything queued
        self.queue = collections.deque()  # (due, packet)
        self.counts = {"packets": 0, "bytes": 0, "queue_drops": 0, "max_queued_bytes": 0}

    def admit(self, packet, now):
        start = max(self.free_at, now)
        queued = (start - now) * self.rate
        if queued + len(packet) > self.limit:
            self.counts["queue_drops"] += 1
            return
        self.counts["max_queued_bytes"] = max(self.counts["max_queued_bytes"], int(queued) + len(packet))
        self.free_at = start + len(packet) / self.rate
        self.queue.append((self.free_at + self.delay, packet))

    def deliver(self, now, late):
        while self.queue and self.queue[0][0] <= now:
            due, packet = self.queue.popleft()
            late.append(now - due)
            try:
                os.write(self.out, packet)
            except OSError as e:
                if e.errno not in (errno.EAGAIN, errno.EINVAL, errno.EIO):
                    raise
            self.counts["packets"] += 1
            self.counts["bytes"] += len(packet)

    def next_due(self):
        return self.queue[0][0] if self.queue else None


def relay(args):
    # Goes with the process that made the link, however that ends.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    # A link is only as steady as its relay is on time: the machine's other
    # work (builds beside the benchmark) must not hold packets back. The
    # relay sleeps between deliveries, and the kernel keeps a share of every
    # processor for others even so.
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except OSError:
        os.nice(-10)
    fds = {"a": open_tun(args.dev_a), "b": open_tun(args.dev_b)}
    rate = args.rate_mbit * 1e6 / 8
    ways = {fds["a"]: Way(fds["b"], rate, args.delay_ms / 1000, args.queue_bytes),
            fds["b"]: Way(fds["a"], rate, args.delay_ms / 1000, args.queue_bytes)}
    names = {fds["a"]: "a_to_b", fds["b"]: "b_to_a"}
    poller = select.epoll()
    for fd in fds.values():
        poller.register(fd, select.EPOLLIN)
    poller.register(sys.stdin.fileno(), select.EPOLLIN)
    print("open", flush=True)
    late = []
    late_sum, late_max, late_n, late_2ms = 0.0, 0.0, 0, 0
    # Nothing here makes cycles: no collection pauses between deliveries.
    gc.disable()
    while True:
        dues = [d for d in (w.next_due() for w in ways.values()) if d is not None]
        timeout = max(0.0, min(dues) - time.monotonic()) if dues else -1
        for fd, _ in poller.poll(timeout):
            if fd == sys.stdin.fileno():
                line = sys.stdin.readline()
                if not line:
                    return
                usage = os.times()
                out = {names[f]: w.counts for f, w in ways.items()}
                out.update(cpu=usage.user + usage.system, delivered=late_n, late_sum_ms=1000 * late_sum,
                           late_max_ms=1000 * late_max, late_2ms=late_2ms, clock=time.monotonic())
                print(json.dumps(out), flush=True)
                late_max = 0.0
                continue
            now = time.monotonic()
            # A bounded batch, so one busy way cannot starve deliveries.
            for _ in range(64):
                try:
                    packet = os.read(fd, 65536)
                except BlockingIOError:
                    break
                ways[fd].admit(packet, now)
        now = time.monotonic()
        for way in ways.values():
            way.deliver(now, late)
        if late:
            late_n += len(late)
            late_sum += sum(late)
            late_max = max(late_max, max(late))
            late_2ms += sum(x > 0.002 for x in late)
            late.clear()


def main():
    parser = argparse.ArgumentParser(description="the relay of a benchmark link (started by Link)")
    parser.add_argument("--dev-a", required=True)
    parser.add_argument("--dev-b", required=True)
    parser.add_argument("--delay-ms", type=float, required=True)
    parser.add_argument("--rate-mbit", type=float, required=True)
    parser.add_argument("--queue-bytes", type=int, required=True)
    relay(parser.parse_args())


if __name__ == "__main__":
    main()
