"""The binding frame shared by every class of the module: argument matching,
conversions, result shapes, the panic trampoline, the blocking retry driver
and the asyncio bridge.

They run against `_binding_probe`, a test-only module whose class `Probe` is
built on the same frame and whose operations follow a script, one step per
attempt ("ok", an HTTP status, "connect", "timeout", "wait:MS", "panic",
"bad_alloc")."""

import asyncio
import contextvars
import gc
import inspect
import math
import os
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest
from helpers import async_wait_until, notices, wait_until

probe = pytest.importorskip("_binding_probe")


@pytest.fixture
def p():
    return probe.Probe("lab")


def attempts():
    return probe.stats()["attempts"]


# -- argument matching --------------------------------------------------------


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda p: p.several("x"), "Probe.several() missing 1 required positional argument: 'b'"),
        (lambda p: p.several(), "Probe.several() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda p: p.several(1, 2, 3, 4, 5), "Probe.several() takes from 2 to 4 positional arguments but 5 were given"),
        (lambda p: p.several("x", "y", a="z"), "Probe.several() got multiple values for argument 'a'"),
        (lambda p: p.several("x", "y", e=1), "Probe.several() got an unexpected keyword argument 'e'"),
        (lambda p: p.text(value="x", other=1), "Probe.text() got an unexpected keyword argument 'other'"),
        (lambda p: p.script_async(), "Probe.script_async() missing 1 required positional argument: 'script'"),
        (lambda p: p.several(1, "y"), "argument 'a': 'int' object is not an instance of 'str'"),
        (lambda p: p.several("x", "y", d=5), "argument 'd': 'int' object is not an instance of 'str'"),
        (lambda p: probe.Probe(), "Probe.__new__() missing 1 required positional argument: 'label'"),
        (lambda p: probe.Probe("a", label="b"), "Probe.__new__() got multiple values for argument 'label'"),
        (lambda p: probe.Probe(None), "argument 'label': 'None' is not an instance of 'str'"),
    ],
)
def test_argument_errors_name_the_function_or_argument(p, call, message):
    with pytest.raises(TypeError) as e:
        call(p)
    assert str(e.value) == message


def test_positional_and_keyword_arguments_mix(p):
    assert p.several("x", "y") == "x|y|<absent>|<absent>"
    assert p.several(b="y", a="x", d="w") == "x|y|<absent>|w"
    assert p.several("x", "y", None, "w") == "x|y|<absent>|w"


def test_matching_comes_before_conversion(p):
    # Both the surplus argument and the ill-typed one are wrong: matching wins.
    with pytest.raises(TypeError, match="takes from 2 to 4"):
        p.several(1, 2, 3, 4, 5)


def test_no_argument_methods_refuse_arguments(p):
    with pytest.raises(TypeError):
        p.close(1)
    with pytest.raises(TypeError):
        p.ping(x=1)


def test_text_signatures(p):
    assert str(inspect.signature(probe.Probe)) == "(label, timeout_sec=None)"
    assert str(inspect.signature(p.several)) == "(a, b, c=None, d=None)"
    assert str(inspect.signature(p.script)) == "(script)"
    assert str(inspect.signature(p.script_async)) == "(script)"
    assert str(inspect.signature(p.close)) == "()"
    assert probe.Probe.script.__text_signature__ == "($self, script)"


def test_class_is_final_and_self_is_checked(p):
    with pytest.raises(TypeError):
        type("Sub", (probe.Probe,), {})
    with pytest.raises(TypeError, match="Probe"):
        probe.Probe.text(object(), 5)  # refused before 5 is converted


def test_methods_keep_the_object_usable(p):
    assert p.close() is None
    assert p.close() is None
    assert p.script("ok") == ("attempt-1", "lab")


# -- conversions -------------------------------------------------------------


def test_text_keeps_nul_and_non_ascii(p):
    assert p.text("a\0b\u00e9\U0001F600") == ("a\0b\u00e9\U0001F600", "a\0b\u00e9\U0001F600".encode())


def test_text_errors(p):
    with pytest.raises(TypeError, match=r"^argument 'value': 'bytes' object is not an instance of 'str'$"):
        p.text(b"x")
    with pytest.raises(UnicodeEncodeError):  # not a TypeError: passes unchanged
        p.text("\udc80")


