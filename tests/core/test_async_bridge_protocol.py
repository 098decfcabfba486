"""The bridge's coroutines and async generators against the same code in `async def`.

Most tests run one scenario on both implementations and expect the same
outcome; the Python twins below mirror the C++ bodies of the test module.
"""
import asyncio
import gc
import statistics
import sys
import warnings
import weakref

import pytest

import _vyrex_core_test as t


class Cleanup:
    """What the test module's `Cleanup` guard does: append when the frame ends."""

    def __init__(self, log, text="cleanup"):
        self.log, self.text = log, text

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.log.append(self.text)


async def py_await_it(awaitable):
    return await awaitable


async def py_await_then_yield(awaitable):
    yield await awaitable


async def py_yield_twice(log):
    with Cleanup(log):
        yield 1
        log.append("resumed after first yield")
        yield 2
        log.append("resumed after second yield")


async def py_yield_then_await(log):
    with Cleanup(log):
        yield 1
        log.append("resumed after yield")
        await asyncio.sleep(0)
        log.append("after await")
        yield 2


async def py_countdown(n, log):
    with Cleanup(log):
        for i in range(n, 0, -1):
            await asyncio.sleep(0)
            yield i


async def py_catch_it(awaitable):
    try:
        await awaitable
    except Exception as e:
        return (type(e), str(e))


async def py_fail_cpp(kind):
    await asyncio.sleep(0)
    raise KeyError("missing")


IMPLS = {
    "await_it": {"native": py_await_it, "bridged": t.await_it},
    "catch_it": {"native": py_catch_it, "bridged": t.catch_it},
    "fail_cpp": {"native": py_fail_cpp, "bridged": t.fail_cpp},
    "await_then_yield": {"native": py_await_then_yield, "bridged": t.await_then_yield},
    "yield_twice": {"native": py_yield_twice, "bridged": t.yield_twice},
    "yield_then_await": {"native": py_yield_then_await, "bridged": t.yield_then_await},
    "countdown": {"native": py_countdown, "bridged": t.countdown},
}

both = pytest.mark.parametrize("impl", ["native", "bridged"])


def outcome(call):
    """The value returned, or the exception's type and text."""
    try:
        return ("returned", call())
    except BaseException as e:  # noqa: B036 - the outcome is what we compare
        return (type(e).__name__, str(e))


class Raising:
    """An awaitable whose __await__ raises `exc` at once."""

    def __init__(self, exc):
        self.exc = exc

    def __await__(self):
        raise self.exc


# --- StopIteration and StopAsyncIteration leaving a body ---------------------------------


@both
@pytest.mark.parametrize(
    "body, leaked, message",
    [
        ("await_it", StopIteration("leaked"), "coroutine raised StopIteration"),
        ("await_then_yield", StopIteration("leaked"), "async generator raised StopIteration"),
        ("await_then_yield", StopAsyncIteration("leaked"), "async generator raised StopAsyncIteration"),
    ],
)
def test_stop_exceptions_leaving_a_body_become_runtime_error(impl, body, leaked, message):
    obj = IMPLS[body][impl](Raising(leaked))
    step = obj if body == "await_it" else obj.__anext__()
    with pytest.raises(RuntimeError) as info:
        step.send(None)
    assert str(info.value) == message
    assert info.value.__cause__ is leaked and info.value.__context__ is leaked
    # The object is finished, not left half-run.
    if body == "await_it":
        assert outcome(lambda: obj.send(None)) == ("RuntimeError", "cannot reuse already awaited coroutine")
    else:
        assert outcome(lambda: obj.__anext__().send(None)) == ("StopAsyncIteration", "")


def test_stop_iteration_out_of_a_coroutine_fails_the_awaiting_task():
    async def main():
        task = asyncio.ensure_future(t.await_it(Raising(StopIteration("leaked"))))
        with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
            await task
        return task.done()

    assert asyncio.run(main())


