"""The xUnit reader's process pool: each job runs in a worker forked from the
module's own server process, never from the caller and never importing the
caller's main module; every way a job ends reaches the awaiting coroutine, and
every worker is reaped by then."""
import asyncio
import errno
import json
import multiprocessing
import os
import pickle
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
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


def soon(condition, within=30):
    """Whether `condition()` holds within `within` seconds (asked every 20 ms)."""
    deadline = time.monotonic() + within
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def run_caller(tmp_path, source, *args, timeout=120, python=(sys.executable, []), again_if_hung=False):
    """The JSON line a script prints and what it wrote to stderr, run in a
    process of its own that may not hang; `python` is the interpreter and the
    import path it needs besides its own. `again_if_hung` is for the standard
    library's twins only: its fork-context pool can deadlock at interpreter
    exit when the machine is loaded, the interpreter's own fault, so a twin
    that hangs is run once more."""
    script = tmp_path / "caller.py"
    script.write_text(source)
    interpreter, path = python
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(pool_jobs.__file__).parent), *path,
                                                       os.environ.get("PYTHONPATH", "")]))
    for last in ((False, True) if again_if_hung else (True,)):
        try:
            done = subprocess.run([interpreter, str(script), *map(str, args)], capture_output=True, text=True,
                                  timeout=timeout, env=env, cwd=tmp_path)
            break
        except subprocess.TimeoutExpired as e:
            if last:
                pytest.fail(f"the caller hung: {e.stderr}")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1]), done.stderr


def run_script(tmp_path, source, *args, **kwargs):
    """The JSON line a script prints, run in a process of its own that may not hang."""
    return run_caller(tmp_path, source, *args, **kwargs)[0]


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


@pytest.mark.parametrize("text", [
    None,
    "directory",
    "<testsuites><testsuite>",
    '<!DOCTYPE t [<!ENTITY e SYSTEM "file:///etc/passwd">]><testsuite>&e;</testsuite>',
], ids=["missing", "directory", "broken", "entity"])
def test_load_errors_come_back_as_raised_in_the_caller(run, tmp_path, text):
    path = tmp_path / "xunit.xml"
    if text == "directory":
        path.mkdir()
    elif text is not None:
        path.write_text(text)
    with pytest.raises(Exception) as info:
        run(XunitReader(SimpleNamespace(dir=tmp_path, file="job.zip")).parse())
    ours, theirs = described(info.value), described(raised(ET.parse, str(path)))
    assert (ours[0], ours[1], ours[4]) == (theirs[0], theirs[1], theirs[4])
    if text not in (None, "directory"):
        with open(path, "rb") as file:
            assert ours == described(raised(xr._load_document, file))