def test_optional_text(p):
    assert p.opt_text() == "<absent>"
    assert p.opt_text(None) == "<absent>"
    assert p.opt_text("") == ""


def test_flag(p):
    assert [p.flag(), p.flag(False), p.flag(True)] == ["false", "false", "true"]
    for bad in (1, 0, "True"):
        with pytest.raises(TypeError, match=r"^argument 'value': '\w+' object is not an instance of 'bool'$"):
            p.flag(bad)
    with pytest.raises(TypeError, match=r"^argument 'value': 'None' is not an instance of 'bool'$"):
        p.flag(None)


def test_flag_accepts_numpy_bool(p):
    np = pytest.importorskip("numpy")
    assert [p.flag(np.bool_(True)), p.flag(np.bool_(False))] == ["true", "false"]


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def test_count(p):
    assert p.count(0) == "0/<absent>"
    assert p.count(2**64 - 1, None) == f"{2**64 - 1}/<absent>"
    assert p.count(True, Index(7)) == "1/7"
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            p.count(bad)
    with pytest.raises(TypeError, match=r"^argument 'limit': 'float' object cannot be interpreted as an integer$"):
        p.count(1, 1.5)


def test_conversion_type_error_keeps_the_original_cause(p):
    class Bad:
        def __index__(self):
            raise TypeError("no index here") from KeyError("root")

    with pytest.raises(TypeError) as e:
        p.count(Bad())
    assert str(e.value) == "argument 'value': no index here"
    assert isinstance(e.value.__cause__, KeyError)


def test_seconds(p):
    assert p.seconds() == "<absent>"
    assert p.seconds(None) == "<absent>"
    assert p.seconds(5) == "5000000000"
    assert p.seconds(2.5) == "2500000000"
    assert p.seconds(True) == "1000000000"
    with pytest.raises(TypeError, match=r"^argument 'value': must be real number, not str$"):
        p.seconds("5")
    for bad in (0, -1, math.nan, math.inf, -math.inf, 2**64, 1e300):
        with pytest.raises(probe.Error) as e:
            p.seconds(bad)
        assert e.value.args == ("sdk_usage", None, "value must be a positive finite number")


def test_byte_sequences(p):
    assert p.data(b"a\0b") == b"a\0b"
    assert p.data(bytearray(b"xy")) == b"xy"
    assert p.data([0, 1, 255]) == b"\x00\x01\xff"
    assert p.data((7, Index(8))) == b"\x07\x08"
    assert p.data(memoryview(b"mv")) == b"mv"
    assert p.data([]) == b""
    with pytest.raises(TypeError, match=r"^argument 'value': 'str' object is a text, not 'bytes'$"):
        p.data("text")
    with pytest.raises(TypeError, match=r"^argument 'value': 'int' object is not an instance of 'Sequence'$"):
        p.data(5)
    with pytest.raises(TypeError, match=r"^argument 'value': 'None' is not an instance of 'Sequence'$"):
        p.data(None)
    with pytest.raises(TypeError, match="argument 'value'"):
        p.data([1.0])
    for bad in ([256], [-1], [2**70]):
        with pytest.raises(OverflowError):
            p.data(bad)
    with pytest.raises(OverflowError, match=r"^out of range integral type conversion attempted$"):
        p.data([1, 256])


def test_constructor_checks_seconds_with_the_class_error():
    with pytest.raises(probe.Error) as e:
        probe.Probe("x", 0)
    assert e.value.args == ("sdk_usage", None, "timeout_sec must be a positive finite number")


# -- result shapes and panics -------------------------------------------------


def test_result_shapes(p):
    assert p.values() == ("lab", ["a", "b\0c", ""])
    assert p.ping() == "pong 3"
    assert p.close() is None


def test_methods_can_make_objects(p):
    q = p.derive("other")
    assert type(q) is probe.Probe and q is not p
    del p
    assert q.script("ok") == ("attempt-1", "other")


def test_panic_becomes_a_python_exception(p):
    assert issubclass(probe.PanicException, RuntimeError)
    with pytest.raises(probe.PanicException, match="^probe panic$"):
        p.script("panic")
    assert p.script("ok")  # the interpreter and the object carry on


async def awaited(call):
    return await call()