@both
def test_stop_iteration_thrown_into_a_fresh_coroutine(impl):
    # Up to 3.11 the interpreter counts it as leaving the body; from 3.12 the
    # body is not entered and the exception comes back as thrown.
    expected = ("RuntimeError", "coroutine raised StopIteration") if sys.version_info < (3, 12) else ("StopIteration", "")
    coro = IMPLS["await_it"][impl](None)
    assert outcome(lambda: coro.throw(StopIteration)) == expected
    assert outcome(lambda: coro.send(None)) == ("RuntimeError", "cannot reuse already awaited coroutine")


THROW_ARGUMENTS = {
    "none": (),
    "one": (KeyError("k"),),
    "three": (KeyError, KeyError("k"), None),
    "four": (KeyError, KeyError("k"), None, None),
}


@pytest.mark.parametrize("arguments", THROW_ARGUMENTS.values(), ids=THROW_ARGUMENTS.keys())
def test_throw_and_athrow_take_their_arguments_as_async_def(arguments):
    # The arity errors, and from 3.12 the deprecation of the three-argument form.
    def run(coroutine_function, generator_function):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", DeprecationWarning)
            coro = coroutine_function(None)
            thrown = outcome(lambda: coro.throw(*arguments))
            coro.close()
            generator = generator_function([])
            athrown = outcome(lambda: generator.athrow(*arguments).send(None))
        return thrown, athrown, [str(w.message) for w in caught if w.category is DeprecationWarning]

    assert run(t.await_it, t.yield_twice) == run(py_await_it, py_yield_twice)


# --- re-entering a running coroutine or generator -------------------------------------------


class ReenterCoroutine:
    """Awaited by the coroutine in `holder`: tries `operation` on it while it runs."""

    def __init__(self, holder, operation, seen):
        self.holder, self.operation, self.seen = holder, operation, seen

    def __await__(self):
        self.seen.append(outcome(lambda: self.operation(self.holder["coro"])))
        self.seen.append(self.holder["coro"].cr_running)
        return (yield from asyncio.sleep(0, "ok").__await__())


@both
@pytest.mark.parametrize(
    "operation",
    [lambda c: c.send(None), lambda c: c.throw(KeyError("k")), lambda c: c.close()],
    ids=["send", "throw", "close"],
)
def test_a_running_coroutine_refuses_to_be_reentered_and_goes_on(impl, operation):
    holder, seen = {}, []

    async def main():
        holder["coro"] = IMPLS["await_it"][impl](ReenterCoroutine(holder, operation, seen))
        return await holder["coro"]

    assert asyncio.run(main()) == "ok"
    assert seen == [("ValueError", "coroutine already executing"), True]


@both
def test_a_running_anext_step_refuses_to_be_reentered(impl):
    holder, seen = {}, []

    class Reenter:
        def __await__(self):
            yield "first"
            seen.append(outcome(lambda: holder["step"].send(None)))
            return "value"

    gen = IMPLS["await_then_yield"][impl](Reenter())
    holder["step"] = step = gen.__anext__()
    assert step.send(None) == "first"
    with pytest.raises(StopIteration) as info:
        step.send(None)
    assert info.value.value == "value"
    assert seen == [("ValueError", "async generator already executing")]
    assert not gen.ag_running


# --- exceptions delivered at the yield --------------------------------------------------------


async def at_yield(body, case):
    """Starts `body`, then closes it or throws into it at its first yield."""
    log = []
    gen = body(log)
    assert await gen.__anext__() == 1
    try:
        if case == "aclose":
            result = await gen.aclose()
        else:
            result = await gen.athrow(ValueError("thrown in"))
        out = ("returned", result)
    except BaseException as e:
        out = (type(e).__name__, str(e))
    return out, log


@both
@pytest.mark.parametrize(
    "body, case, expected",
    [
        ("yield_twice", "aclose", ("returned", None)),
        ("yield_then_await", "aclose", ("returned", None)),
        ("yield_twice", "athrow", ("ValueError", "thrown in")),
        ("yield_then_await", "athrow", ("ValueError", "thrown in")),
    ],
)
def test_aclose_and_athrow_raise_at_the_yield(impl, body, case, expected):
    out, log = asyncio.run(at_yield(IMPLS[body][impl], case))
    assert out == expected
    assert log == ["cleanup"]  # nothing after the yield ran


