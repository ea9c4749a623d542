"""One publication push with a cap on its time, for the benchmarks that
run pushes against slow or silent stores."""

import resource
import signal
import time


class Capped(Exception):
    pass


def _on_alarm(signum, frame):
    raise Capped()


def cpu_seconds():
    """The CPU this process has used so far (user + system, all threads)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def capped_push(client, project, name, files, cap, capped):
    """(wall seconds, CPU seconds, outcome) of one push: "ok", the error's
    type and last word, or `capped` once `cap` seconds have passed and the
    push was cancelled (the push keeps the interpreter lock while it waits,
    and lets it go to run signal handlers, on the main thread)."""
    signal.signal(signal.SIGALRM, _on_alarm)
    signal.setitimer(signal.ITIMER_REAL, cap)
    start, cpu = time.monotonic(), cpu_seconds()
    try:
        client.push_filesystem_files(project, name, files, [], [], [], "m", "main")
        outcome = "ok"
    except Capped:
        outcome = capped
    except Exception as e:  # noqa: BLE001 - the caller shows whatever ended it
        outcome = f"{type(e).__name__}: {e.args[-1] if e.args else e}"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    return time.monotonic() - start, cpu_seconds() - cpu, outcome