def test_files_reach_the_worker_open_and_named_as_the_callers(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(b"header,rest")
    with xr._ProcessPool() as pool, open(path, "rb") as first, open(path, "rb") as second:
        first.seek(7)  # the worker shares the open file, and its position
        assert pool.submit(pool_jobs.read_files, 1, first, second, tag="t").result() == [
            1, [str(path), b"rest"], [str(path), b"header,rest"], "t"]
        first.close()
        with pytest.raises(ValueError, match="closed file"):
            pool.submit(pool_jobs.read_files, first, tag=None)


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


# A caller as programs that take their signals themselves (sigwait, signalfd)
# or ignore some are written. The standard library's process pool runs its job
# beside ours; ours parses, its worker starts with a fresh interpreter's
# signals, and a load cut short by wait_for leaves no worker behind.
SIGNALS = textwrap.dedent('''\
    import asyncio, concurrent.futures, json, signal, sys
    from pathlib import Path
    from types import SimpleNamespace
    from vyrex.log.commands.parser import xunit_reader as xr
    import pool_jobs

    how, job = sys.argv[1], Path(sys.argv[2])
    if how == "SIGCHLD blocked":
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
    elif how == "all blocked":
        signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
    else:
        for number in (signal.SIGCHLD, signal.SIGHUP, signal.SIGTERM):
            signal.signal(number, signal.SIG_IGN)

    with concurrent.futures.ProcessPoolExecutor(1) as pool:
        oracle = pool.submit(pool_jobs.echo, "oracle").result()

    async def main():
        reader = await xr.XunitReader(SimpleNamespace(dir=job, file="job.zip")).parse()
        pool = xr._ProcessPool()
        try:
            state = await asyncio.get_running_loop().run_in_executor(pool, pool_jobs.signal_state)
        finally:
            pool.shutdown()
        xr._load_document = pool_jobs.block
        cut = False
        try:
            await asyncio.wait_for(xr.XunitReader(SimpleNamespace(dir=job, file="job.zip")).parse(), 2)
        except asyncio.TimeoutError:
            cut = True
        return reader.results["summary"]["pass"], state, cut

    passed, state, cut = asyncio.run(main())
    started = job / "xunit.xml.started"
    print(json.dumps({"oracle": oracle, "pass": passed, "state": state, "cut": cut,
                      "left": started.exists() and pool_jobs.running(int(started.read_text())),
                      "finished": (job / "xunit.xml.finished").exists()}))
''')


@pytest.mark.parametrize("how", ["SIGCHLD blocked", "all blocked", "SIGCHLD ignored"])
def test_a_caller_with_signals_blocked_or_ignored_gets_its_results(tmp_path, how):
    (tmp_path / "xunit.xml").write_text('<testsuite name="S"><testcase name="t"/></testsuite>')
    out = run_script(tmp_path, SIGNALS, how, tmp_path)
    fresh = sorted(int(s) for s in (signal.SIGPIPE, signal.SIGXFSZ))
    assert (out["oracle"], out["pass"], out["state"], out["cut"]) == ("oracle", 1, [[], fresh], True)
    assert (out["left"], out["finished"]) == (False, False)


# One thread runs quick jobs while another forks children that live until the
# jobs are done: plain forks, fork-context multiprocessing processes and a
# fork-context multiprocessing pool. A job that waited for any of them would
# never end. The standard library's process pool runs the same jobs beside it.
FORKING = textwrap.dedent('''\
    import concurrent.futures, json, multiprocessing, os, sys, threading, time
    from vyrex.log.commands.parser import xunit_reader as xr
    import pool_jobs

    # Under the sanitizer every fork copies a far larger process: fewer of them.
    JOBS, CHILDREN = (100, 50) if os.environ.get("VYREX_SANITIZER") else (400, 200)
    fork = multiprocessing.get_context("fork")
    release_r, release_w = os.pipe()


    def wait_for_release():
        os.close(release_w)
        os.read(release_r, 1)


    done, pids, processes = threading.Event(), [], []


    def forker():
        while not done.is_set() and len(pids) + len(processes) < CHILDREN:
            if len(pids) % 2 == 0:
                pid = os.fork()
                if pid == 0:
                    wait_for_release()
                    os._exit(0)
                pids.append(pid)
            else:
                process = fork.Process(target=wait_for_release)
                process.start()
                processes.append(process)
            time.sleep(0.002)


    results, server = {}, None
    long_lived = fork.Pool(1, initializer=os.close, initargs=(release_w,))
    thread = threading.Thread(target=forker)
    thread.start()
    for name, make in [("ours", xr._ProcessPool), ("stdlib", concurrent.futures.ProcessPoolExecutor)]:
        with make() as pool:
            results[name] = [pool.submit(pool_jobs.echo, i).result() for i in range(JOBS)] == list(range(JOBS))
            server = server or pool.submit(pool_jobs.ids).result()[1]
    done.set()
    thread.join()
    forked = len(pids) + len(processes)
    os.close(release_w)
    for pid in pids:
        os.waitpid(pid, 0)
    for process in processes:
        process.join()
    long_lived.terminate()
    long_lived.join()
    print(json.dumps({"results": results, "forked": forked, "server": server,
                      "left": pool_jobs.children_of(os.getpid())}))
''')


def test_children_forked_by_another_thread_hold_no_job(tmp_path):
    out = run_script(tmp_path, FORKING, timeout=240)
    assert out["results"] == {"ours": True, "stdlib": True}
    assert out["forked"] > 0 and out["left"] == [out["server"]]


@pytest.mark.parametrize("cancel", [False, True], ids=["awaited", "cancelled"])
def test_a_server_that_dies_ends_its_job_at_once_and_takes_the_worker(run, archive_with, monkeypatch, cancel):
    _, server = in_pool(pool_jobs.ids)
    archive = archive_with("xunit.xml", '<testsuite name="S"/>')
    monkeypatch.setattr(xr, "_load_document", pool_jobs.block)
    started = Path(f"{archive.dir / 'xunit.xml'}.started")

    async def kill_the_server_while_loading():
        loop, gaps = asyncio.get_running_loop(), []

        async def tick():
            last = loop.time()
            while True:
                await asyncio.sleep(0.01)
                gaps.append(loop.time() - last)
                last = loop.time()

        ticker = asyncio.ensure_future(tick())
        task = asyncio.ensure_future(XunitReader(archive).parse())
        while not started.exists() and not task.done():
            await asyncio.sleep(0.01)
        os.kill(server, signal.SIGKILL)
        if cancel:
            task.cancel()
        try:
            # The worker would sleep for a minute.
            with pytest.raises(asyncio.CancelledError if cancel else BrokenProcessPool, match=None if cancel else
                               "worker server ended"):
                await asyncio.wait_for(asyncio.shield(task), 30)
        finally:
            ticker.cancel()
        return max(gaps)

    assert run(kill_the_server_while_loading()) < 5
    assert soon(lambda: not pool_jobs.running(int(started.read_text())))
    assert not Path(f"{archive.dir / 'xunit.xml'}.finished").exists()
    assert in_pool(pool_jobs.ids)[1] != server


class Unstartable(threading.Thread):
    """A thread as the system refuses it (a limit on processes, say)."""

    def start(self):
        raise RuntimeError("can't start new thread")


def test_a_job_whose_thread_cannot_start_raises_that_error_and_stops_its_worker(run, archive_with, monkeypatch):
    _, server = in_pool(pool_jobs.ids)
    archive = archive_with("xunit.xml", '<testsuite name="S"/>')
    pool = xr._ProcessPool()
    with monkeypatch.context() as patched:
        patched.setattr(threading, "Thread", Unstartable)
        with pytest.raises(RuntimeError, match="^can't start new thread$"):
            pool.submit(pool_jobs.echo, 1)
        with pytest.raises(RuntimeError, match="^can't start new thread$"):
            run(XunitReader(archive).parse())
    # The workers already handed to the server end now, while the pool lives.
    assert soon(lambda: pool_jobs.children_of(server) == [])
    pool.shutdown(wait=True)
    assert in_pool(pool_jobs.echo, "next") == "next"


# Four callers submit at once and the system refuses every send of a job to
# the server (the kernel's answer when a user has too many descriptors in
# flight, say, or when the server's end has closed). Each submit and the
# parse end with the error at once; every server the caller started ends with
# it.
REFUSED = textwrap.dedent('''\
    import asyncio, errno, json, os, sys, threading
    from types import SimpleNamespace
    import _vyrex_core_test
    from vyrex.log.commands.parser import xunit_reader as xr
    import pool_jobs


    def described(error):
        return [type(error).__name__, getattr(error, "errno", None), str(error)]


    callers, jobs = int(sys.argv[2]), int(sys.argv[3])
    with xr._ProcessPool() as pool:
        server = pool.submit(pool_jobs.ids).result()[1]
    _vyrex_core_test.fail_sendmsg(getattr(errno, sys.argv[1]))
    outcomes = []


    def caller():
        with xr._ProcessPool() as pool:
            for _ in range(jobs):
                try:
                    outcomes.append(["result", pool.submit(pool_jobs.echo, 1).result()])
                except Exception as e:
                    outcomes.append(described(e))


    threads = [threading.Thread(target=caller) for _ in range(callers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    try:
        asyncio.run(xr.XunitReader(SimpleNamespace(dir=sys.argv[4], file="job.zip")).parse())
        parsed = ["result"]
    except Exception as e:
        parsed = described(e)
    print(json.dumps({"server": server, "outcomes": outcomes, "parsed": parsed,
                      "servers": pool_jobs.children_of(os.getpid())}))
''')


@pytest.mark.parametrize("error, callers, jobs, raised", [
    ("ETOOMANYREFS", 4, 12, ["OSError", errno.ETOOMANYREFS, f"[Errno {errno.ETOOMANYREFS}] "
                                                           f"{os.strerror(errno.ETOOMANYREFS)}"]),
    ("EPIPE", 1, 2, ["BrokenProcessPool", None, "the worker server is not running"]),
])
def test_a_refused_send_fails_the_submit_at_once(tmp_path, error, callers, jobs, raised):
    pytest.importorskip("_vyrex_core_test")
    if sys.platform != "linux" or os.uname().machine not in ("x86_64", "aarch64"):
        pytest.skip("no system call filter to refuse the send with here")
    (tmp_path / "xunit.xml").write_text('<testsuite name="S"/>')
    out = run_script(tmp_path, REFUSED, error, callers, jobs, tmp_path)
    assert out["outcomes"] == [raised] * (callers * jobs) and out["parsed"] == raised
    if error == "ETOOMANYREFS":
        assert out["servers"] == [out["server"]]  # a live server is kept, not waited for
    assert soon(lambda: not any(pool_jobs.running(pid) for pid in [out["server"], *out["servers"]]))


# The same limit met for real: callers of one user, each in a process of its
# own that may hold 40 descriptors, submit twelve jobs at once while the
# server is still starting, so that the descriptors in flight to it pass the
# limit. Root is exempt from it unless it gives up the capabilities that
# exempt it. Each job ends with its result or an error, and no caller hangs.
LIMITED = textwrap.dedent('''\
    import json, resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (40, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    from vyrex.log.commands.parser import xunit_reader as xr
    import pool_jobs

    outcomes = []
    with xr._ProcessPool() as pool:
        futures = []
        for i in range(12):
            try:
                futures.append((i, pool.submit(pool_jobs.echo, i)))
            except OSError as e:
                outcomes.append(type(e).__name__)
        for i, future in futures:
            try:
                outcomes.append("result" if future.result() == i else "wrong result")
            except Exception as e:
                outcomes.append(type(e).__name__)
    print(json.dumps(outcomes))
''')


@pytest.mark.no_sanitizer("a C++ exception's checks need a free descriptor")
def test_callers_past_the_limit_of_descriptors_in_flight_never_hang(tmp_path):
    command = [sys.executable, str(tmp_path / "caller.py")]
    if os.geteuid() == 0:
        if not shutil.which("setpriv"):
            pytest.skip("root is exempt from the limit, and setpriv is not here to give that up")
        command = ["setpriv", "--bounding-set", "-sys_resource,-sys_admin", *command]
    (tmp_path / "caller.py").write_text(LIMITED)
    env = dict(os.environ, PYTHONPATH=str(Path(pool_jobs.__file__).parent))
    callers = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
               for _ in range(4)]
    outcomes = []
    try:
        for caller in callers:
            out, err = caller.communicate(timeout=120)
            assert caller.returncode == 0, err
            outcomes += json.loads(out)
    except subprocess.TimeoutExpired:
        pytest.fail("a caller hung")
    finally:
        for caller in callers:
            caller.kill()
            caller.wait()
    assert len(outcomes) == 48 and set(outcomes) <= {"result", "OSError", "BrokenProcessPool"}