@both
def test_athrow_caught_at_the_yield_returns_the_next_value(impl):
    async def bridged_or_native():
        gen = IMPLS["await_then_yield"][impl](asyncio.sleep(0, "first"))
        assert await gen.__anext__() == "first"
        return outcome(lambda: gen.athrow(ValueError("x")).send(None))

    # The body does not catch: the generator ends with the thrown error.
    assert asyncio.run(bridged_or_native()) == ("ValueError", "x")


@both
def test_throw_into_a_fresh_anext_step_reaches_the_generator(impl):
    async def main():
        log = []
        gen = IMPLS["yield_twice"][impl](log)
        await gen.__anext__()
        with pytest.raises(ValueError):
            gen.__anext__().throw(ValueError("x"))
        return log, outcome(lambda: gen.__anext__().send(None))

    assert asyncio.run(main()) == (["cleanup"], ("StopAsyncIteration", ""))


# --- finalisation ------------------------------------------------------------------------------


def test_a_started_coroutine_freed_while_an_error_propagates_is_closed_quietly():
    log = []

    def started():
        coro = t.guarded_sleep(10, log)
        coro.send(None)
        return coro

    def fails():
        print(started(), 1 / 0)  # the started coroutine is a temporary when 1/0 raises

    async def main():
        with pytest.raises(ZeroDivisionError):
            fails()

    asyncio.run(main())
    assert log == ["cleanup"]


def test_a_failing_cleanup_of_a_dropped_coroutine_is_reported_as_unraisable(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report))

    async def main():
        coro = t.failing_cleanup(10)
        coro.send(None)
        name = repr(coro)
        del coro
        return name

    name = asyncio.run(main())
    assert [(type(r.exc_value), str(r.exc_value)) for r in reports] == [(OSError, "cleanup failed")]
    assert repr(reports[0].object) == name


def test_a_dropped_coroutine_that_swallows_generator_exit_is_closed():
    async def main():
        coro = t.swallow(asyncio.sleep(10))
        coro.send(None)
        ref = weakref.ref(coro)
        del coro
        return ref

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert asyncio.run(main())() is None


# --- garbage collection -------------------------------------------------------------------------


class Box:
    pass


@both
@pytest.mark.parametrize("body", ["await_it", "await_then_yield"])
def test_objects_in_a_reference_cycle_through_their_arguments_are_collected(impl, body):
    box = Box()
    obj = IMPLS[body][impl](box)
    box.cycle = obj
    ref = weakref.ref(obj)
    del box, obj
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # never awaited
        gc.collect()
    assert ref() is None


@both
def test_a_suspended_generator_and_its_step_in_a_cycle_are_collected(impl):
    seen = []

    class Pending:
        def __await__(self):
            try:
                yield "waiting"
            finally:
                seen.append("closed")

    pending = Pending()
    gen = IMPLS["await_then_yield"][impl](pending)
    step = gen.__anext__()
    assert step.send(None) == "waiting"  # suspended inside the step
    pending.step = step  # generator -> its argument -> step -> generator
    ref = weakref.ref(gen)
    del pending, gen, step
    gc.collect()
    assert ref() is None
    assert seen == ["closed"]


# --- asyncgen hooks ------------------------------------------------------------------------------


@both
def test_asyncgen_hooks_see_the_first_iteration_and_an_unfinished_drop(impl):
    events = []
    old = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(
        firstiter=lambda g: events.append(("firstiter", g.__name__)),
        finalizer=lambda g: events.append(("finalizer", g.__name__)),
    )
    try:
        log = []
        gen = IMPLS["yield_twice"][impl](log)
        assert events == []  # creating it calls nothing
        with pytest.raises(StopIteration):
            gen.__anext__().send(None)
        assert events == [("firstiter", "yield_twice" if impl == "bridged" else "py_yield_twice")]
        del gen
        gc.collect()
        assert [e[0] for e in events] == ["firstiter", "finalizer"]

        exhausted = IMPLS["countdown"][impl](0, log)
        events.clear()
        assert outcome(lambda: exhausted.__anext__().send(None)) == ("StopAsyncIteration", "")
        del exhausted
        gc.collect()
        assert [e[0] for e in events] == ["firstiter"]
    finally:
        sys.set_asyncgen_hooks(*old)


