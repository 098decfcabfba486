import asyncio
import errno
import inspect
import json
import logging
import os
import shutil
import threading
import weakref
from types import SimpleNamespace

import pytest

from vyrex.log.commands import archive as archive_module
from vyrex.log.commands.archive import PARSING_FLAG, Archive


RESULTS = {"meta": {"result_format": "yaml"}, "scripts": [], "summary": {"pass": 1}}


@pytest.fixture
def job_zip(make_zip, tmp_path):
    return make_zip(tmp_path / "job.zip", {
        "results.json": json.dumps(RESULTS),
        "xunit.xml": json.dumps({"from": "xunit"}),
        "TaskLog.Task-1": "log\n",
    })


@pytest.fixture
def unzip_dir(tmp_path):
    path = tmp_path / "unpacked"
    path.mkdir()
    return path


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger="vyrex.log.commands.archive")
    return caplog


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "vyrex.log.commands.archive"]


def test_member_rule_unpacks_only_the_results_file(run, job_zip, registry, debug_log):
    readers = registry("results.json", "xunit.xml")
    archive = Archive(job_zip)
    assert run(archive.parse_archive()) is None
    assert sorted(os.listdir(archive.dir)) == ["results.json"]
    assert isinstance(archive.results, readers["results.json"])
    assert archive.results.results == RESULTS
    assert archive._result_parser is readers["results.json"]
    assert archive.health is None
    assert f"unzip to cached_directory: {archive.dir}" in messages(debug_log)


@pytest.mark.parametrize("spare", [0, -1])
def test_the_member_rule_needs_room_for_that_member_only(run, job_zip, registry, monkeypatch, spare):
    registry("results.json")
    needed = len(json.dumps(RESULTS))
    monkeypatch.setattr(shutil, "disk_usage", lambda path: SimpleNamespace(total=10**9, used=0, free=needed + spare))
    archive = Archive(job_zip)
    if spare >= 0:
        assert run(archive.parse_archive()) is None
        assert archive.results.results == RESULTS
    else:
        with pytest.raises(OSError) as raised:
            run(archive.parse_archive())
        assert raised.value.errno == errno.ENOSPC
        assert os.listdir(archive.dir) == []


def test_directory_rule_reads_the_unpacked_directory(run, job_zip, unzip_dir, registry, debug_log):
    registry("only_in_dir.json", "results.json")
    archive = Archive(job_zip, unzip_dir)
    run(archive.extract_archive())
    (archive.dir / "only_in_dir.json").write_text(json.dumps({"from": "dir"}))
    run(archive.parse_archive())
    assert archive.results.results == {"from": "dir"}  # tried although the zip lacks it
    assert not any(m.startswith("unzip to") for m in messages(debug_log))


def test_members_in_sub_folders_keep_the_member_rule(make_zip, run, tmp_path, unzip_dir, registry, debug_log):
    path = make_zip(tmp_path / "deep.zip", {"results.json": json.dumps(RESULTS), "a/b.log": "", "a/c.log": ""})
    registry("results.json")
    archive = Archive(path, unzip_dir)
    run(archive.extract_archive())
    (archive.dir / "results.json").write_text(json.dumps({"kept": True}))
    run(archive.parse_archive())
    assert any(m.startswith("unzip to") for m in messages(debug_log))
    assert archive.results.results == {"kept": True}  # present, so not unpacked again


def test_failing_reader_is_logged_and_the_next_wins(run, job_zip, registry, debug_log):
    readers = registry(("results.json", ValueError("broken")), "xunit.xml")
    archive = Archive(job_zip)
    run(archive.parse_archive())
    assert registry.calls == ["results.json", "xunit.xml"]
    assert archive.results.results == {"from": "xunit"}
    assert archive._result_parser is readers["xunit.xml"]
    failures = [r for r in debug_log.records if r.getMessage().startswith("Exception encountered when parsing")]
    assert [r.getMessage() for r in failures] == ["Exception encountered when parsing file: results.json"]
    assert failures[0].exc_info[0] is ValueError