# In argument handling, and inside a running operation whichever driver runs
# it: the blocking retry loop, the one attempt with the lock held, and the
# task of an _async call, with and without the retry loop.
@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.fail_allocation(),
        lambda p: p.script("bad_alloc"),
        lambda p: p.script_once("bad_alloc"),
        lambda p: asyncio.run(awaited(lambda: p.script_async("bad_alloc"))),
        lambda p: asyncio.run(awaited(lambda: p.script_once_async("bad_alloc"))),
    ],
    ids=["argument", "blocking", "blocking_once", "async", "async_once"],
)
def test_a_failed_allocation_is_a_memory_error(p, call):
    with pytest.raises(MemoryError) as e:
        call(p)
    assert type(e.value) is MemoryError and e.value.args == ()
    assert p.script("ok")  # the interpreter and the object carry on


# -- blocking driver ---------------------------------------------------------


def test_first_success_prints_nothing(p, capfd):
    assert p.script("ok") == ("attempt-1", "lab")
    assert notices(capfd.readouterr().err) == []


def test_gateway_failures_are_retried_with_notices(p, capfd):
    assert p.script("503,502,ok") == ("attempt-3", "lab")
    assert notices(capfd.readouterr().err) == [
        "Retrying probe request after 0.15 seconds. Retry count: 1. Retryable exception: "
        "Server error: 503 Service Unavailable - answer 1",
        "Retrying probe request after 0.30 seconds. Retry count: 2. Retryable exception: "
        "Server error: 502 Bad Gateway - answer 2",
    ]


def test_gateway_retries_stop_after_five(p, capfd):
    with pytest.raises(probe.Error) as e:
        p.script("503")
    assert e.value.args == ("remote_api", 503, "answer 6")
    lines = notices(capfd.readouterr().err)
    assert [line.split(" seconds.")[0].split("after ")[1] for line in lines] == ["0.15", "0.30", "0.60", "1.20", "2.40"]
    assert [line.split("Retry count: ")[1].split(".")[0] for line in lines] == ["1", "2", "3", "4", "5"]


@pytest.mark.parametrize(
    "method,script,args",
    [
        ("script_transient", "503", ("remote_api", 503, "answer 1")),  # gateway retries off
        ("script_once", "503", ("remote_api", 503, "answer 1")),
        ("script", "404", ("remote_api", 404, "answer 1")),
        ("script", "500", ("remote_api", 500, "answer 1")),
        ("script", "timeout", ("connection", 504, "operation timed out")),
    ],
)
def test_final_failures_are_not_retried(p, capfd, method, script, args):
    before = attempts()
    with pytest.raises(probe.Error) as e:
        getattr(p, method)(script)
    assert e.value.args == args
    assert attempts() == before + 1
    assert notices(capfd.readouterr().err) == []


def test_transient_failures_are_retried_without_gateway_retries(p, capfd):
    assert p.script_transient("connect,ok") == ("attempt-2", "lab")
    [line] = notices(capfd.readouterr().err)
    assert line.startswith("Retrying probe request after 0.15 seconds. Retry count: 1. Retryable exception: ")


def test_local_checks_run_before_any_attempt(p):
    before = attempts()
    with pytest.raises(probe.Error) as e:
        p.script("ok,,ok")
    assert e.value.args == ("sdk_usage", None, "empty step in script")
    assert attempts() == before


def test_blocking_call_releases_the_interpreter_lock(p):
    t = threading.Thread(target=p.script, args=("wait:400",))
    t.start()
    # Only observable from this thread if the other one let go of the lock.
    wait_until(lambda: probe.stats()["waiting"] == 1)
    assert p.several("x", "y")  # the same object serves this thread meanwhile
    assert t.is_alive()
    t.join()


def test_single_call_keeps_the_interpreter_lock(p):
    seen = []
    t = threading.Thread(target=p.script_once, args=("wait:300",))
    t.start()
    while t.is_alive():
        seen.append(probe.stats()["waiting"])
    t.join()
    assert 1 not in seen


# -- awaitable driver -----------------------------------------------------------


async def test_async_returns_a_future_of_the_running_loop(p):
    f = p.script_async("ok")
    assert isinstance(f, asyncio.Future)
    assert f.get_loop() is asyncio.get_running_loop()
    assert await f == ("attempt-1", "lab")
    assert await p.ping_async() == "pong 3"