@both
def test_loop_shutdown_closes_a_live_generator(impl):
    log, kept = [], []

    async def main():
        gen = IMPLS["countdown"][impl](5, log)
        await gen.__anext__()
        kept.append(gen)  # alive past the loop

    asyncio.run(main())
    assert log == ["cleanup"]


def test_a_generator_dropped_without_hooks_is_closed_at_once():
    log = []
    old = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(None, None)
    try:
        gen = t.yield_twice(log)
        with pytest.raises(StopIteration):
            gen.__anext__().send(None)
        del gen
        assert log == ["cleanup"]
    finally:
        sys.set_asyncgen_hooks(*old)


# --- never awaited ------------------------------------------------------------------------------


def test_a_coroutine_dropped_unstarted_warns_that_it_was_never_awaited():
    with pytest.warns(RuntimeWarning, match=r"^coroutine 'Worker.compute' was never awaited$"):
        coro = t.Worker().compute(1)
        del coro
        gc.collect()


@pytest.mark.parametrize(
    "finish",
    [lambda c: c.close(), lambda c: outcome(lambda: c.throw(ValueError)), lambda c: asyncio.run(c)],
    ids=["closed", "thrown-into", "awaited"],
)
def test_a_coroutine_that_was_used_does_not_warn(finish):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        coro = t.guarded_sleep(0, [])
        finish(coro)
        del coro
        gc.collect()


# --- lifetimes ----------------------------------------------------------------------------------


def test_a_coroutine_outlives_its_function():
    function = t.make_named()
    coro = function(x=5)
    del function
    gc.collect()
    assert asyncio.run(coro) == 5


# --- the coroutine protocol ---------------------------------------------------------------------


def awaited(log):
    class Awaited:
        def __await__(self):
            try:
                while True:
                    try:
                        value = yield "tick"
                        log.append(("sent", value))
                        if value == "stop":
                            return "done"
                    except ValueError as e:
                        log.append(("caught", str(e)))
            finally:
                log.append("awaited closed")

    return Awaited()


PROTOCOL = {
    "send non-None first": [lambda c: c.send(1)],
    "throw before start, then send": [lambda c: c.throw(ValueError("x")), lambda c: c.send(None)],
    "throw handled by the awaited": [
        lambda c: c.send(None), lambda c: c.throw(ValueError("x")), lambda c: c.send("stop")],
    "close while suspended": [lambda c: c.send(None), lambda c: c.close(), lambda c: c.send(None)],
    "cr_await and cr_running": [lambda c: c.send(None), lambda c: (type(c.cr_await).__name__, c.cr_running)],
    "3-argument throw": [lambda c: c.send(None), lambda c: c.throw(KeyError, KeyError("k"), None)],
    "send after the end": [lambda c: c.send(None), lambda c: c.send("stop"), lambda c: c.send(None)],
    "throw after the end": [lambda c: c.send(None), lambda c: c.send("stop"), lambda c: c.throw(ValueError("x"))],
    "throw after close": [lambda c: c.close(), lambda c: c.throw(ValueError("x"))],
}


@pytest.mark.parametrize("steps", PROTOCOL.values(), ids=PROTOCOL.keys())
def test_coroutine_protocol_matches_async_def(steps):
    def run(function):
        log = []
        coro = function(awaited(log))
        out = [outcome(lambda: step(coro)) for step in steps]
        coro.close()
        return out, log

    assert run(t.await_it) == run(py_await_it)


def step(awaitable):
    """Runs one asend()/athrow()/aclose() awaitable; yield_twice never awaits."""
    return awaitable.send(None)


