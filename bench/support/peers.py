"""The Python packages a benchmark measures itself against, installed with
pip when missing."""

import importlib
import subprocess
import sys


def ensure_installed(*names):
    missing = []
    for name in names:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    if missing:
        subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", *missing])