async def test_async_retries_silently(p, capfd):
    assert await p.script_async("503,502,ok") == ("attempt-3", "lab")
    assert notices(capfd.readouterr().err) == []
    with pytest.raises(probe.Error) as e:
        await p.script_transient_async("503")
    assert e.value.args == ("remote_api", 503, "answer 1")


async def test_async_panic_and_failure(p):
    with pytest.raises(probe.PanicException, match="^probe panic$"):
        await p.script_async("panic")
    with pytest.raises(probe.Error) as e:
        await p.script_once_async("404")
    assert e.value.args == ("remote_api", 404, "answer 1")


def test_async_without_running_loop_raises_and_sends_nothing(p):
    before = attempts()
    with pytest.raises(RuntimeError, match="no running event loop"):
        p.script_async("ok")
    # Argument errors and local checks come first.
    with pytest.raises(TypeError):
        p.script_async(5)
    with pytest.raises(probe.Error):
        p.script_async("ok,,")
    assert attempts() == before


async def test_never_awaited_future_still_completes_after_its_object_went():
    p = probe.Probe("gone")
    f = p.script_async("wait:100")
    del p  # the last reference: the call holds its own state
    await async_wait_until(f.done)
    assert f.result() == ("attempt-1", "gone")


async def test_calls_start_at_the_call_while_their_loop_is_held(p):
    # The loop gets no turn until the calls have run: they must not wait for
    # one to start.
    before = attempts()
    futures = [p.script_async("ok") for _ in range(3)]
    wait_until(lambda: attempts() == before + 3)
    assert await asyncio.gather(*futures) == [("attempt-1", "lab")] * 3


def test_calls_whose_loop_closes_before_its_next_turn_still_run(p, capfd):
    # A loop that never turns again wants nothing of them.
    loop = asyncio.new_event_loop()
    before = attempts()
    futures = []

    def make():
        futures.extend(p.script_async("ok") for _ in range(3))
        loop.stop()  # this turn is the last

    loop.call_soon(make)
    loop.run_forever()
    loop.close()
    wait_until(lambda: attempts() == before + 3)
    time.sleep(0.1)
    assert not any(f.done() for f in futures)
    assert capfd.readouterr().err == ""


async def test_cancelling_abandons_the_request_in_flight(p):
    errors = []
    asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: errors.append(ctx))
    before = attempts()
    f = p.script_async("wait:60000")
    await async_wait_until(lambda: probe.stats()["waiting"] == 1)
    f.cancel()
    await async_wait_until(lambda: probe.stats()["waiting"] == 0)
    assert attempts() == before + 1
    assert f.cancelled()
    await asyncio.sleep(0.05)
    assert errors == []


async def _cancel_directly(f):
    assert f.cancel() and not f.cancel()  # the second finds it cancelled


async def _cancel_with_message(f):
    assert f.cancel(msg="enough")
    with pytest.raises(asyncio.CancelledError, match="enough"):
        await f


async def _cancel_the_gather(f):
    g = asyncio.gather(f)
    await asyncio.sleep(0)
    g.cancel()
    with pytest.raises(asyncio.CancelledError):
        await g


async def _time_out(f):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(f, 0.05)


async def _cancel_the_awaiting_task(f):
    async def waiter():
        return await f

    t = asyncio.create_task(waiter())
    await asyncio.sleep(0.01)
    t.cancel()
    with pytest.raises(asyncio.CancelledError):
        await t


@pytest.mark.parametrize("own_create_future", [False, True], ids=["asyncio-loop", "loop-with-own-futures"])
@pytest.mark.parametrize("cancel", [_cancel_directly, _cancel_with_message, _cancel_the_gather, _time_out,
                                    _cancel_the_awaiting_task], ids=lambda c: c.__name__.lstrip("_"))
def test_every_way_of_cancelling_the_future_abandons_the_request(p, cancel, own_create_future):
    loop = RecordingLoop() if own_create_future else asyncio.new_event_loop()

    async def main():
        f = p.script_async("wait:60000")
        assert isinstance(f, asyncio.Future) and asyncio.isfuture(f)
        assert isinstance(f, RecordingFuture) == own_create_future
        await async_wait_until(lambda: probe.stats()["waiting"] == 1)
        await cancel(f)
        await async_wait_until(lambda: probe.stats()["waiting"] == 0)
        assert f.cancelled()
        done = p.script_async("ok")
        assert await done == ("attempt-1", "lab")
        assert not done.cancel()  # a completed future stays as it is

    try:
        loop.run_until_complete(main())
    finally:
        loop.close()


