"""Builds the slow-resolver shim (slow_resolver.c) for LD_PRELOAD, and the
environment that slows one host name down with it."""

import os
import shutil
import subprocess

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_resolver.c")


def build(directory):
    """Compiles the shim into `directory`; returns the library's path."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        raise RuntimeError("no C compiler (cc or gcc) to build the slow-resolver shim")
    out = os.path.join(directory, "slow_resolver.so")
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", out, SOURCE, "-ldl"], check=True,
                   capture_output=True)
    return out


def environment(shim, host, secs, base=None):
    """`base` (os.environ by default) with the shim preloaded after what is
    there already (a sanitizer's runtime must stay first), slowing `host`."""
    env = dict(os.environ if base is None else base)
    env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD"), shim) if p)
    env.update(SLOW_RESOLVER_HOST=host, SLOW_RESOLVER_SECS=str(secs))
    return env