# The scenarios below run with the module's pool ("ours") and with its twin,
# the standard library's process pool with ElementTree, whose workers fork
# from the caller (as by default on Linux before 3.14).
#
# The process's first parse, which starts the server, while the process
# forks: threads that fork children which exit at once, or a SIGALRM handler
# that forks (os.fork, or a subprocess with a preexec_fn) every few
# milliseconds. The modules are imported before the forks begin, and the
# twin imports none of ours: a handler's fork inside multiprocessing's own
# fork would wait for ever on the lock that concurrent.futures.thread (which
# the readers import) takes before a fork.
FIRST_PARSE = textwrap.dedent('''\
    import asyncio, concurrent.futures, json, multiprocessing, os, signal, subprocess, sys, threading, warnings
    import xml.etree.ElementTree as ET
    from pathlib import Path
    from types import SimpleNamespace
    import pool_jobs

    route, disturbance, job = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    FORK = multiprocessing.get_context("fork")
    # This script's own forks with threads about are the point here.
    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
    if route != "twin":
        from vyrex.log.commands.archive import Archive
        from vyrex.log.commands.parser import xunit_reader as xr


    def fork_and_reap():
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)


    def twin():
        with concurrent.futures.ProcessPoolExecutor(mp_context=FORK) as pool:
            root = pool.submit(ET.parse, str(job / "xunit.xml")).result().getroot()
        failed = [case.find("failure") is not None for case in root.iter("testcase")]
        return "ElementTree", [failed.count(False), failed.count(True)], 1


    def counted(reader):
        summary = reader.results.get("summary", {})
        return type(reader).__name__, [summary.get("pass"), summary.get("fail")], len(reader.results["scripts"])


    async def ours():
        if route == "archive":
            async with Archive(job / "job.zip") as archive:
                return counted(archive.results)
        return counted(await xr.XunitReader(SimpleNamespace(dir=job, file="job.zip")).parse())


    done, threads = threading.Event(), []
    if disturbance == "threads":
        def forker():
            while not done.is_set():
                fork_and_reap()

        threads = [threading.Thread(target=forker) for _ in range(5)]
        for thread in threads:
            thread.start()
    else:
        def handler(signum, frame):
            # The next alarm may come while this one is handled: it is dropped.
            signal.setitimer(signal.ITIMER_REAL, 0)
            if disturbance == "handler fork":
                fork_and_reap()
            else:
                subprocess.run(["/bin/true"], preexec_fn=os.getpid)
            if not done.is_set():
                signal.setitimer(signal.ITIMER_REAL, 0.002)

        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.002)
    try:
        reader, counts, tasks = twin() if route == "twin" else asyncio.run(ours())
    finally:
        done.set()
        signal.setitimer(signal.ITIMER_REAL, 0)
        for thread in threads:
            thread.join()
    servers = []
    if route != "twin":
        with xr._ProcessPool() as pool:
            servers.append(pool.submit(os.getppid).result())
    print(json.dumps({"reader": reader, "counts": counts, "tasks": tasks,
                      "left": [pid for pid in pool_jobs.children_of(os.getpid()) if pid not in servers]}))
''')