async def test_cancelling_during_back_off_makes_no_further_attempt(p):
    before = attempts()
    f = p.script_async("503,503,503,ok")
    await async_wait_until(lambda: attempts() == before + 3)  # now sleeping 0.6 s
    f.cancel()
    await asyncio.sleep(1.0)
    assert attempts() == before + 3


async def test_cancelling_right_after_the_call_makes_at_most_its_first_attempt(p):
    # Cancelled in the step that made them: a call whose task had not started
    # makes no attempt, one already started is cut in its first back-off.
    errors = []
    asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: errors.append(ctx))
    before = probe.stats()
    futures = [p.script_async("503") for _ in range(50)]
    for f in futures:
        f.cancel()
    await asyncio.sleep(0.5)  # past the 0.15 s back-off before a second attempt
    after = probe.stats()
    assert after["attempts"] - before["attempts"] <= 50
    assert after["retries"] == before["retries"]
    assert all(f.cancelled() for f in futures) and errors == []
    assert await p.script_async("ok") == ("attempt-1", "lab")


async def test_completed_future_is_left_alone(p):
    errors = []
    asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: errors.append(ctx))
    f = p.script_async("wait:50")
    f.set_result("mine")
    await async_wait_until(lambda: probe.stats()["waiting"] == 0)
    await asyncio.sleep(0.1)
    assert f.result() == "mine"
    assert errors == []


request_id = contextvars.ContextVar("request_id", default=None)


class RecordingFuture(asyncio.Future):
    """Notes the context variable seen when the outcome is set."""

    def set_result(self, result):
        self.seen = request_id.get()
        self.thread = threading.get_ident()
        super().set_result(result)


class RecordingLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        return RecordingFuture(loop=self)


def test_outcome_is_not_set_in_the_context_copied_at_the_call(p):
    # The copy travels with the task only; the completion runs in the
    # loop's own context, where the caller's variables were never set.
    loop = RecordingLoop()

    async def main():
        request_id.set("at-call")
        f = p.script_async("wait:20")
        request_id.set("later")
        return f, await f

    try:
        f, value = loop.run_until_complete(main())
    finally:
        loop.close()
    assert value == ("attempt-1", "lab")
    assert f.seen is None


def test_many_outcomes_on_several_loops_each_reach_their_own(p):
    # Outcomes that complete together travel together: each must still reach
    # its own loop, on that loop's thread.
    results = {}
    start = threading.Barrier(2)

    def run(name):
        loop = RecordingLoop()
        start.wait()

        async def one(i):
            f = p.script_async(f"wait:{20 + i % 20}")  # the loops' outcomes interleave
            return f, await f

        async def main():
            return await asyncio.gather(*(one(i) for i in range(100)))

        try:
            pairs = loop.run_until_complete(main())
        finally:
            loop.close()
        results[name] = (threading.get_ident(), pairs)

    threads = [threading.Thread(target=run, args=(name,)) for name in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == ["a", "b"]
    for name, (ident, pairs) in results.items():
        assert [value for _, value in pairs] == [("attempt-1", "lab")] * 100
        assert {f.thread for f, _ in pairs} == {ident}


def test_outcomes_that_end_while_their_loop_is_stopped_come_when_it_runs_again(p, capfd):
    loop = asyncio.new_event_loop()

    async def make():
        futures = [p.script_async("wait:300") for _ in range(5)]
        await asyncio.sleep(0.05)  # long enough for the loop's first job to find nothing and end
        return futures

    try:
        futures = loop.run_until_complete(make())
        wait_until(lambda: probe.stats()["waiting"] == 0)
        time.sleep(0.1)  # delivered to the stopped loop by now
        assert not any(f.done() for f in futures)
        results = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*futures), 5))
        assert results == [("attempt-1", "lab")] * 5
    finally:
        loop.close()
    assert capfd.readouterr().err == ""


