"""The xUnit reader's process pool: each job runs in a worker forked from the
module's own server process, never from the caller and never importing the
caller's main module; every way a job ends reaches the awaiting coroutine, and
every worker is reaped by then."""
import asyncio
import multiprocessing
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET
from concurrent.futures.process import BrokenProcessPool
from pathlib import Path
from types import SimpleNamespace

import pytest

from vyrex.log.commands.parser import xunit_reader as xr
from vyrex.log.commands.parser.xunit_reader import XunitReader

import pool_jobs


def in_pool(fn, *args):
    """fn(*args) through the loop's executor interface in a pool of its own, shut down afterwards."""

    async def load():
        pool = xr._ProcessPool()
        try:
            return await asyncio.get_running_loop().run_in_executor(pool, fn, *args)
        finally:
            pool.shutdown(wait=True)

    return asyncio.run(load())


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def raised(fn, *args):
    try:
        fn(*args)
    except Exception as e:
        return e
    raise AssertionError(f"{fn} did not raise")


def described(error):
    return (type(error), error.args, getattr(error, "code", None), getattr(error, "position", None),
            getattr(error, "filename", None))


@pytest.mark.parametrize("value", [
    b"",
    bytes(range(256)) * 4096,  # a tree the size of a real document
    {"suite": [1, (2.5, None)], "name": "S"},
    None,
    bytearray(b"not exactly bytes"),
])
def test_results_come_back_as_returned(value):
    result = in_pool(pool_jobs.echo, value)
    assert (type(result), result) == (type(value), value)


@pytest.mark.parametrize("name, text", [
    ("missing.xml", None),
    ("broken.xml", "<testsuites><testsuite>"),
    ("entity.xml", '<!DOCTYPE t [<!ENTITY e SYSTEM "file:///etc/passwd">]><testsuite>&e;</testsuite>'),
])
def test_load_errors_come_back_as_raised_in_the_caller(tmp_path, name, text):
    path = tmp_path / name
    if text is not None:
        path.write_text(text)
    with pytest.raises(Exception) as info:
        in_pool(xr._load_document, str(path))
    assert described(info.value) == described(raised(xr._load_document, str(path)))
    assert described(info.value)[:2] == described(raised(ET.parse, str(path)))[:2]


def test_job_errors_come_back_and_unpicklable_results_fail():
    with pytest.raises(pool_jobs.JobError) as info:
        in_pool(pool_jobs.fail, "boom", 3)
    assert info.value.args == ("boom", 3)
    # A result the worker cannot send back fails with the error of pickling it.
    with pytest.raises(Exception) as info:
        in_pool(pool_jobs.unpicklable)
    assert described(info.value) == described(raised(pickle.dumps, pool_jobs.unpicklable()))


@pytest.mark.parametrize("job, args, message", [
    (pool_jobs.exit_with, (3,), "exited with code 3"),
    (pool_jobs.kill_self, (), f"killed by signal {int(signal.SIGKILL)}"),
    (pool_jobs.kill_server, (), "worker server ended"),
])
def test_a_worker_that_ends_abruptly_breaks_its_pool_only(job, args, message):
    with pytest.raises(BrokenProcessPool, match=message):
        in_pool(job, *args)
    assert in_pool(pool_jobs.echo, "next") == "next"


def test_workers_fork_from_one_server_and_are_reaped_when_their_job_returns():
    worker, server = in_pool(pool_jobs.ids)
    assert server != os.getpid() and not alive(worker)
    with xr._ProcessPool() as pool:
        futures = [pool.submit(pool_jobs.ids) for _ in range(4)]
        together = [f.result() for f in futures]
    assert {s for _, s in together} == {server}
    assert len({w for w, _ in together}) == 4 and not any(alive(w) for w, _ in together)
    assert multiprocessing.active_children() == []


def test_cancelling_a_load_kills_its_worker(run, archive_with, monkeypatch):
    archive = archive_with("xunit.xml", '<testsuite name="S"/>')
    monkeypatch.setattr(xr, "_load_document", pool_jobs.block)
    path = archive.dir / "xunit.xml"
    started = Path(f"{path}.started")

    async def cancel_while_loading():
        task = asyncio.ensure_future(XunitReader(archive).parse())
        while not started.exists() and not task.done():
            await asyncio.sleep(0.01)  # the loop goes on while the worker loads
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(cancel_while_loading())
    assert not alive(int(started.read_text()))
    assert not Path(f"{path}.finished").exists()


def test_relative_paths_resolve_against_the_callers_working_directory(run, tmp_path, monkeypatch):
    (tmp_path / "job").mkdir()
    (tmp_path / "job" / "xunit.xml").write_text('<testsuite name="S"><testcase name="t"/></testsuite>')
    monkeypatch.chdir(tmp_path)
    assert in_pool(os.getcwd) == str(tmp_path)
    reader = run(XunitReader(SimpleNamespace(dir=Path("job"), file="job.zip")).parse())
    assert reader.results["summary"]["pass"] == 1


def test_a_forked_child_starts_a_server_of_its_own():
    _, server = in_pool(pool_jobs.ids)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.write(write_end, str(in_pool(pool_jobs.ids)[1]).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        child_server = int(f.read() or 0)
    os.waitpid(pid, 0)
    assert child_server not in (0, server)
    assert in_pool(pool_jobs.ids)[1] == server


# A script as a user writes it, without a main guard. A worker that imported
# the main module would run it again: a second marker line, and a parse that
# fails.
UNGUARDED = textwrap.dedent('''\
    import asyncio, multiprocessing, os, sys
    from vyrex.log.commands.archive import Archive
    from vyrex.log.commands.parser import xunit_reader

    with open(sys.argv[2], "a") as marker:
        marker.write(f"ran in {os.getpid()}\\n")

    async def main():
        async with Archive(sys.argv[1]) as archive:
            summary = archive.results.results["summary"]
            print(type(archive.results).__name__, summary["pass"], summary["fail"])

    asyncio.run(main())
    print(multiprocessing.get_start_method(allow_none=True), "multiprocessing.forkserver" in sys.modules,
          multiprocessing.active_children())
    with xunit_reader._ProcessPool() as pool:
        print(pool.submit(os.getppid).result())
''')


def test_an_unguarded_script_parses_and_runs_once(tmp_path, make_zip):
    script, marker = tmp_path / "view_job.py", tmp_path / "marker.txt"
    script.write_text(UNGUARDED)
    job = make_zip(tmp_path / "job.zip", {
        "xunit.xml": '<testsuite name="S"><testcase name="a"/><testcase name="b"><failure/></testcase></testsuite>',
    })
    done = subprocess.run([sys.executable, str(script), str(job), str(marker)], capture_output=True, text=True,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:2] == ["XunitReader 1 1", "None False []"]
    # One line: the module body ran in the script's process only.
    assert marker.read_text().count("ran in") == 1
    # The server has ended with the script, and was reaped by it.
    assert not Path(f"/proc/{int(lines[2])}").exists()