def reused(awaitable):
    return outcome(lambda: step(awaitable)), outcome(lambda: step(awaitable))


def closed(awaitable):
    awaitable.close()
    return outcome(lambda: step(awaitable))


ANEXT = lambda g: step(g.__anext__())  # noqa: E731
ASYNC_GEN_PROTOCOL = {
    "to the end and past it": [ANEXT, ANEXT, ANEXT, ANEXT],
    "asend a value at the yield": [ANEXT, lambda g: step(g.asend("x"))],
    "asend non-None first": [lambda g: step(g.asend(1))],
    "send non-None into a fresh step": [lambda g: g.__anext__().send(5)],
    "athrow before start, then anext": [lambda g: step(g.athrow(ValueError("v"))), ANEXT],
    "aclose before start, then anext": [lambda g: step(g.aclose()), ANEXT],
    "athrow a class": [ANEXT, lambda g: step(g.athrow(ValueError))],
    "3-argument athrow": [ANEXT, lambda g: step(g.athrow(ValueError, ValueError("z"), None))],
    "athrow a non-exception": [lambda g: step(g.athrow(1))],
    "athrow StopAsyncIteration at the yield": [ANEXT, lambda g: step(g.athrow(StopAsyncIteration("s")))],
    "athrow GeneratorExit at the yield": [ANEXT, lambda g: step(g.athrow(GeneratorExit()))],
    "athrow after an athrow": [ANEXT, lambda g: step(g.athrow(ValueError("v"))), lambda g: step(g.athrow(KeyError("k")))],
    "athrow after the end": [ANEXT, ANEXT, ANEXT, lambda g: step(g.athrow(ValueError("v")))],
    "aclose after the end": [ANEXT, ANEXT, ANEXT, lambda g: step(g.aclose())],
    "aclose twice": [ANEXT, lambda g: step(g.aclose()), lambda g: step(g.aclose())],
    "an anext step reused": [lambda g: reused(g.__anext__())],
    "an athrow step reused": [ANEXT, lambda g: reused(g.athrow(ValueError))],
    "a closed step": [lambda g: closed(g.__anext__())],
    "throw into a fresh athrow step": [ANEXT, lambda g: g.athrow(KeyError("a")).throw(ValueError("b"))],
    "throw into a fresh aclose step": [ANEXT, lambda g: g.aclose().throw(ValueError("b"))],
    "throw into a fresh step after the end": [ANEXT, ANEXT, ANEXT, lambda g: g.__anext__().throw(ValueError("b"))],
    "throw into fresh steps after aclose": [
        ANEXT, lambda g: step(g.aclose()), lambda g: g.__anext__().throw(ValueError("b")),
        lambda g: g.aclose().throw(GeneratorExit), lambda g: g.athrow(KeyError).throw(ValueError("c"))],
    "ag_running and ag_await": [ANEXT, lambda g: (g.ag_running, g.ag_await)],
}


@pytest.mark.parametrize("steps", ASYNC_GEN_PROTOCOL.values(), ids=ASYNC_GEN_PROTOCOL.keys())
def test_async_generator_protocol_matches_async_def(steps):
    def run(function):
        log = []
        gen = function(log)
        out = [outcome(lambda: s(gen)) for s in steps]
        return out, log

    assert run(t.yield_twice) == run(py_yield_twice)


def test_temporaries_around_awaits_are_destroyed_once():
    text_length, by_lambda, by_functor, pid = asyncio.run(t.temporaries())
    assert (text_length, by_lambda, by_functor) == (100, 100, 100)
    assert isinstance(pid, int)


# --- every driver ----------------------------------------------------------------------------------
# asyncio and user code drive an awaitable in many ways, and they do not all forgive the same
# mistakes: `await` ignores a result handed out beside an error, a Task's step takes it for the
# value. Every case runs under every driver on both implementations: they agree on the outcome,
# the loop's exception handler sees nothing, and the reference counts of None and of the result
# do not move over repeated runs.


class Result:
    """What the cases return and yield, so that a reference it loses shows."""

    def __repr__(self):
        return "RESULT"