def test_keywords_go_to_every_reader(run, job_zip, registry):
    registry("results.json")
    archive = Archive(job_zip)
    run(archive.parse_archive(result_id="r1", uuid="u1"))
    assert archive.results.kwargs == {"result_id": "r1", "uuid": "u1"}


def test_no_reader_succeeds(run, job_zip, registry, debug_log):
    registry(("results.json", RuntimeError("no")), ("xunit.xml", KeyError("no")))
    archive = Archive(job_zip)
    with pytest.raises(Exception, match=r"^Result .*job\.zip could not be parsed$") as failure:
        run(archive.parse_archive())
    assert type(failure.value) is Exception
    assert str(failure.value) == f"Result {job_zip} could not be parsed"
    assert archive.results is None
    assert not (archive.dir / PARSING_FLAG).exists()


def test_no_applicable_key_in_an_unpacked_directory(run, job_zip, unzip_dir, registry, debug_log):
    registry("CleanResultsDetails.yaml")
    archive = Archive(job_zip, unzip_dir)
    run(archive.extract_archive())
    with pytest.raises(Exception, match="could not be parsed"):
        run(archive.parse_archive())
    assert not any(m.startswith(("Exception encountered", "unzip to")) for m in messages(debug_log))


def test_cancellation_of_a_reader_is_not_a_reader_failure(run, job_zip, registry, debug_log, monkeypatch):
    registry(("results.json", asyncio.CancelledError()), "xunit.xml")
    closed = []
    real_zip = archive_module.zipfile.ZipFile

    class Zip(real_zip):
        def close(self):
            closed.append(True)
            super().close()

    monkeypatch.setattr(archive_module.zipfile, "ZipFile", Zip)
    archive = Archive(job_zip)
    with pytest.raises(asyncio.CancelledError):
        run(archive.parse_archive())
    assert registry.calls == ["results.json"]
    assert closed and not (archive.dir / PARSING_FLAG).exists()
    assert not any(m.startswith("Exception encountered") for m in messages(debug_log))


def test_cancelling_the_task_during_a_parse(run, job_zip, registry):
    registry("results.json")
    archive = Archive(job_zip)

    class Slow(archive_module.FILE2PARSER["results.json"]):
        async def parse(self):
            await asyncio.sleep(10)

    archive_module.FILE2PARSER["results.json"] = Slow

    async def cancel_it():
        task = asyncio.ensure_future(archive.parse_archive())
        await asyncio.sleep(0.05)
        assert (archive.dir / PARSING_FLAG).exists()
        task.cancel()
        await task

    with pytest.raises(asyncio.CancelledError):
        run(cancel_it())
    assert not (archive.dir / PARSING_FLAG).exists()


def test_missing_zip_without_cache(run, tmp_path, registry):
    registry("results.json")
    with pytest.raises(FileNotFoundError):
        run(Archive(tmp_path / "gone.zip").parse_archive())


# --- health file and result cache ----------------------------------------------------

def test_health_file_is_read_on_every_parse(run, job_zip, unzip_dir, registry):
    registry("results.json")
    archive = Archive(job_zip, unzip_dir)
    (archive.dir / archive_module.VYREX_HEALTH_FILE).write_text('{"cpu": 3}')
    run(archive.parse_archive())
    assert archive.health == {"cpu": 3}


def test_cache_round_trip(run, job_zip, unzip_dir, registry, debug_log):
    registry("results.json")
    archive = Archive(job_zip, unzip_dir)
    run(archive.parse_archive(result_store=True))
    cache = archive.dir / archive_module.CACHED_RESULT_FILE
    assert cache.read_text() == json.dumps(RESULTS)
    assert [p for p in os.listdir(archive.dir) if p.endswith(".tmp")] == []

    job_zip.unlink()  # the cache path never opens the zip
    again = Archive(job_zip, unzip_dir)
    run(again.parse_archive(result_id="ignored"))
    assert again._result_parser is archive_module.BaseResultsParser
    assert again.results.results == RESULTS and again.results.parsed
    assert f"Load cached json results from: {cache}" in messages(debug_log)


