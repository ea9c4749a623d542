"""The examples of examples/ run end to end against the fake platform, the
way scripts/demo runs them, so that they keep working."""

import glob
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = sorted(glob.glob(os.path.join(ROOT, "examples", "*.py")))


def package_root():
    import corvinthal

    return os.path.dirname(os.path.dirname(os.path.abspath(corvinthal.__file__)))


def example_env(fake):
    env = dict(os.environ)
    env.update({
        "CORVINTHAL_API_URL": fake.url,
        "CORVINTHAL_API_KEY": "demo-key",
        "CORVINTHAL_SANDBOX_PROXY_URL": fake.url,
        "NO_PROXY": "127.0.0.1,localhost",
        "PYTHONPATH": package_root(),
    })
    return env


def test_there_are_examples():
    assert len(EXAMPLES) >= 2


@pytest.mark.parametrize("path", EXAMPLES, ids=os.path.basename)
def test_example_runs(fake_platform, path):
    done = subprocess.run([sys.executable, path], env=example_env(fake_platform), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "deleted sandbox" in done.stdout


EXIT_RIGHT_AFTER_AWAIT = """
import asyncio, os
from corvinthal import _cloud_sdk as sdk
async def main():
    proxy = sdk.CloudSandboxProxyClient(os.environ["CORVINTHAL_API_URL"], "sb-exit")
    await asyncio.gather(*(proxy.health_json_async() for _ in range(20)))
asyncio.run(main())
"""


def test_exiting_right_after_awaiting_is_clean(fake_platform):
    # The outcomes are still being handed over when the interpreter exits.
    for _ in range(10):
        done = subprocess.run([sys.executable, "-c", EXIT_RIGHT_AFTER_AWAIT], env=example_env(fake_platform),
                              capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stderr) == (0, "")