# The archive's route through a handler that forks is left out: the archive
# unpacks in the loop's thread pool, whose submit holds the lock above.
@pytest.mark.parametrize("disturbance, routes", [
    ("threads", ["reader", "archive"]),
    # The twin, the standard library's process pool, deadlocks under a
    # forking handler with the sanitizer runtime preloaded.
    pytest.param("handler fork", ["reader"], marks=pytest.mark.no_sanitizer(
        "the standard library's process pool deadlocks here with the sanitizer runtime")),
    ("handler preexec_fn", ["reader"]),
])
def test_the_first_parse_gets_its_results_while_the_process_forks(tmp_path, make_zip, disturbance, routes):
    document = '<testsuite name="S"><testcase name="a"/><testcase name="b"><failure/></testcase></testsuite>'
    (tmp_path / "xunit.xml").write_text(document)
    make_zip(tmp_path / "job.zip", {"xunit.xml": document})
    twin, twin_err = run_caller(tmp_path, FIRST_PARSE, "twin", disturbance, tmp_path)
    assert twin == {"reader": "ElementTree", "counts": [1, 1], "tasks": 1, "left": []}
    # Each run is a fresh process: its first parse starts the server.
    for route in routes * 4:
        out, err = run_caller(tmp_path, FIRST_PARSE, route, disturbance, tmp_path)
        assert (route, out, err) == (route, dict(twin, reader="XunitReader"), twin_err)


# The server killed during a load (as the out-of-memory killer does); the
# twin's worker likewise. The load fails with BrokenProcessPool, and the dead
# process is reaped without another parse coming.
KILLED = textwrap.dedent('''\
    import asyncio, concurrent.futures, json, multiprocessing, os, signal, sys, time
    from concurrent.futures.process import BrokenProcessPool
    from pathlib import Path
    from types import SimpleNamespace
    import pool_jobs

    route, job = sys.argv[1], Path(sys.argv[2])
    FORK = multiprocessing.get_context("fork")
    started = job / "xunit.xml.started"


    async def load():
        if route == "twin":
            with concurrent.futures.ProcessPoolExecutor(1, mp_context=FORK) as pool:
                loading = asyncio.get_running_loop().run_in_executor(pool, pool_jobs.block, str(job / "xunit.xml"))
                return await killed(loading, lambda worker: worker)
        from vyrex.log.commands.parser import xunit_reader as xr
        xr._load_document = pool_jobs.block
        loading = asyncio.ensure_future(xr.XunitReader(SimpleNamespace(dir=job, file="job.zip")).parse())
        return await killed(loading, pool_jobs.parent_of)


    async def killed(loading, victim_of):
        while not started.exists():
            await asyncio.sleep(0.01)
        victim = victim_of(int(started.read_text()))
        os.kill(victim, signal.SIGKILL)
        try:
            await loading
        except BrokenProcessPool:
            return victim, "BrokenProcessPool"
        return victim, "no error"


    victim, raised = asyncio.run(load())
    deadline = time.monotonic() + 10
    while not pool_jobs.reaped(victim) and time.monotonic() < deadline:
        time.sleep(0.02)
    print(json.dumps({"raised": raised, "reaped": pool_jobs.reaped(victim),
                      "left": pool_jobs.children_of(os.getpid(), ended=True)}))
''')


def test_a_killed_server_is_reaped_once_its_load_has_failed(tmp_path):
    (tmp_path / "xunit.xml").write_text('<testsuite name="S"/>')
    twin, twin_err = run_caller(tmp_path, KILLED, "twin", tmp_path)
    (tmp_path / "xunit.xml.started").unlink()
    out, err = run_caller(tmp_path, KILLED, "ours", tmp_path)
    assert (out, err) == (twin, twin_err) == ({"raised": "BrokenProcessPool", "reaped": True, "left": []}, "")
    assert not (tmp_path / "xunit.xml.finished").exists()