def test_cache_write_needs_a_success_and_is_not_written_from_the_cache(run, job_zip, unzip_dir, registry):
    registry("results.json")
    archive = Archive(job_zip, unzip_dir)
    cache = archive.dir / archive_module.CACHED_RESULT_FILE
    cache.write_text(json.dumps({"from": "cache"}))
    run(archive.parse_archive(result_store=True))
    assert json.loads(cache.read_text()) == {"from": "cache"}


def test_values_json_cannot_hold_are_written_as_text(run, job_zip, unzip_dir, registry):
    registry("results.json")
    archive = Archive(job_zip, unzip_dir)
    run(archive._write_parsed_result(archive.dir / "c.json", {"when": archive.dir, "ü": 1}))
    assert (archive.dir / "c.json").read_text() == json.dumps({"when": str(archive.dir), "ü": 1})


@pytest.mark.parametrize("content", ["{}", "null", "not json {"])
def test_empty_or_unreadable_cache_reads_the_zip(run, job_zip, unzip_dir, registry, debug_log, content):
    registry("results.json")
    archive = Archive(job_zip, unzip_dir)
    (archive.dir / archive_module.CACHED_RESULT_FILE).write_text(content)
    run(archive.parse_archive())
    assert archive.results.results == RESULTS
    bad_json = [m for m in messages(debug_log) if m.startswith("Exception encountered when read json cache file: ")]
    assert len(bad_json) == (content == "not json {")


def test_empty_cache_and_failing_readers_leave_the_bare_reader(run, job_zip, unzip_dir, registry):
    registry(("results.json", OSError("no")))
    archive = Archive(job_zip, unzip_dir)
    (archive.dir / archive_module.CACHED_RESULT_FILE).write_text("{}")
    with pytest.raises(Exception, match="could not be parsed"):
        run(archive.parse_archive())
    assert isinstance(archive.results, archive_module.BaseResultsParser)
    assert archive.results.results == {}


def test_failed_cache_write_keeps_the_previous_cache(run, job_zip, unzip_dir, registry, monkeypatch):
    registry("results.json")
    archive = Archive(job_zip, unzip_dir)
    cache = archive.dir / archive_module.CACHED_RESULT_FILE
    cache.write_text('{"previous": true}')

    class FailingJson:
        @staticmethod
        def dump(value, f, **kwargs):
            f.write('{"half": ')
            raise OSError("disk full")

    monkeypatch.setattr(archive_module, "json", FailingJson)
    with pytest.raises(OSError, match="disk full"):
        run(archive._write_parsed_result(cache, RESULTS))
    assert cache.read_text() == '{"previous": true}'
    assert sorted(os.listdir(archive.dir)) == [archive_module.CACHED_RESULT_FILE]


def test_parsed_result_of_missing_file_is_none(run, tmp_path, job_zip):
    assert run(Archive(job_zip)._read_parsed_result(tmp_path / "nothing.json")) is None


# --- serialisation -----------------------------------------------------------------

def test_overlapping_parses_and_extractions_do_not_interleave(run, job_zip, registry):
    registry("results.json")
    events = []
    base = archive_module.FILE2PARSER["results.json"]

    class Tracing(base):
        async def parse(self):
            events.append("start")
            await asyncio.sleep(0.01)
            # a reader may unpack the archive it reads without deadlocking
            await self.archive.extract_archive()
            events.append("end")
            return await base.parse(self)

    archive_module.FILE2PARSER["results.json"] = Tracing
    archive = Archive(job_zip)

    async def together():
        await asyncio.gather(archive.parse_archive(), archive.parse_archive(), archive.listdir(),
                             archive.parse_archive())

    run(together())
    assert events == ["start", "end"] * 3
    assert archive._uncompressed


