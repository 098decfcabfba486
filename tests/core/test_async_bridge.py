import asyncio
import collections.abc
import inspect
import shlex
import shutil
import subprocess
import sysconfig
import threading
from pathlib import Path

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
        assert inspect.isawaitable(coro)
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


def test_async_generator_functions_are_recognised():
    assert inspect.isasyncgenfunction(_core_test.countdown)
    assert not inspect.isasyncgenfunction(_core_test.guarded_sleep)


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


def test_a_task_group_cancels_the_siblings_of_a_failing_coroutine():
    log = []

    async def main():
        async with asyncio.TaskGroup() as group:
            group.create_task(_core_test.guarded_sleep(30, log))
            group.create_task(_core_test.fail_cpp("key"))

    with pytest.raises(ExceptionGroup) as info:
        asyncio.run(main())
    assert [type(e) for e in info.value.exceptions] == [KeyError]
    assert log == ["cleanup"]


def test_a_coroutine_made_in_one_thread_runs_on_the_loop_of_another():
    coro = _core_test.Worker().compute(10)
    results = []
    thread = threading.Thread(target=lambda: results.append(asyncio.run(coro)))
    thread.start()
    thread.join()
    assert results == [110]


def test_executor_jobs_given_up_by_their_awaiter_still_finish_before_the_loop_closes():
    before = _core_test.jobs_finished()

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(_core_test.job_sleep(300), 0.01)
        task = asyncio.ensure_future(_core_test.job_sleep(300))
        await asyncio.sleep(0)
        await asyncio.sleep(0)  # the job is in the executor now
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    asyncio.run(main())  # waits for the default executor
    assert _core_test.jobs_finished() - before == 2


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
        ("executor_with_gil", ValueError, "raised in the worker with the GIL"),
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


# --- awaiting an executor job ------------------------------------------------------------------

EXECUTOR_AWAITS = {
    "named": ("auto job = core::in_executor([] { return 1; });\n    int n = co_await job;", True),
    "awaited directly": ("int n = co_await core::in_executor([text = std::string(100, 'x')] { return 1; });",
                         False),
    "void job awaited directly": ("co_await core::in_executor([] {});\n    int n = 0;", False),
}


@pytest.mark.parametrize("body, compiles", EXECUTOR_AWAITS.values(), ids=EXECUTOR_AWAITS.keys())
def test_an_executor_job_can_only_be_awaited_once_named(tmp_path, body, compiles):
    # GCC 12 destroys the temporaries of a co_await expression twice (a lambda's
    # captures freed twice), so awaiting the call itself must not build.
    nanobind = pytest.importorskip("nanobind")
    compiler = shlex.split(sysconfig.get_config_var("CXX") or "c++")
    if not shutil.which(compiler[0]):
        pytest.skip(f"no C++ compiler ({compiler[0]})")
    source = tmp_path / "body.cpp"
    source.write_text(
        '#include "core/aio.hpp"\n#include <string>\n'
        f"core::Async body(nb::object) {{\n    {body}\n    co_return nb::int_(n);\n}}\n"
    )
    src = Path(__file__).resolve().parents[2] / "src"
    command = [*compiler, "-std=c++20", "-fsyntax-only", "-w", f"-I{src}", f"-I{nanobind.include_dir()}",
               f"-I{sysconfig.get_paths()['include']}", str(source)]
    result = subprocess.run(command, capture_output=True, text=True)
    if compiles:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert "name the awaiter first" in result.stderr