# The caller's working directory removed under it: a relative path then names
# no file for the caller, and the load fails as the caller's own open does,
# although the server started in a directory where that path names one.
DELETED_CWD = textwrap.dedent('''\
    import asyncio, concurrent.futures, json, multiprocessing, os, shutil, sys
    import xml.etree.ElementTree as ET
    from pathlib import Path
    from types import SimpleNamespace
    from vyrex.log.commands.parser.xunit_reader import XunitReader

    route, base = sys.argv[1], Path(sys.argv[2])
    FORK = multiprocessing.get_context("fork")
    FAILED = '<testsuite name="S"><testcase name="t"><failure/></testcase></testsuite>'


    def load(job):
        try:
            if route == "twin":
                with concurrent.futures.ProcessPoolExecutor(mp_context=FORK) as pool:
                    root = pool.submit(ET.parse, os.path.join(job, "xunit.xml")).result().getroot()
                return ["cases", len(list(root.iter("failure")))]
            reader = asyncio.run(XunitReader(SimpleNamespace(dir=Path(job), file="job.zip")).parse())
            return ["cases", reader.results["summary"]["fail"]]
        except OSError as e:
            return [type(e).__name__, e.errno, e.filename]


    os.chdir(base)
    first = load("job")
    gone = base / "gone"
    (gone / "job").mkdir(parents=True)
    (gone / "job" / "xunit.xml").write_text(FAILED)
    os.chdir(gone)
    shutil.rmtree(gone)
    try:
        open("job/xunit.xml").close()
        own = ["opened"]
    except OSError as e:
        own = [type(e).__name__, e.errno, e.filename]
    print(json.dumps({"first": first, "deleted": load("job"), "own": own}))
''')


def test_a_relative_path_in_a_deleted_working_directory_fails_as_the_callers_open(tmp_path):
    (tmp_path / "job").mkdir()
    (tmp_path / "job" / "xunit.xml").write_text('<testsuite name="S"><testcase name="t"/></testsuite>')
    twin, twin_err = run_caller(tmp_path, DELETED_CWD, "twin", tmp_path)
    out, err = run_caller(tmp_path, DELETED_CWD, "ours", tmp_path)
    assert (out, err) == (twin, twin_err)
    missing = ["FileNotFoundError", errno.ENOENT, "job/xunit.xml"]
    assert twin == {"first": ["cases", 0], "deleted": missing, "own": missing}


# The interpreter exits while another thread makes the process's first
# parse, stalled until the pool's exit hook has run (the script's own exit
# hook, which runs after the pool's, lets it go on) at a step a start may
# take: finding the server's entry module, starting a process through
# subprocess, handing the first job over. Nothing is printed, and once every
# exit hook has run no server, worker or zombie is left.
EXIT_DURING_START = textwrap.dedent('''\
    import atexit, json, os, sys, threading
    import pool_jobs

    route, step, job = sys.argv[1], sys.argv[2], sys.argv[3]
    atexit.register(lambda: print(json.dumps({"left": pool_jobs.children_of(os.getpid(), ended=True)}), flush=True))
    reached, release, parser = threading.Event(), threading.Event(), None


    def let_the_start_go_on():
        release.set()
        if parser is not None:
            parser.join(60)


    atexit.register(let_the_start_go_on)

    import asyncio, concurrent.futures, importlib.util, multiprocessing, subprocess
    import xml.etree.ElementTree as ET
    from types import SimpleNamespace
    from vyrex.log.commands.parser import xunit_reader as xr


    def stalled(function):
        def call(*args, **kwargs):
            reached.set()
            release.wait(60)
            return function(*args, **kwargs)

        return call


    FORK = multiprocessing.get_context("fork")


    class StalledFuture(concurrent.futures.Future):
        def __init__(self):
            stalled(lambda: None)()
            super().__init__()


    if step == "finding the entry":
        importlib.util.find_spec = stalled(importlib.util.find_spec)
    elif step == "starting the process":
        subprocess.Popen = stalled(subprocess.Popen)
    elif step == "submitting the job":
        concurrent.futures.Future = StalledFuture


    def parse():
        try:
            if route == "twin":
                with concurrent.futures.ProcessPoolExecutor(mp_context=FORK) as pool:
                    pool.submit(ET.parse, os.path.join(job, "xunit.xml")).result()
            else:
                asyncio.run(xr.XunitReader(SimpleNamespace(dir=job, file="job.zip")).parse())
        except Exception:
            pass  # a start refused, or a job broken, at exit
        finally:
            reached.set()


    parser = threading.Thread(target=parse, daemon=True)
    parser.start()
    if step != "none":
        reached.wait(60)
''')


@pytest.mark.parametrize("step", ["none", "finding the entry", "starting the process", "submitting the job"])
def test_an_exit_while_the_server_starts_is_quiet_and_leaves_no_process(tmp_path, step):
    (tmp_path / "xunit.xml").write_text('<testsuite name="S"><testcase name="t"/></testsuite>')
    twin = run_caller(tmp_path, EXIT_DURING_START, "twin", step, tmp_path)
    for _ in range(3):
        assert run_caller(tmp_path, EXIT_DURING_START, "ours", step, tmp_path) == twin == ({"left": []}, "")