def test_a_waiting_call_cancelled_hands_the_lock_on(run, job_zip, registry):
    registry("results.json")
    archive = Archive(job_zip)

    async def scenario():
        first = asyncio.ensure_future(archive.parse_archive())
        second = asyncio.ensure_future(archive.parse_archive())
        third = asyncio.ensure_future(archive.parse_archive())
        await asyncio.sleep(0)
        second.cancel()
        await first
        await third
        return second.cancelled()

    assert run(scenario()) is True


def test_reader_failing_in_native_code_is_logged_and_the_next_wins(run, job_zip, registry, debug_log):
    # An exception raised by compiled code has no traceback of its own.
    import _vyrex_core_test as core_test
    readers = registry("results.json", "xunit.xml")
    readers["results.json"].parse = lambda self: core_test.fail_cpp("key")
    archive = Archive(job_zip)
    run(archive.parse_archive())
    assert archive.results.results == {"from": "xunit"}
    failures = [r for r in debug_log.records if r.getMessage().startswith("Exception encountered when parsing")]
    assert failures[0].exc_info[0] is KeyError


# --- calls from several event loops --------------------------------------------------

def holding_reader(until):
    """Installs a reader whose first parse holds the archive's lock until
    `until(archive)` is true; returns the order of starts and ends."""
    base = archive_module.FILE2PARSER["results.json"]
    events = []

    class Holding(base):
        async def parse(self):
            events.append("start")
            if len(events) == 1:
                while not until(self.archive):
                    await asyncio.sleep(0.005)
            events.append("end")
            return await base.parse(self)

    archive_module.FILE2PARSER["results.json"] = Holding
    return events


def run_in_thread(target):
    outcome = {}

    def body():
        try:
            outcome["result"] = target()
        except BaseException as error:  # reported by the caller
            outcome["error"] = error

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    return thread, outcome


@pytest.mark.parametrize("debug", [False, True])
def test_calls_from_two_threads_with_their_own_loops_take_turns(job_zip, registry, debug):
    registry("results.json")
    archive = Archive(job_zip)
    events = holding_reader(lambda archive: archive._lock.waiters)
    threads = [run_in_thread(lambda: asyncio.run(archive.parse_archive(), debug=debug)) for _ in range(2)]
    for thread, _ in threads:
        thread.join(timeout=30)
        assert not thread.is_alive(), "a call waits for ever"
    assert [outcome for _, outcome in threads] == [{"result": None}, {"result": None}]
    assert events == ["start", "end"] * 2
    assert archive._lock.depth == 0 and archive._lock.waiters == []


def test_a_waiter_whose_loop_was_closed_is_passed_over(run, job_zip, registry):
    registry("results.json")
    archive = Archive(job_zip)
    closed = threading.Event()
    holding_reader(lambda archive: closed.is_set() and len(archive._lock.waiters) == 2)

    def wait_then_close_the_loop():
        loop = asyncio.new_event_loop()
        loop.create_task(archive.parse_archive())
        while not archive._lock.waiters:
            loop.run_until_complete(asyncio.sleep(0.005))
        loop.close()
        closed.set()

    async def scenario():
        first = asyncio.ensure_future(archive.parse_archive())
        while archive._lock.depth == 0:
            await asyncio.sleep(0)
        thread, outcome = run_in_thread(wait_then_close_the_loop)
        while not archive._lock.waiters:
            await asyncio.sleep(0.005)
        second = asyncio.ensure_future(archive.parse_archive())
        await asyncio.wait_for(asyncio.gather(first, second), 30)
        thread.join(timeout=30)
        assert outcome == {"result": None}

    run(scenario())
    assert archive._lock.depth == 0


def test_the_lock_is_a_plain_class(job_zip):
    lock = Archive(job_zip)._lock
    cls = type(lock)
    assert (cls.__name__, cls.__module__, cls.__bases__) == ("_ArchiveLock", "vyrex.log.commands.archive", (object,))
    assert str(inspect.signature(cls)) == "()"
    assert weakref.ref(lock)() is lock
    assert (lock.owner, lock.depth, lock.waiters) == (None, 0, [])