def test_a_loop_stopped_amid_a_burst_of_outcomes_drops_the_rest_silently(p, capfd):
    # A burst of outcomes is completed a slice per turn of the loop; the
    # loop may stop and close between two slices.
    loop = asyncio.new_event_loop()

    async def main():
        futures = [p.script_async("wait:30") for _ in range(3000)]
        await futures[0]
        return futures

    try:
        futures = loop.run_until_complete(main())
    finally:
        loop.close()
    done = [f for f in futures if f.done()]
    assert all(f.result() == ("attempt-1", "lab") for f in done)
    del futures, done
    import gc

    gc.collect()
    out = capfd.readouterr()
    assert (out.out, out.err) == ("", "")


class LoopWithoutReaders(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError


def test_a_loop_that_cannot_watch_a_descriptor_still_gets_every_outcome(p):
    loop = LoopWithoutReaders()

    async def main():
        first = await p.script_async("ok")
        # These end after the loop's first job has found nothing and ended.
        later = [p.script_async("wait:30") for _ in range(20)]
        return [first] + await asyncio.gather(*later)

    try:
        assert loop.run_until_complete(asyncio.wait_for(main(), 10)) == [("attempt-1", "lab")] * 21
    finally:
        loop.close()


def _open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def _run_delivered(p, loop):
    async def main():
        return await asyncio.gather(*(p.script_async("wait:20") for _ in range(5)))

    assert loop.run_until_complete(main()) == [("attempt-1", "lab")] * 5


def _run_queued_when_it_closes(p, loop):
    # The calls end while the loop is held, after its first job ended, and
    # the loop stops without another look at what they left for it.
    async def main():
        futures = [p.script_async("wait:20") for _ in range(5)]
        await asyncio.sleep(0.005)
        loop.stop()
        wait_until(lambda: probe.stats()["waiting"] == 0)
        time.sleep(0.05)

    loop.create_task(main())
    loop.run_forever()


def _run_running_when_it_closes(p, loop):
    async def main():
        return [p.script_async("wait:200") for _ in range(5)]

    loop.run_until_complete(main())


@pytest.mark.parametrize("case", [_run_delivered, _run_queued_when_it_closes, _run_running_when_it_closes],
                         ids=lambda c: c.__name__[5:])
def test_a_closed_loop_lets_go_of_its_wake_up_descriptor(p, capfd, case):
    warm = asyncio.new_event_loop()  # anything made once per process
    _run_delivered(p, warm)
    warm.close()
    wait_until(lambda: probe.stats()["waiting"] == 0)
    gc.collect()  # what earlier tests left for the collector
    before = _open_descriptors()
    for _ in range(5):
        loop = asyncio.new_event_loop()
        try:
            case(p, loop)
        finally:
            loop.close()
    wait_until(lambda: probe.stats()["waiting"] == 0)
    wait_until(lambda: _open_descriptors() == before)
    assert capfd.readouterr().err == ""


def _leave_an_outcome_queued(p, loop):
    async def main():
        await p.script_async("ok")  # the loop watches its waker from now on
        p.script_async("wait:5")  # ends after the loop has stopped

    loop.run_until_complete(main())


def _hit_a_time_limit(p, loop):
    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(p.script_async("wait:50"), 0.001)

    loop.run_until_complete(main())


@pytest.mark.filterwarnings("ignore:unclosed event loop:ResourceWarning")
@pytest.mark.parametrize("case", [_leave_an_outcome_queued, _hit_a_time_limit], ids=lambda c: c.__name__[1:])
def test_a_loop_dropped_without_close_is_collected_with_its_descriptors(p, case):
    warm = asyncio.new_event_loop()  # anything made once per process
    _run_delivered(p, warm)
    warm.close()
    gc.collect()  # what earlier tests left for the collector
    before = _open_descriptors()
    loops = []
    for _ in range(20):
        loop = asyncio.new_event_loop()
        case(p, loop)
        loops.append(weakref.ref(loop))
        del loop
    # Each call holds its loop until its outcome is queued for that loop.
    wait_until(lambda: gc.collect() >= 0 and all(ref() is None for ref in loops))
    wait_until(lambda: _open_descriptors() == before)


def test_outcomes_after_interpreter_exit_are_dropped(tmp_path):
    script = textwrap.dedent(
        """
        import asyncio, _binding_probe as probe
        p = probe.Probe("x")
        keep = []

        async def main():
            keep.append(p.script_async("wait:300"))

        asyncio.run(main())
        print("exiting", flush=True)
        """
    )
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "exiting\n"
    assert "Fatal" not in r.stderr