# A program that changes what it is after its first parse: it drops root,
# enters a chroot, lowers and restores a limit, runs as another user from a
# home it cannot search, or sets a C locale for its children. Each parse
# gives what the caller's own open() and its twin, the standard library's
# process pool made for the call, give; the workers have the caller's rights,
# root and limits of the moment.
CALLER_STATE = textwrap.dedent('''\
    import asyncio, concurrent.futures, ctypes, json, multiprocessing, os, pwd, resource, subprocess, sys
    import xml.etree.ElementTree as ET
    from pathlib import Path
    from types import SimpleNamespace
    import pool_jobs

    route, scenario, shared = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    FORK = multiprocessing.get_context("fork")
    NOBODY = pwd.getpwnam("nobody")
    OPEN, SECRET, HOME, ACCENTED = shared / "open", shared / "secret", shared / "home", shared / "résultats"
    if route == "ours":
        from vyrex.log.commands.parser import xunit_reader as xr


    def parse(directory):
        """The pass and fail counts of the document in `directory`, or the error."""
        try:
            if route == "twin":
                with concurrent.futures.ProcessPoolExecutor(mp_context=FORK) as pool:
                    root = pool.submit(ET.parse, os.path.join(directory, "xunit.xml")).result().getroot()
                failed = [case.find("failure") is not None for case in root.iter("testcase")]
                return ["counts", failed.count(False), failed.count(True)]
            reader = asyncio.run(xr.XunitReader(SimpleNamespace(dir=directory, file="job.zip")).parse())
            return ["counts", reader.results["summary"]["pass"], reader.results["summary"]["fail"]]
        except Exception as e:
            return [type(e).__name__, getattr(e, "errno", None), getattr(e, "filename", None)]


    def own_open(directory):
        try:
            open(os.path.join(directory, "xunit.xml"), "rb").close()
            return ["opened"]
        except OSError as e:
            return [type(e).__name__, e.errno, e.filename]


    def in_worker(fn, *args):
        pool = concurrent.futures.ProcessPoolExecutor(mp_context=FORK) if route == "twin" else xr._ProcessPool()
        with pool:
            return pool.submit(fn, *args).result()


    def drop_rights():
        os.setgroups([])
        os.setgid(NOBODY.pw_gid)
        os.setuid(NOBODY.pw_uid)


    def nofile(soft):
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


    out = {}
    if scenario == "rights dropped":
        out["first"] = parse(OPEN)
        drop_rights()
        out["secret"], out["own"] = parse(SECRET), own_open(SECRET)
        out["readable"] = parse(OPEN)
        out["worker"], out["caller"] = in_worker(pool_jobs.credentials), pool_jobs.credentials()
    elif scenario == "chroot":
        # A jail that holds the whole system (so that an interpreter can start
        # there) but another document at the same path, in a mount namespace
        # of this process's own.
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
            print(json.dumps({"skip": os.strerror(ctypes.get_errno())}))
            sys.exit()
        jail = shared / "jail"
        for command in (["mount", "--make-rprivate", "/"], ["mount", "--rbind", "/", jail],
                        ["mount", "-t", "tmpfs", "tmpfs", f"{jail}{OPEN}"]):
            subprocess.run(command, check=True)
        Path(f"{jail}{OPEN}/xunit.xml").write_text(
            '<testsuite name="jail"><testcase name="a"><failure/></testcase></testsuite>')
        out["first"] = parse(OPEN)
        os.chroot(jail)
        os.chdir("/")
        out["second"], out["own"] = parse(OPEN), own_open(OPEN)
        out["worker"] = in_worker(pool_jobs.read_text, OPEN / "xunit.xml")
    elif scenario == "RLIMIT_NOFILE":
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        nofile(8)
        out["first"] = parse(OPEN)[0]  # whatever it comes to, it comes
        nofile(64)  # room for a parse, and for a server that keeps it
        out["first"] = [out["first"], parse(OPEN)]
        nofile(soft)
        out["later"] = [parse(OPEN) for _ in range(3)]
        out["worker"] = in_worker(resource.getrlimit, resource.RLIMIT_NOFILE)
        out["caller"] = list(resource.getrlimit(resource.RLIMIT_NOFILE))
    elif scenario == "RLIMIT_NPROC":
        drop_rights()
        limit = resource.getrlimit(resource.RLIMIT_NPROC)
        # Room for a server and the job's thread, none for a worker.
        resource.setrlimit(resource.RLIMIT_NPROC, (pool_jobs.tasks_of(NOBODY.pw_uid) + 2, limit[1]))
        if route == "ours":  # the twin's pool waits for ever on a worker it cannot start
            out["first"] = parse(OPEN)[0]
        resource.setrlimit(resource.RLIMIT_NPROC, limit)
        out["later"] = [parse(OPEN) for _ in range(3)]
        out["worker"] = in_worker(resource.getrlimit, resource.RLIMIT_NPROC)
        out["caller"] = list(limit)
    elif scenario == "unsearchable working directory":
        os.chdir(HOME)
        drop_rights()
        out["absolute"], out["own"] = parse(OPEN), own_open(OPEN)
        out["relative"], out["own relative"] = parse("open"), own_open("open")
    elif scenario == "C locale":
        os.environ.update(LC_ALL="C", PYTHONUTF8="0")  # for the program's children, server included
        out["first"] = parse(OPEN)
        out["accented"], out["own"] = parse(ACCENTED), own_open(ACCENTED)
    print(json.dumps(out))
''')


@pytest.fixture
def shared_dirs():
    """Directories that other users reach: "open" and "résultats" (readable by
    all), "secret" and "home" (root's only), and "jail" (empty)."""
    if os.geteuid() != 0:
        pytest.skip("changing rights, root and limits takes root")
    root = Path(tempfile.mkdtemp(prefix="xunit-caller-"))
    try:
        root.chmod(0o755)
        for name, mode, text in [
            ("open", 0o755, '<testsuite name="S"><testcase name="a"/><testcase name="b"/></testsuite>'),
            ("résultats", 0o755, '<testsuite name="S"><testcase name="a"/></testsuite>'),
            ("secret", 0o700, '<testsuite name="S"><testcase name="a"><failure/></testcase></testsuite>'),
            ("home", 0o700, None),
            ("jail", 0o755, None),
        ]:
            (root / name).mkdir(mode=mode)
            (root / name).chmod(mode)
            if text is not None:
                (root / name / "xunit.xml").write_text(text)
        yield root
    finally:
        shutil.rmtree(root)


