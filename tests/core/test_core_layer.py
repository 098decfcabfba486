import asyncio
import concurrent.futures
import importlib
import types

import pytest

import _vyrex_core_test as _core_test
import vyrex._core


def test_every_module_shares_the_core_types():
    from vyrex.log.commands import archive
    from vyrex.log.commands.parser import _base_reader_core

    # plain functions and methods are the interpreter's own builtins; the
    # coroutine functions and special methods, whatever module made them, one
    # shared type
    assert type(_core_test.signature_probe) is types.BuiltinFunctionType
    assert type(archive.Archive.extract_archive) is vyrex._core.function
    assert type(archive.Archive.__init__) is vyrex._core.function
    assert type(_base_reader_core.BaseResultsParser.get_overview) is types.MethodDescriptorType
    assert type(archive.Archive.parse_archive) is vyrex._core.function
    assert type(_base_reader_core.LogSection.read_log_lines) is vyrex._core.function

    async def main():
        coro = _core_test.await_it(asyncio.sleep(0, "done"))
        assert type(coro) is vyrex._core.coroutine
        gen = _core_test.countdown(1, [])
        assert type(gen) is vyrex._core.async_generator
        assert [i async for i in gen] == [1]
        return await coro

    assert asyncio.run(main()) == "done"
    assert importlib.import_module("vyrex._core") is vyrex._core


class RecordingPool(concurrent.futures.ThreadPoolExecutor):
    made = []

    def __init__(self):
        super().__init__(max_workers=1)
        self.shut = False
        RecordingPool.made.append(self)

    def shutdown(self, wait=True, **kwargs):
        self.shut = wait
        super().shutdown(wait, **kwargs)


def fail_to_load():
    raise FileNotFoundError("no results")


@pytest.mark.parametrize(
    "load, expected",
    [(lambda: "document", "document"), (fail_to_load, FileNotFoundError)],
)
def test_pool_is_shut_down_on_every_way_out(load, expected):
    RecordingPool.made.clear()

    async def main():
        return await _core_test.load_in_pool(RecordingPool, load)

    if expected is FileNotFoundError:
        with pytest.raises(FileNotFoundError, match="no results"):
            asyncio.run(main())
    else:
        assert asyncio.run(main()) == expected
    [pool] = RecordingPool.made
    assert pool.shut is True


def test_pool_is_shut_down_when_the_load_is_cancelled():
    RecordingPool.made.clear()
    import threading

    release = threading.Event()

    async def main():
        task = asyncio.ensure_future(_core_test.load_in_pool(RecordingPool, release.wait))
        await asyncio.sleep(0.01)
        task.cancel()
        release.set()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    [pool] = RecordingPool.made
    assert pool.shut is True


def test_recursion_guard_raises_recursion_error():
    assert _core_test.nest(50) == 50
    with pytest.raises(RecursionError, match="while nesting"):
        _core_test.nest(10**6)