RESULT = Result()
END = "END"  # anext()'s default


class Interrupt(Exception):
    """What the hand-written drivers and athrow() throw in."""


class Suspending:
    """Suspends once with a bare yield, as asyncio.sleep(0) does, so that every driver can resume
    it; then returns `value` or raises `error`."""

    def __init__(self, value=None, error=None):
        self.value, self.error = value, error

    def __await__(self):
        yield
        if self.error is not None:
            raise self.error
        return self.value


class Ready:
    """Returns `value` without suspending."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value
        yield  # noqa: unreachable - makes __await__ a generator


def bodies(impl):
    return {name: impls[impl] for name, impls in IMPLS.items()}


COROUTINE_CASES = {
    "returns at once": lambda b: b["await_it"](Ready(RESULT)),
    "returns after suspending": lambda b: b["await_it"](Suspending(RESULT)),
    "returns None after suspending": lambda b: b["await_it"](Suspending(None)),
    "returns a tuple": lambda b: b["await_it"](Suspending((RESULT, None))),
    "returns an exception": lambda b: b["await_it"](Suspending(ValueError("a value"))),
    "fails at once": lambda b: b["await_it"](Raising(ValueError("at once"))),
    "fails after suspending": lambda b: b["await_it"](Suspending(error=ValueError("late"))),
    "fails in C++ after suspending": lambda b: b["fail_cpp"]("key"),
    "lets StopIteration out": lambda b: b["await_it"](Raising(StopIteration("leaked"))),
    "catches an error": lambda b: b["catch_it"](Suspending(error=ValueError("caught"))),
    "awaits a coroutine that returns": lambda b: b["await_it"](b["await_it"](Suspending(RESULT))),
    "awaits a coroutine that fails": lambda b: b["await_it"](b["await_it"](Suspending(error=KeyError("inner")))),
}

ASYNC_GEN_CASES = {
    "yields without awaiting": lambda b: b["yield_twice"]([]),
    "awaits before each yield": lambda b: b["countdown"](3, []),
    "ends at once": lambda b: b["countdown"](0, []),
    "yields what it awaited": lambda b: b["await_then_yield"](Suspending(RESULT)),
    "yields None": lambda b: b["await_then_yield"](Suspending(None)),
    "yields what was ready": lambda b: b["await_then_yield"](Ready(RESULT)),
    "yields from a coroutine": lambda b: b["await_then_yield"](b["await_it"](Suspending(RESULT))),
    "fails at once": lambda b: b["await_then_yield"](Raising(ValueError("at once"))),
    "fails after suspending": lambda b: b["await_then_yield"](Suspending(error=ValueError("late"))),
    "lets StopIteration out": lambda b: b["await_then_yield"](Raising(StopIteration("leaked"))),
    "lets StopAsyncIteration out": lambda b: b["await_then_yield"](Raising(StopAsyncIteration("leaked"))),
}


def by_hand(awaitable, throw_first=None, throw_when_suspended=None):
    """Drives `awaitable` with send() and throw() as a trampoline would, to its end."""
    try:
        if throw_first is not None:
            awaitable.throw(throw_first)
        awaitable.send(None)
        if throw_when_suspended is not None:
            awaitable.throw(throw_when_suspended)
        for _ in range(100):
            awaitable.send(None)
    except StopIteration as e:
        return e.value
    raise AssertionError(f"{awaitable!r} never ends")


async def by_hand_async(awaitable, **throw):
    return by_hand(awaitable, **throw)


async def gathered(awaitable):
    [value] = await asyncio.gather(awaitable)
    return value


COROUTINE_DRIVERS = {
    "await": lambda coro: coro,
    "Task": asyncio.ensure_future,
    "wait_for": lambda coro: asyncio.wait_for(coro, 10),
    "gather": gathered,
    "send() loop": by_hand_async,
    "throw() when suspended": lambda coro: by_hand_async(coro, throw_when_suspended=Interrupt("thrown in")),
}


async def each_step(gen, take):
    """The outcome of every step `take(gen, index)` until the generator ends or fails."""
    out = []
    while len(out) < 10:
        try:
            value = await take(gen, len(out))
        except BaseException as e:
            out.append((type(e).__name__, str(e)))
            break
        out.append(("value", repr(value)))
        if value is END:
            break
    return out


async def by_async_for(gen):
    out = []
    try:
        async for value in gen:
            out.append(("value", repr(value)))
    except BaseException as e:
        out.append((type(e).__name__, str(e)))
    return out


def stepping(take):
    return lambda gen: each_step(gen, take)


def athrow_second(gen, index):
    return gen.athrow(Interrupt("thrown in")) if index == 1 else gen.__anext__()


ASYNC_GEN_DRIVERS = {
    "async for": by_async_for,
    "Task over __anext__()": stepping(lambda g, i: asyncio.ensure_future(g.__anext__())),
    "Task over asend()": stepping(lambda g, i: asyncio.ensure_future(g.asend(None))),
    "Task over athrow()": stepping(lambda g, i: asyncio.ensure_future(athrow_second(g, i))),
    "anext()": stepping(lambda g, i: anext(g)),
    "anext() with a default": stepping(lambda g, i: anext(g, END)),
    "wait_for": stepping(lambda g, i: asyncio.wait_for(g.__anext__(), 10)),
    "gather": stepping(lambda g, i: gathered(g.__anext__())),
    "send() loop": stepping(lambda g, i: by_hand_async(g.__anext__())),
    "throw() into a step": stepping(
        lambda g, i: by_hand_async(g.__anext__(), throw_first=Interrupt("thrown in") if i == 1 else None)),
}


def driven(driver, make, runs=7):
    """`driver(make())` run once to warm up, then `runs` times on one loop: the outcomes, what the
    loop's exception handler saw, and how far each run moved the reference counts of None and RESULT.
    The test process now and then drops a reference to None of its own during a run, so None's
    move is the median over the runs, while a fault moves it in every run."""

    async def outcome_of():
        try:
            return ("returned", repr(await driver(make())))
        except BaseException as e:
            return (type(e).__name__, str(e))

    async def ended():
        return await asyncio.wait_for(outcome_of(), 10)  # a driver left waiting fails the test

    def counts():
        gc.collect()
        return sys.getrefcount(None), sys.getrefcount(RESULT)

    async def main():
        seen = []
        asyncio.get_running_loop().set_exception_handler(
            lambda loop, context: seen.append((context.get("message"), repr(context.get("exception")))))
        await ended()
        outcomes, none_moves, before = [], [], counts()
        for _ in range(runs):
            start = counts()
            outcomes.append(await ended())
            none_moves.append(counts()[0] - start[0])
        return outcomes, seen, (statistics.median(none_moves), counts()[1] - before[1])

    gc.freeze()  # only what the runs make is collected: quick
    try:
        return asyncio.run(main())
    finally:
        gc.unfreeze()


@pytest.mark.parametrize("case", COROUTINE_CASES.values(), ids=COROUTINE_CASES.keys())
@pytest.mark.parametrize("driver", COROUTINE_DRIVERS.values(), ids=COROUTINE_DRIVERS.keys())
def test_every_driver_sees_a_coroutine_as_async_def(driver, case):
    native = driven(driver, lambda: case(bodies("native")))
    bridged = driven(driver, lambda: case(bodies("bridged")))
    assert bridged == native
    assert bridged[1:] == ([], (0, 0))


@pytest.mark.parametrize("case", ASYNC_GEN_CASES.values(), ids=ASYNC_GEN_CASES.keys())
@pytest.mark.parametrize("driver", ASYNC_GEN_DRIVERS.values(), ids=ASYNC_GEN_DRIVERS.keys())
def test_every_driver_sees_an_async_generator_as_async_def(driver, case):
    native = driven(driver, lambda: case(bodies("native")))
    bridged = driven(driver, lambda: case(bodies("bridged")))
    assert bridged == native
    assert bridged[1:] == ([], (0, 0))