OPEN_COUNTS = ["counts", 2, 0]


def reachable_by_all(path):
    """Whether every user may run the file `path`: it and each directory above it open to all."""
    path = Path(os.path.realpath(path))
    return all(p.stat().st_mode & 0o001 for p in [path, *path.parents])


@pytest.fixture(scope="module")
def python_for_all():
    """An interpreter of this version that the user nobody may run, and the
    import path that holds this package: this one, or the system's own when
    this one lives where nobody cannot reach (the package is then taken from
    this one's site directories)."""
    if reachable_by_all(sys.executable):
        return sys.executable, []
    found = shutil.which(f"python{sys.version_info[0]}.{sys.version_info[1]}", path="/usr/local/bin:/usr/bin")
    if not found or not reachable_by_all(found):
        pytest.skip("no interpreter here that the user nobody may run")
    return found, [p for p in sys.path if p.endswith("site-packages")]


@pytest.mark.parametrize("scenario, expected", [
    ("rights dropped", lambda d: {
        "first": OPEN_COUNTS, "readable": OPEN_COUNTS,
        "secret": ["PermissionError", errno.EACCES, str(d / "secret" / "xunit.xml")],
        "own": ["PermissionError", errno.EACCES, str(d / "secret" / "xunit.xml")],
        "worker": [[65534] * 3, [65534] * 3, []], "caller": [[65534] * 3, [65534] * 3, []]}),
    ("chroot", lambda d: {
        "first": OPEN_COUNTS, "second": ["counts", 0, 1], "own": ["opened"],
        "worker": '<testsuite name="jail"><testcase name="a"><failure/></testcase></testsuite>'}),
    ("unsearchable working directory", lambda d: {
        "absolute": OPEN_COUNTS, "own": ["opened"],
        "relative": ["PermissionError", errno.EACCES, "open/xunit.xml"],
        "own relative": ["PermissionError", errno.EACCES, "open/xunit.xml"]}),
    ("C locale", lambda d: {"first": OPEN_COUNTS, "accented": ["counts", 1, 0], "own": ["opened"]}),
])
def test_each_parse_follows_the_callers_rights_root_and_encoding(tmp_path, shared_dirs, python_for_all, scenario,
                                                                 expected):
    twin = run_script(tmp_path, CALLER_STATE, "twin", scenario, shared_dirs, python=python_for_all)
    if "skip" in twin:
        pytest.skip(f"no mount namespace of its own here: {twin['skip']}")
    assert twin == expected(shared_dirs)
    assert run_script(tmp_path, CALLER_STATE, "ours", scenario, shared_dirs, python=python_for_all) == twin


@pytest.mark.parametrize("limit", [
    pytest.param("RLIMIT_NOFILE", marks=pytest.mark.no_sanitizer("a C++ exception's checks need a free descriptor")),
    "RLIMIT_NPROC",
])
def test_a_limit_lowered_for_the_first_parse_and_restored_holds_no_later_one(tmp_path, shared_dirs, python_for_all,
                                                                            limit):
    twin = run_script(tmp_path, CALLER_STATE, "twin", limit, shared_dirs, python=python_for_all)
    out = run_script(tmp_path, CALLER_STATE, "ours", limit, shared_dirs, python=python_for_all)
    assert twin["later"] == out["later"] == [OPEN_COUNTS] * 3
    assert twin["worker"] == twin["caller"] and out["worker"] == out["caller"]
    if limit == "RLIMIT_NOFILE":
        assert out["first"][1] == twin["first"][1] == OPEN_COUNTS
    else:
        assert out["first"] in ("counts", "OSError", "BlockingIOError", "BrokenProcessPool", "RuntimeError")


# The server killed between two parses (the out-of-memory killer, an
# operator), with no time for anyone to see it gone: the next parse gets its
# results, its job going to a new server. Run on every core and pinned to one,
# where the dying server is most often still there when the job comes.
KILLED_BETWEEN = textwrap.dedent('''\
    import asyncio, concurrent.futures, json, multiprocessing, os, signal, sys
    import xml.etree.ElementTree as ET
    from pathlib import Path
    from types import SimpleNamespace
    import pool_jobs

    route, cores, job = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    if cores == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    FORK = multiprocessing.get_context("fork")
    if route == "ours":
        from vyrex.log.commands.parser import xunit_reader as xr


    def parse():
        try:
            if route == "twin":
                with concurrent.futures.ProcessPoolExecutor(mp_context=FORK) as pool:
                    pool.submit(ET.parse, str(job / "xunit.xml")).result()
            else:
                asyncio.run(xr.XunitReader(SimpleNamespace(dir=job, file="job.zip")).parse())
            return "parsed"
        except Exception as e:
            return f"{type(e).__name__}: {e}"


    outcomes, killed = [], []
    for _ in range(20):
        parse()
        for server in pool_jobs.children_of(os.getpid()):
            os.kill(server, signal.SIGKILL)
            killed.append(server)
        outcomes.append(parse())
    print(json.dumps({"outcomes": outcomes, "killed": len(set(killed))}))
''')


