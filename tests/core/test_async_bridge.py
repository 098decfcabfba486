import asyncio
import collections.abc
import inspect

import pytest

import _vyrex_core_test as _core_test


def test_coroutine_awaits_sleep_executor_and_another_coroutine():
    worker = _core_test.Worker()
    assert asyncio.run(worker.compute(10)) == 110

    async def both():
        return await asyncio.gather(worker.compute(3), asyncio.ensure_future(worker.compute(4)))

    assert asyncio.run(both()) == [12, 20]


def test_coroutine_calls_go_through_self():
    class Tripling(_core_test.Worker):
        async def double_later(self, value):
            return value * 3

    assert asyncio.run(Tripling().compute(2)) == 9


def test_coroutine_object_is_a_coroutine():
    coro = _core_test.Worker().compute(1)
    try:
        assert isinstance(coro, collections.abc.Coroutine)
        assert asyncio.iscoroutine(coro)
        assert coro.__qualname__ == "Worker.compute"
    finally:
        coro.close()


@pytest.mark.parametrize("check", [asyncio.iscoroutinefunction, inspect.iscoroutinefunction])
def test_async_functions_are_recognised(check):
    worker = _core_test.Worker()
    assert check(worker.compute)
    assert check(_core_test.Worker.compute)
    assert check(_core_test.guarded_sleep)
    assert not check(_core_test.signature_probe)


def test_cancellation_unwinds_cpp_frames():
    log = []

    async def main():
        task = asyncio.ensure_future(_core_test.guarded_sleep(30, log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert log == ["cleanup"]


def test_python_exception_keeps_type_message_and_traceback():
    async def failing():
        raise ValueError("boom")

    with pytest.raises(ValueError, match="boom") as info:
        asyncio.run(_core_test.await_it(failing()))
    assert any(entry.name == "failing" for entry in info.traceback)
    assert asyncio.run(_core_test.catch_it(failing())) == (ValueError, "boom")


@pytest.mark.parametrize(
    "kind, exc_type, message",
    [
        ("key", KeyError, "'missing'"),
        ("runtime", RuntimeError, "plain C++ failure"),
        ("executor", FileNotFoundError, "no such log"),
    ],
)
def test_cpp_exceptions_become_python_exceptions(kind, exc_type, message):
    with pytest.raises(exc_type) as info:
        asyncio.run(_core_test.fail_cpp(kind))
    assert str(info.value) == message


def test_async_generator_runs_to_the_end():
    log = []

    async def collect():
        return [i async for i in _core_test.countdown(3, log)]

    assert asyncio.run(collect()) == [3, 2, 1]
    assert log == ["cleanup"]


def test_async_generator_closed_early_runs_cleanup():
    log = []

    async def main():
        gen = _core_test.countdown(5, log)
        assert isinstance(gen, collections.abc.AsyncGenerator)
        assert await gen.__anext__() == 5
        await gen.aclose()
        with pytest.raises(StopAsyncIteration):
            await gen.__anext__()

    asyncio.run(main())
    assert log == ["cleanup"]


def test_async_generator_dropped_runs_cleanup():
    log = []

    async def main():
        gen = _core_test.countdown(5, log)
        assert await gen.__anext__() == 5
        del gen

    asyncio.run(main())
    assert log == ["cleanup"]


def test_async_context_manager():
    async def main():
        async with _core_test.Worker() as worker:
            assert worker.entered
        return worker

    assert asyncio.run(main()).exited == (None, None, None)


def test_socketio_awaits_a_bridged_handler():
    import socketio

    class Handlers(_core_test.Worker):
        pass

    handlers = Handlers()
    server = socketio.AsyncServer(async_mode="aiohttp")

    async def main():
        server.on("work", namespace="/")(handlers.compute)
        return await server._trigger_event("work", "/", 4)

    assert asyncio.run(main()) == 20
