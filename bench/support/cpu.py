"""The CPU a process uses, read from outside it (/proc): a blocking call
keeps the interpreter lock while it waits, so no thread of the process
itself would get to measure meanwhile."""

import os
import time


def cpu_ticks(pid):
    """utime + stime of a process (all its threads), in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_share(pid, interval, warm_up):
    """The share of one core process `pid` uses over `interval` seconds,
    from `warm_up` seconds on."""
    time.sleep(warm_up)
    start, ticks = time.monotonic(), cpu_ticks(pid)
    time.sleep(interval)
    used = (cpu_ticks(pid) - ticks) / os.sysconf("SC_CLK_TCK")
    return used / (time.monotonic() - start)
