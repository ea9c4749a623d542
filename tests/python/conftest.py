import asyncio
import os
import signal
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fakes.client import FakePlatform  # noqa: E402

# Every runtime driver of the module checks its connection records against
# the kernel, and the client's connection budget against the records, after
# each turn of curl: a drift ends the process where it starts, both sides
# printed. Set before the module is loaded, which reads it then; the tests'
# child processes inherit it.
os.environ.setdefault("CORVINTHAL_CHECK_CONNECTIONS", "1")

# A shell starts background jobs with SIGINT ignored, and Python then
# installs no KeyboardInterrupt handler, nor do the scripts the tests start
# (an ignored signal stays ignored across exec). The Ctrl-C tests need the
# handler a terminal's user has.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def sdk():
    import corvinthal._cloud_sdk as m

    return m


@pytest.fixture(scope="session")
def _fake_platform_process():
    with FakePlatform() as fake:
        yield fake


@pytest.fixture
def fake_platform(_fake_platform_process):
    """The fake platform (tests/fakes/server.py), with no scripts and no
    recorded requests at the start of each test."""
    _fake_platform_process.reset()
    return _fake_platform_process


@pytest.fixture(params=["blocking", "async"])
def call(request):
    """Calls a method in the form of the parameter: the blocking method, or
    its `_async` twin awaited on a fresh event loop."""

    def blocking(obj, name, *args, **kwargs):
        return getattr(obj, name)(*args, **kwargs)

    def awaited(obj, name, *args, **kwargs):
        async def main():
            f = getattr(obj, name + "_async")(*args, **kwargs)
            assert isinstance(f, asyncio.Future)
            return await f

        return asyncio.run(main())

    return blocking if request.param == "blocking" else awaited