@pytest.mark.parametrize("cores", ["all", "one"])
def test_the_parse_right_after_the_server_was_killed_gets_its_results(tmp_path, cores):
    (tmp_path / "xunit.xml").write_text('<testsuite name="S"><testcase name="t"/></testsuite>')
    twin = run_script(tmp_path, KILLED_BETWEEN, "twin", cores, tmp_path)
    out = run_script(tmp_path, KILLED_BETWEEN, "ours", cores, tmp_path)
    assert twin == {"outcomes": ["parsed"] * 20, "killed": 0}
    assert out == {"outcomes": ["parsed"] * 20, "killed": 20}


# A daemon thread's parse cut short by the interpreter's exit ends with the
# pool's own error, whatever the exit has stopped by then (the pool's exit
# hook stops its server); the twin's job, which the exit lets finish, ends
# with its result. Nothing of the exit's order may show through, such as an
# import that can no longer register its exit hook. The script imports
# nothing of the pool's before the reader does.
EXIT_CUTS_A_PARSE = textwrap.dedent('''\
    import atexit, json, os, sys, threading
    from pathlib import Path

    route, job = sys.argv[1], Path(sys.argv[2])
    outcome, parser = [], None


    def report():
        parser.join(60)
        print(json.dumps(outcome), flush=True)


    atexit.register(report)  # runs last: after the pool's own exit hook

    import asyncio, multiprocessing
    from types import SimpleNamespace
    import pool_jobs

    if route == "twin":
        import concurrent.futures.process
    else:
        from vyrex.log.commands.parser import xunit_reader as xr
        xr._load_document = pool_jobs.block


    def parse():
        try:
            if route == "twin":
                with concurrent.futures.ProcessPoolExecutor(mp_context=multiprocessing.get_context("fork")) as pool:
                    pool.submit(pool_jobs.block, str(job / "xunit.xml"), 1).result()
            else:
                asyncio.run(xr.XunitReader(SimpleNamespace(dir=job, file="job.zip")).parse())
            outcome.append("parsed")
        except BaseException as e:
            outcome.append(f"{type(e).__name__}: {e}")


    parser = threading.Thread(target=parse, daemon=True)
    parser.start()
    while not (job / "xunit.xml.started").exists():
        threading.Event().wait(0.01)
''')


def test_a_parse_cut_short_by_exit_ends_with_the_pools_own_error(tmp_path):
    (tmp_path / "xunit.xml").write_text('<testsuite name="S"><testcase name="t"/></testsuite>')
    twin, twin_err = run_caller(tmp_path, EXIT_CUTS_A_PARSE, "twin", tmp_path, timeout=60, again_if_hung=True)
    assert (twin, twin_err) == (["parsed"], "")
    (tmp_path / "xunit.xml.finished").unlink()
    for _ in range(3):
        (tmp_path / "xunit.xml.started").unlink()
        out, err = run_caller(tmp_path, EXIT_CUTS_A_PARSE, "ours", tmp_path)
        assert (out, err) == (["BrokenProcessPool: A process in the pool ended abruptly before it sent its result "
                               "(the worker server ended before its worker did)"], "")
    assert not (tmp_path / "xunit.xml.finished").exists()


# The caller lowers a limit while a job runs: the next job goes to a new
# server, and the job already running finishes in the old one, which then
# ends and is reaped; the twin's jobs end the same way.
CHANGED_WHILE_RUNNING = textwrap.dedent('''\
    import concurrent.futures, json, multiprocessing, os, resource, sys, time
    from pathlib import Path
    import pool_jobs

    route, job = sys.argv[1], Path(sys.argv[2])
    started = job / "xunit.xml.started"
    if route == "ours":
        from vyrex.log.commands.parser import xunit_reader as xr


    def in_pool(fn, *args):
        if route == "twin":
            pool = concurrent.futures.ProcessPoolExecutor(mp_context=multiprocessing.get_context("fork"))
        else:
            pool = xr._ProcessPool()
        with pool:
            return pool.submit(fn, *args).result()


    with concurrent.futures.ThreadPoolExecutor(1) as thread:
        running = thread.submit(in_pool, pool_jobs.block, str(job / "xunit.xml"), 2)
        while not started.exists():
            time.sleep(0.01)
        old = pool_jobs.parent_of(int(started.read_text()))
        soft, hard = resource.getrlimit(resource.RLIMIT_MSGQUEUE)
        resource.setrlimit(resource.RLIMIT_MSGQUEUE, (soft - 1, hard))
        server = in_pool(os.getppid)
        limit = in_pool(resource.getrlimit, resource.RLIMIT_MSGQUEUE)
        outcome = running.result()
    deadline = time.monotonic() + 10
    while route == "ours" and not pool_jobs.reaped(old) and time.monotonic() < deadline:
        in_pool(os.getpid)  # a job reaps the servers that have ended
        time.sleep(0.02)
    # The twin's workers are the caller's own children: no server to replace.
    print(json.dumps({"outcome": outcome, "limit": limit == (soft - 1, hard),
                      "new server": route == "twin" or server != old,
                      "old reaped": route == "twin" or pool_jobs.reaped(old),
                      "finished": (job / "xunit.xml.finished").exists()}))
''')


def test_a_server_replaced_while_it_runs_a_job_finishes_it_and_ends(tmp_path):
    (tmp_path / "xunit.xml").write_text('<testsuite name="S"/>')
    twin = run_script(tmp_path, CHANGED_WHILE_RUNNING, "twin", tmp_path)
    for marker in ("started", "finished"):
        (tmp_path / f"xunit.xml.{marker}").unlink()
    out = run_script(tmp_path, CHANGED_WHILE_RUNNING, "ours", tmp_path)
    expected = {"outcome": None, "limit": True, "new server": True, "old reaped": True, "finished": True}
    assert out == twin == expected
