import asyncio
import copy
import datetime
import itertools
import logging
import os
import pathlib
import shutil
import signal
import socket
import tempfile
import zipfile

import pytest
import socketio

from vyrex.log.commands import _liveview_core as core_module
from vyrex.log.commands.archive import RunInfoFileHandler
from vyrex.log.commands.liveview import LiveViewSIO

from fake_reporter import FakeReporter
from live_fixtures import reporter, runinfo_dir  # noqa: F401 (fixtures)
from live_helpers import Browser, live_view, log_lines, served, tail_children, tail_children_left, until

T0 = datetime.datetime(2026, 5, 6, 7, 8, 9)


# --- construction --------------------------------------------------------------------

def test_without_a_run_info_directory_it_is_a_plain_application():
    for view in (LiveViewSIO(client_max_size=5), LiveViewSIO("", client_max_size=5)):
        assert view._client_max_size == 5
        for name in ("sio", "keep_alive", "runinfo_handler", "tailing_records"):
            assert not hasattr(view, name)
        assert len(view.on_startup) == 1 and len(view.on_cleanup) == 1  # only the framework's own


@pytest.mark.parametrize("root, expected", [(logging.WARNING, logging.ERROR), (logging.DEBUG, logging.INFO),
                                            (logging.NOTSET, logging.DEBUG)])
def test_construction_with_a_run_info_directory(runinfo_dir, root, expected):
    root_logger = logging.getLogger()
    saved = root_logger.level, {n: logging.getLogger(n).level for n in ("aiohttp", "socketio", "engineio")}
    try:
        root_logger.setLevel(root)
        view = LiveViewSIO(runinfo_dir, True)
        root_logger.setLevel(logging.CRITICAL)  # later changes move nothing
        assert [logging.getLogger(n).level for n in ("aiohttp", "socketio", "engineio")] == [expected] * 3
    finally:
        root_logger.setLevel(saved[0])
        for name, level in saved[1].items():
            logging.getLogger(name).setLevel(level)
    assert view.runinfo_dir is runinfo_dir and view.keep_alive is True
    assert view.runinfo_handler.socketpath == str(runinfo_dir / "reporter.sock")
    assert view.tailing_records == {} and view.section_handler.tasks == {}
    assert view.on_startup[-1] == view.connect_and_subscribe
    assert view.on_cleanup[-1] == view.unsubscribe_and_disconnect
    assert {e: h.__name__ for e, h in view.sio.handlers["/liveview"].items()} == {
        "liveview": "liveview", "disconnect_request": "disconnect_request", "connect": "connect",
        "disconnect": "disconnect"}
    for name in ("liveview", "connect", "disconnect_request", "print_section", "liveview_tasklog",
                 "connect_and_subscribe", "get_testsuite_impl"):
        assert asyncio.iscoroutinefunction(getattr(view, name)), name
    assert not asyncio.iscoroutinefunction(view.disconnect)
    assert LiveViewSIO.__module__ == "vyrex.log.commands._liveview_core"


def test_start_up_failure_without_a_reporter(runinfo_dir, run):
    async def main():
        async with served(LiveViewSIO(runinfo_dir)):
            pass

    with pytest.raises(OSError):
        run(main())


@pytest.mark.parametrize("stop, stopped", [(True, True), (1, True), (False, False), ("yes", False)])
def test_registry_records_leave_only_when_stopped(runinfo_dir, stop, stopped):
    view = LiveViewSIO(runinfo_dir)
    view._start_tailing("s1", "TaskLog.Task-1", "tasklog")
    view._start_tailing("s2", "TaskLog.Task-1", "tasklog")
    assert view._check_stop("s1", "TaskLog.Task-1", "tasklog") is False
    record = view.tailing_records["tasklog"]["TaskLog.Task-1"]["s1"]
    record["stop_tailing"] = stop
    assert view._check_stop("s1", "TaskLog.Task-1", "tasklog") == (record if stopped else False)
    assert ("s1" in view.tailing_records["tasklog"]["TaskLog.Task-1"]) is not stopped
    assert view._check_stop("s1", "other", "readfile") is False
    assert list(view.tailing_records) == ["tasklog"]  # nothing made by looking
    assert view.tailing_records["tasklog"]["TaskLog.Task-1"]["s2"] == {"stop_tailing": False}


# --- connection and dispatch -----------------------------------------------------------

@pytest.mark.parametrize("request_, answer", [
    ({}, {"cmd": "error", "data": "No cmd provided."}),
    ({"cmd": ""}, {"cmd": "error", "data": "No cmd provided."}),
    ({"cmd": None, "data": 1}, {"cmd": "error", "data": "No cmd provided."}),
    ({"cmd": "TaskLog"}, {"cmd": "error", "data": "cmd TaskLog is not supported."}),
    ({"cmd": "tasklog "}, {"cmd": "error", "data": "cmd tasklog  is not supported."}),
    ({"cmd": 5}, {"cmd": "error", "data": "cmd 5 is not supported."}),
    ({"cmd": "section_log"}, {"cmd": "error", "received_cmd": "section_log",
                              "data": "Encounter exception while handling cmd section_log. "
                                      "'NoneType' object has no attribute 'get'"}),
])
def test_dispatch_answers(runinfo_dir, reporter, request_, answer, run):
    async def main():
        async with live_view(runinfo_dir, reporter) as (_, [browser]):
            await browser.sio.emit("liveview", request_, namespace="/liveview")
            return await browser.next()

    received = run(main())
    assert list(received.items()) == list(answer.items())


@pytest.mark.parametrize("data", [None, "", "text", {"event_name": "tasklog"}, {"event_name": "files", "name": "x"},
                                  {"event_name": "tasklog", "name": "never"}])
def test_stop_tailing_is_never_answered(runinfo_dir, reporter, data, run):
    async def main():
        async with live_view(runinfo_dir, reporter) as (view, [browser]):
            await browser.send("stop_tailing", data=data)
            await browser.send("nothing")  # answered, and so after the stop has been handled
            return await browser.next(), view.tailing_records

    answer, records = run(main())
    assert answer == {"cmd": "error", "data": "cmd nothing is not supported."}
    assert records == {}


def test_disconnect_request_ends_the_session(runinfo_dir, reporter, run):
    async def main():
        async with live_view(runinfo_dir, reporter, browsers=2) as (_, [leaving, staying]):
            await leaving.sio.emit("disconnect_request", namespace="/liveview")
            await until(lambda: not leaving.sio.namespaces)
            reporter.push({"event": "start_section", "seq_num": 1, "type": "section", "name": "s"})
            assert (await staying.next())["cmd"] == "section"
            return await leaving.silent(0.3)

    assert run(main()) == []


@pytest.mark.parametrize("displayed_url, origin, accepted", [
    (None, "http://evil.example", False),
    (None, "SAME", True),
    ("http://viewer.example:8080/", "http://viewer.example:8080", True),
    ("http://viewer.example:8080/", "http://evil.example", False),
    ("https://viewer.example/", "https://viewer.example", True),
    ("http://viewer.example/", "SAME", True),
    # The origin browsers send for a URL they rewrite (behind a proxy, the
    # Host the viewer sees is another).
    ("http://B\u00fccher.Example:9000/", "http://xn--bcher-kva.example:9000", True),
    ("http://b\u00fccher.example\u3002:9000/", "http://xn--bcher-kva.example.:9000", True),
    ("http://[FD00::2]:9000/", "http://[fd00::2]:9000", True),
    ("http://10.1:9000/", "http://10.0.0.1:9000", True),
    ("http://0x0a000001:9000/", "http://10.0.0.1:9000", True),
    ("http://10.1:9000/", "http://10.0.0.2:9000", False),
    ("http://10.1:9000/", "http://10.0.0.1:9001", False),
    ("http://10.1:80/", "http://10.0.0.1", True),
    ("https://10.1:443/", "http://10.0.0.1", False),
    ("http://10.1/", "null", False),
])
def test_only_the_viewers_own_pages_may_connect(runinfo_dir, reporter, displayed_url, origin, accepted, run):
    async def main():
        async with live_view(runinfo_dir, reporter, browsers=0, displayed_url=displayed_url) as (view, _):
            browser = Browser()
            try:
                await browser.connect(view.url, headers={"Origin": view.url if origin == "SAME" else origin})
            except socketio.exceptions.ConnectionError:
                return False
            await browser.sio.disconnect()
            return True

    assert run(main()) is accepted


# --- section records --------------------------------------------------------------------

def test_reporter_events_reach_every_browser_in_key_order(runinfo_dir, reporter, run):
    events = [
        {"event": "start_task", "seq_num": 2, "parent_seq_num": 1, "type": "Task", "name": "t", "fullid": "j.t",
         "starttime": T0, "logfile": "TaskLog.t"},
        {"event": "stop_section", "seq_num": 3, "parent_seq_num": 2, "type": "Section", "name": "s",
         "starttime": T0, "stoptime": T0, "runtime": 2.5, "result": {"value": "passed", "reason": "", "data": None},
         "logs": {"file": "TaskLog.t", "begin": 10, "size": 5}, "xref": {"file": "a.py", "line": 3}},
        {"event": "start_section", "type": "Section"},
    ]

    async def main():
        async with live_view(runinfo_dir, reporter, browsers=2) as (_, browsers):
            for event in events:
                reporter.push(event)
            return [[await b.next() for _ in events] for b in browsers]

    first, second = run(main())
    assert first == second
    assert [m["cmd"] for m in first] == ["section"] * 3
    assert [list(m) for m in first] == [["cmd", "data"]] * 3
    assert list(first[0]["data"].items()) == [
        ("event", "start_task"), ("id", "2"), ("parent_id", "1"), ("section_type", "task"), ("section_name", "t"),
        ("fullid", "j.t"), ("start_time", "2026-05-06T07:08:09"), ("result", "running"), ("logfile", "TaskLog.t"),
        ("log_file", "TaskLog.t"), ("log_start", 0), ("log_size", -1)]
    assert list(first[1]["data"].items()) == [
        ("event", "stop_section"), ("id", "3"), ("parent_id", "2"), ("section_type", "section"),
        ("section_name", "s"), ("fullid", None), ("start_time", "2026-05-06T07:08:09"), ("result", "passed"),
        ("result_reason", ""), ("result_data", None), ("stop_time", "2026-05-06T07:08:09"), ("run_time", 2.5),
        ("source_file", "a.py"), ("source_line", 3), ("log_file", "TaskLog.t"), ("log_start", 10), ("log_size", 5),
        ("task_id", "2")]
    assert list(first[2]["data"]) == ["error", "section"]


# --- task-log and file tails -------------------------------------------------------------

def test_task_log_tail_from_start_to_stop(runinfo_dir, reporter, run):
    log = runinfo_dir / "TaskLog.Task-1"
    log.write_text(log_lines(100))

    async def main():
        async with live_view(runinfo_dir, reporter) as (view, [browser]):
            await browser.send("tasklog")
            start = await browser.next()
            first = await browser.text_until("tasklog", "line 099\n")
            with open(log, "a") as f:
                f.write("appended\n")
            appended = await browser.next_of("tasklog")
            children = tail_children()
            await browser.send("stop_tailing", data={"event_name": "tasklog", "name": "TaskLog.Task-1"})
            await until(lambda: not tail_children())  # the file does not grow, yet the tail ends
            with open(log, "a") as f:
                f.write("after the stop\n")
            return start, first, appended, children, await browser.silent(), view.tailing_records

    start, first, appended, children, late, records = run(main())
    assert list(start.items()) == [("cmd", "tail_start"),
                                   ("data", {"start_line": 79, "start_bytes": 79 * 9, "section_start_bytes": 0}),
                                   ("filename", "TaskLog.Task-1")]
    assert list(start["data"]) == ["start_line", "start_bytes", "section_start_bytes"]
    assert first == log_lines(21, 79)
    assert list(appended.items()) == [("cmd", "tasklog"), ("data", "appended\n"), ("task_name", "TaskLog.Task-1")]
    assert len(children) == 1
    assert late == []
    assert records == {"tasklog": {"TaskLog.Task-1": {}}}


def test_readfile_of_a_short_file_in_a_folder(runinfo_dir, reporter, run):
    (runinfo_dir / "logs").mkdir()
    (runinfo_dir / "logs" / "device.log").write_text(log_lines(5))

    async def main():
        async with live_view(runinfo_dir, reporter) as (_, [browser]):
            await browser.send("readfile", data="logs/device.log")
            start = await browser.next()
            chunk = await browser.next()
            await browser.send("stop_tailing", data={"event_name": "readfile", "name": "logs/device.log"})
            await until(lambda: not tail_children())
            return start, chunk

    start, chunk = run(main())
    assert start == {"cmd": "tail_start", "data": {"start_line": 0, "start_bytes": 0, "section_start_bytes": 0},
                     "filename": "logs/device.log"}
    assert list(chunk.items()) == [("cmd", "readfile"), ("data", log_lines(5)), ("filename", "logs/device.log")]


def test_two_browsers_tail_one_file_and_stop_separately(runinfo_dir, reporter, run):
    log = runinfo_dir / "TaskLog.Task-1"
    log.write_text("one\n")

    async def main():
        async with live_view(runinfo_dir, reporter, browsers=2) as (_, [a, b]):
            for browser in (a, b):
                await browser.send("tasklog", data="TaskLog.Task-1")
                assert (await browser.next())["cmd"] == "tail_start"
                assert (await browser.next())["data"] == "one\n"
            await a.send("stop_tailing", data={"event_name": "tasklog", "name": "TaskLog.Task-1"})
            await until(lambda: len(tail_children()) == 1)
            with open(log, "a") as f:
                f.write("two\n")
            return await b.next(), await a.silent()

    to_b, to_a = run(main())
    assert to_b["data"] == "two\n" and to_a == []


@pytest.mark.parametrize("name", ["missing.log", "", "empty.log"])  # "" names the run-info directory itself
def test_a_log_that_cannot_be_tailed_is_an_error(runinfo_dir, reporter, name, run):
    (runinfo_dir / "empty.log").write_bytes(b"")

    async def main():
        async with live_view(runinfo_dir, reporter) as (view, [browser]):
            await browser.send("tasklog", data=name)
            return await browser.next(), copy.deepcopy(view.tailing_records), browser.sid

    answer, records, sid = run(main())
    assert answer["cmd"] == "error" and answer["received_cmd"] == "tasklog"
    assert answer["data"].startswith(f"Encounter exception while handling cmd tasklog. Cannot tail {name!r}: ")
    assert records == {"tasklog": {name: {sid: {"stop_tailing": False}}}}
    assert tail_children_left() == []


@pytest.mark.parametrize("name, message", [
    ("../outside.log", "'../outside.log' is outside the run-info directory"),
    ("/etc/hostname", "'/etc/hostname' is outside the run-info directory"),
    ("inner/../../outside.log", "'inner/../../outside.log' is outside the run-info directory"),
    ("escape.log", "'escape.log' is outside the run-info directory"),
    (None, "File name must be a text, not NoneType"),
    (["TaskLog.Task-1"], "File name must be a text, not list"),
])
@pytest.mark.parametrize("cmd", ["tasklog", "readfile"])
def test_browser_paths_stay_inside_the_run_info_directory(runinfo_dir, reporter, cmd, name, message, run):
    (runinfo_dir.parent / f"{runinfo_dir.name}-outside.log").write_text("secret\n")
    os.symlink(runinfo_dir.parent / f"{runinfo_dir.name}-outside.log", runinfo_dir / "escape.log")
    (runinfo_dir / "inner").mkdir()

    async def main():
        async with live_view(runinfo_dir, reporter) as (view, [browser]):
            await browser.send(cmd, data=name)
            return await browser.next(), view.tailing_records

    try:
        answer, records = run(main())
    finally:
        os.unlink(runinfo_dir.parent / f"{runinfo_dir.name}-outside.log")
    assert answer == {"cmd": "error", "received_cmd": cmd,
                      "data": f"Encounter exception while handling cmd {cmd}. {message}"}
    assert records == {} and tail_children() == []


def test_a_browser_that_disconnects_ends_its_tails(runinfo_dir, reporter, run):
    (runinfo_dir / "TaskLog.Task-1").write_text("one\n")
    (runinfo_dir / "TaskLog.Task-2").write_text("two\n")

    async def main():
        async with live_view(runinfo_dir, reporter, browsers=2) as (view, [leaving, staying]):
            for name in ("TaskLog.Task-1", "TaskLog.Task-2"):
                await leaving.send("tasklog", data=name)
                await leaving.next_of("tasklog")
            await staying.send("tasklog", data="TaskLog.Task-1")
            await staying.next_of("tasklog")
            await until(lambda: len(tail_children()) == 3)
            gone = leaving.sid
            await leaving.sio.disconnect()
            await until(lambda: len(tail_children()) == 1)
            records = {name: dict(by_sid) for name, by_sid in view.tailing_records["tasklog"].items()}
            with open(runinfo_dir / "TaskLog.Task-1", "a") as f:
                f.write("more\n")
            return gone, staying.sid, records, (await staying.next())["data"]

    gone, stayed, records, more = run(main())
    assert records == {"TaskLog.Task-1": {stayed: {"stop_tailing": False}}, "TaskLog.Task-2": {}}
    assert more == "more\n"
    assert tail_children_left() == []


def test_a_second_tail_of_one_file_replaces_the_record_yet_ends_with_its_session(runinfo_dir, reporter, run):
    (runinfo_dir / "TaskLog.Task-1").write_text("one\n")

    async def main():
        async with live_view(runinfo_dir, reporter, browsers=0) as (view, _):
            browser = await Browser().connect(view.url)
            await browser.next()
            for _ in range(2):
                await browser.send("tasklog")
                await browser.next_of("tasklog")
            await browser.send("stop_tailing", data={"event_name": "tasklog", "name": "TaskLog.Task-1"})
            await until(lambda: len(tail_children()) == 1)  # one tail took the record and ended
            left = copy.deepcopy(view.tailing_records)
            await browser.sio.disconnect()  # the other can no longer be stopped, but ends with its session
            await until(lambda: not tail_children())
            return left

    assert run(main()) == {"tasklog": {"TaskLog.Task-1": {}}}


# A session can leave at any moment of a tail's start: while the tail start is found, or
# before its command has even run (the server handles commands as tasks of their own).
TAIL_REQUESTS = {
    "tasklog": {"cmd": "tasklog"},
    "readfile": {"cmd": "readfile", "data": "TaskLog.Task-1"},
    "section_log": {"cmd": "section_log",
                    "data": {"id": "12", "log_file": "TaskLog.Task-1", "log_start": 0, "result": "running"}},
}


class HeldTailStart(RunInfoFileHandler):
    """Finds a tail start only once `release` is set: holds open the moment between a tail's
    registration and its following."""

    def __init__(self, directory):
        super().__init__(directory)
        self.asked, self.release = asyncio.Event(), asyncio.Event()

    async def get_tail_start(self, *args, **kwargs):
        self.asked.set()
        await self.release.wait()
        return await super().get_tail_start(*args, **kwargs)


class SlowTailStart(RunInfoFileHandler):
    """Finds each tail start after the next pause of `pauses` (in turn): a long log, or a busy disk."""

    def __init__(self, directory, pauses):
        super().__init__(directory)
        self.pauses = itertools.cycle(pauses)

    async def get_tail_start(self, *args, **kwargs):
        await asyncio.sleep(next(self.pauses))
        return await super().get_tail_start(*args, **kwargs)


def noting_disconnects(view):
    """The session ids whose disconnect the view has handled, from now on."""
    handled = set()

    def disconnect(sid, *reason):
        view.disconnect(sid)
        handled.add(sid)

    view.sio.on("disconnect", handler=disconnect, namespace="/liveview")
    return handled


def session_state(view, *sids):
    """What the view still holds for these sessions: wakers, registry keys and records."""
    return ({sid: view._tail_wakers[sid] for sid in sids if sid in view._tail_wakers},
            {sid: view._session_keys[sid] for sid in sids if sid in view._session_keys},
            [(event, name, sid) for event, by_name in view.tailing_records.items() for name, by_sid in by_name.items()
             for sid in by_sid if sid in sids])


@pytest.mark.parametrize("cmd", TAIL_REQUESTS)
@pytest.mark.parametrize("leaves", ["while the tail start is found", "before the command runs"])
def test_a_tail_of_a_session_that_leaves_before_it_follows_ends_with_it(runinfo_dir, reporter, cmd, leaves, run):
    (runinfo_dir / "TaskLog.Task-1").write_text(log_lines(30))

    async def main():
        async with live_view(runinfo_dir, reporter, browsers=0) as (view, _):
            view.runinfo_handler = held = HeldTailStart(runinfo_dir)
            handled = noting_disconnects(view)
            browser = await Browser().connect(view.url)
            await browser.next()
            sid = browser.sid
            command = None
            if leaves == "while the tail start is found":
                command = asyncio.ensure_future(getattr(view, f"liveview_{cmd}")(sid, TAIL_REQUESTS[cmd]))
                await asyncio.wait_for(held.asked.wait(), 10)
            await browser.sio.disconnect()
            await until(lambda: sid in handled)
            held.release.set()
            if command is None:
                command = asyncio.ensure_future(getattr(view, f"liveview_{cmd}")(sid, TAIL_REQUESTS[cmd]))
            returned = await asyncio.wait_for(command, 10)
            await until(lambda: not tail_children())
            return returned, held.asked.is_set(), session_state(view, sid)

    returned, asked, state = run(main())
    assert returned is None
    assert asked is (leaves == "while the tail start is found")  # nothing is looked up for a session gone
    assert state == ({}, {}, [])


@pytest.mark.parametrize("leave", ["disconnects", "drops its connection"])
def test_sessions_that_leave_right_after_asking_for_tails_leave_nothing_behind(runinfo_dir, reporter, leave, run):
    (runinfo_dir / "TaskLog.Task-1").write_text(log_lines(30))
    delays = [0, 0, 0.001, 0.003, 0.01, 0.03, 0.1]

    async def session(view, number):
        browser = await Browser(reconnection=False).connect(view.url)
        assert (await browser.next())["cmd"] == "connect_successfully"
        sid = browser.sid
        await browser.sio.emit("liveview", TAIL_REQUESTS[list(TAIL_REQUESTS)[number % 3]], namespace="/liveview")
        if leave == "disconnects":
            await asyncio.sleep(delays[number % len(delays)])
            await browser.sio.disconnect()
        else:
            await browser.sio.eio.queue.join()  # the request has left
            await asyncio.sleep(delays[number % len(delays)])
            browser.sio.eio.ws.get_extra_info("socket").shutdown(socket.SHUT_RDWR)  # without a word
        return sid

    async def main():
        async with live_view(runinfo_dir, reporter, browsers=1) as (view, [staying]):
            view.runinfo_handler = SlowTailStart(runinfo_dir, [0, 0.002, 0.02, 0.05])
            handled = noting_disconnects(view)
            commands = {}  # session id -> commands it has running

            async def liveview(sid, message):
                commands[sid] = commands.get(sid, 0) + 1
                try:
                    await view.liveview(sid, message)
                finally:
                    commands[sid] -= 1

            view.sio.on("liveview", handler=liveview, namespace="/liveview")
            await staying.send("tasklog")
            await staying.next_of("tasklog")
            gone = await asyncio.gather(*(session(view, n) for n in range(60)))
            await until(lambda: handled >= set(gone), 20)
            # Every command of a session that left ends; only the staying session's tail runs on.
            await until(lambda: not any(commands.get(sid) for sid in gone), 20)
            await until(lambda: len(tail_children()) == 1)
            with open(runinfo_dir / "TaskLog.Task-1", "a") as f:
                f.write("more\n")
            more = await staying.next_of("tasklog")
            return more, session_state(view, *gone)

    more, state = run(main())
    assert more["data"] == "more\n"
    assert state == ({}, {}, [])


class Watched(dict):
    """A registry mapping that notes, under its label, every operation done on it."""

    def __init__(self, label, seen):
        super().__init__()
        self.label, self.seen = label, seen


for _operation in ("__getitem__", "__setitem__", "__delitem__", "__contains__", "__iter__", "__len__", "get", "pop",
                   "setdefault", "keys", "values", "items"):
    def _noted(self, *args, _operation=_operation):
        self.seen.append((self.label, _operation))
        return getattr(dict, _operation)(self, *args)

    setattr(Watched, _operation, _noted)


def test_a_disconnect_visits_only_what_its_session_registered(runinfo_dir):
    # The names a session that has left asked for (files that do not exist,
    # say) keep their mappings for good: a later disconnect must not walk them.
    view = LiveViewSIO(runinfo_dir)
    seen = []
    by_name = view.tailing_records.setdefault("tasklog", Watched("tasklog", seen))
    stale = [f"missing/TaskLog.Task-{n}" for n in range(10_000)]
    for name in [*stale, "TaskLog.Task-1"]:
        by_name[name] = Watched(name, seen)
    for name in stale:
        view._start_tailing("left", name, "tasklog")
    view.disconnect("left")
    view._start_tailing("a", "TaskLog.Task-1", "tasklog")
    view._start_tailing("b", "TaskLog.Task-1", "tasklog")
    view._start_tailing("a", "12", "section_log")
    seen.clear()
    view.disconnect("a")

    assert {label for label, _ in seen} == {"tasklog", "TaskLog.Task-1"}
    assert not {operation for label, operation in seen if label == "tasklog"} & {
        "__iter__", "__len__", "keys", "values", "items"}
    assert view.tailing_records == {"tasklog": {**{name: {} for name in stale},
                                                "TaskLog.Task-1": {"b": {"stop_tailing": False}}},
                                    "section_log": {"12": {}}}


def kill_tail_child(runinfo_dir=None):
    [pid] = tail_children()
    os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("cmd, end, printed", [
    ("tasklog", kill_tail_child, ""),
    ("readfile", kill_tail_child, ""),
], ids=["tasklog killed", "readfile killed"])
def test_a_tail_that_ends_by_itself_ends_its_command(runinfo_dir, reporter, cmd, end, printed, capsys, run):
    (runinfo_dir / "TaskLog.Task-1").write_text("one\n")

    async def main():
        async with live_view(runinfo_dir, reporter) as (view, [browser]):
            command = asyncio.ensure_future(
                getattr(view, f"liveview_{cmd}")(browser.sid, {"cmd": cmd, "data": "TaskLog.Task-1"}))
            await browser.next_of("tail_start")
            assert (await browser.next())["data"] == "one\n"
            end(runinfo_dir)
            returned = await asyncio.wait_for(command, 10)
            return returned, await browser.silent(), copy.deepcopy(view.tailing_records), browser.sid

    returned, late, records, sid = run(main())
    assert returned is None and late == []
    assert records == {cmd: {"TaskLog.Task-1": {sid: {"stop_tailing": False}}}}  # only a stop takes it out
    assert tail_children_left() == []
    assert capsys.readouterr().out == printed


@pytest.mark.parametrize("cmd", ["tasklog", "readfile"])
def test_bytes_that_are_not_utf8_are_shown_replaced_and_the_tail_goes_on(runinfo_dir, reporter, cmd, capsys, run):
    # Device output is often Latin-1: before the tail starts, while it follows,
    # and a UTF-8 character that reaches the pipe in two writes.
    log = runinfo_dir / "TaskLog.Task-1"
    log.write_bytes(b"caf\xe9 one\n")

    async def main():
        async with live_view(runinfo_dir, reporter) as (view, [browser]):
            await browser.send(cmd, data="TaskLog.Task-1")
            start = await browser.next_of("tail_start")
            text = (await browser.next())["data"]
            for part in (b"\xff\xfe two\nna\xc3", b"\xafve three\n"):
                with open(log, "ab") as f:
                    f.write(part)
                await asyncio.sleep(0.3)
            while not text.endswith("three\n"):
                text += (await browser.next())["data"]
            return start["data"], text

    start, text = run(main())
    assert start == {"start_line": 0, "start_bytes": 0, "section_start_bytes": 0}
    assert text == "caf\ufffd one\n\ufffd\ufffd two\nna\u00efve three\n"
    assert capsys.readouterr().out == ""
    assert tail_children_left() == []


@pytest.mark.parametrize("name", ["reporter.sock", "fifo"])
def test_what_is_not_a_regular_file_is_neither_offered_nor_followed(runinfo_dir, reporter, name, run):
    (runinfo_dir / "TaskLog.Task-1").write_text("one\n")
    if name == "fifo":
        os.mkfifo(runinfo_dir / name)

    async def main():
        async with live_view(runinfo_dir, reporter) as (view, [browser]):
            await browser.send("files")
            files = await browser.next_of("files")
            await browser.send("readfile", data=name)
            return files, await browser.next()

    files, answer = run(main())
    assert [e["item_path"] for e in files["data"]] == ["TaskLog.Task-1"]
    assert answer["cmd"] == "error" and answer["received_cmd"] == "readfile"
    assert answer["data"].endswith(f"Cannot tail {name!r}: not a regular file")
    assert tail_children_left() == []


# --- section logs -------------------------------------------------------------------------

SECTION_LOG = "".join(f"section line {i:02d}\n" for i in range(60))  # 16 bytes a line


@pytest.fixture
def task_log(runinfo_dir):
    path = runinfo_dir / "TaskLog.Task-1"
    path.write_text("before\n" + SECTION_LOG)
    return path


def section(**fields):
    return {"id": "12", "log_file": "TaskLog.Task-1", "log_start": 7, "log_size": 16 * 60, **fields}


@pytest.mark.parametrize("record, answer", [
    (section(result="passed", stop_time="t"),
     [("cmd", "section_log"), ("section_id", "12"), ("status", "passed"), ("data", SECTION_LOG)]),
    (section(result="passed", stop_time="t", log_size=32),
     [("cmd", "section_log"), ("section_id", "12"), ("status", "passed"), ("data", SECTION_LOG[:32])]),
    (section(result="running", offset=40),
     [("cmd", "section_log"), ("section_id", "12"), ("status", "running"), ("data", SECTION_LOG[16 * 40:]),
      ("offset", 40), ("limit", 20)]),
    (section(result="failed", stop_time="t", limit=5),
     [("cmd", "section_log"), ("section_id", "12"), ("status", "failed"), ("data", SECTION_LOG[:16 * 5]),
      ("offset", 0), ("limit", 5)]),
    # A section that stopped having logged nothing: not the sections after it.
    (section(result="passed", stop_time="t", log_size=0),
     [("cmd", "section_log"), ("section_id", "12"), ("status", "passed"), ("data", "")]),
    (section(result="passed", stop_time="t", log_size="0", limit=5),
     [("cmd", "section_log"), ("section_id", "12"), ("status", "passed"), ("data", ""), ("offset", 0), ("limit", 5)]),
    (section(result="running", log_size=0, offset=58),
     [("cmd", "section_log"), ("section_id", "12"), ("status", "running"), ("data", SECTION_LOG[16 * 58:]),
      ("offset", 58), ("limit", 20)]),
])
def test_section_log_whole_and_paged(runinfo_dir, reporter, task_log, record, answer, run):
    async def main():
        async with live_view(runinfo_dir, reporter) as (view, [browser]):
            await browser.send("section_log", data=record)
            return await browser.next(), view.tailing_records

    received, records = run(main())
    assert list(received.items()) == answer
    assert records == {}


@pytest.mark.parametrize("paged", [False, True])
def test_a_section_log_with_bytes_that_are_not_utf8_is_sent_replaced(runinfo_dir, reporter, paged, run):
    (runinfo_dir / "TaskLog.Task-1").write_bytes(b"before\nuser Jos\xe9\nafter\n")
    record = section(result="passed", stop_time="t", log_size=10, **({"offset": 0, "limit": 5} if paged else {}))

    async def main():
        async with live_view(runinfo_dir, reporter) as (view, [browser]):
            await browser.send("section_log", data=record)
            return await browser.next()

    # The line read passes the size with the line after the slice.
    assert run(main())["data"] == ("user Jos\ufffd\nafter\n" if paged else "user Jos\ufffd\n")


@pytest.mark.parametrize("record, error", [
    (section(id=11, log_file=None, result="passed", stop_time="t"), "Logs file of section 11 is not provided."),
    ({"result": "passed", "stop_time": "t"}, "Logs file of section None is not provided."),
    # A read is refused by the run-info handler; a tail already before it registers.
    (section(result="passed", stop_time="t", log_file="../x.log"), "'../x.log' is outside {dir}"),
    (section(result="running", log_file="../x.log"), "'../x.log' is outside the run-info directory"),
    (section(result="passed", stop_time="t", log_file="missing.log"), "'missing.log' is outside {dir}"),
])
def test_section_log_errors(runinfo_dir, reporter, task_log, record, error, run):
    async def main():
        async with live_view(runinfo_dir, reporter) as (view, [browser]):
            await browser.send("section_log", data=record)
            return await browser.next(), view.tailing_records

    received, records = run(main())
    assert received == {"cmd": "error", "received_cmd": "section_log",
                        "data": "Encounter exception while handling cmd section_log. " + error.format(dir=runinfo_dir)}
    assert records == {}


def test_running_section_tailed_until_it_stops(runinfo_dir, reporter, task_log, run):
    async def main():
        async with live_view(runinfo_dir, reporter, browsers=2) as (view, browsers):
            for browser in browsers:
                await browser.send("section_log", data=section(result="running", log_size=-1))
            starts = [await b.next() for b in browsers]
            chunks = [await b.text_until("section_log", "section line 59\n") for b in browsers]
            reporter.push({"event": "stop_section", "seq_num": 12, "type": "Section", "name": "s",
                           "stoptime": T0, "runtime": 1, "result": {"value": "passed", "reason": "", "data": None},
                           "logs": {"file": "TaskLog.Task-1", "begin": 7, "size": 32}})
            finals = [await b.next_of("section_log") for b in browsers]
            await until(lambda: not tail_children())
            return starts, chunks, finals, view.tailing_records

    starts, chunks, finals, records = run(main())
    for start in starts:
        assert list(start.items()) == [("cmd", "tail_start"),
                                       ("data", {"start_line": 39, "start_bytes": 7 + 16 * 39,
                                                 "section_start_bytes": 7}),
                                       ("filename", "TaskLog.Task-1")]
    assert chunks == [SECTION_LOG[16 * 39:]] * 2
    for final in finals:
        assert list(final.items()) == [("cmd", "section_log"), ("section_id", "12"), ("status", "passed"),
                                       ("data", SECTION_LOG[:32])]
    assert records == {"section_log": {"12": {}}}


@pytest.mark.parametrize("result, answer", [
    ("running", None),  # still running: nothing more
    (None, [("cmd", "section_log"), ("section_id", "12"), ("status", None), ("data", SECTION_LOG)]),
    ("passed", [("cmd", "section_log"), ("section_id", "12"), ("status", "passed"), ("data", SECTION_LOG)]),
])
def test_a_section_tail_whose_child_is_killed(runinfo_dir, reporter, task_log, result, answer, run):
    async def main():
        async with live_view(runinfo_dir, reporter) as (view, [browser]):
            request = {"cmd": "section_log", "data": section(result=result)}  # no stop_time: it is tailed
            command = asyncio.ensure_future(view.liveview_section_log(browser.sid, request))
            await browser.next_of("tail_start")
            await browser.text_until("section_log", "section line 59\n")
            kill_tail_child()
            returned = await asyncio.wait_for(command, 10)
            return returned, await browser.silent()

    returned, late = run(main())
    assert returned is None
    assert [list(m.items()) for m in late] == ([] if answer is None else [answer])
    assert tail_children_left() == []


@pytest.mark.parametrize("log_start", [7 + 16 * 60, 7 + 16 * 60 + 100])  # at the end of the log, past it
def test_a_running_section_with_nothing_written_after_its_start(runinfo_dir, reporter, task_log, log_start, run):
    async def main():
        async with live_view(runinfo_dir, reporter) as (view, [browser]):
            await browser.send("section_log", data=section(result="running", log_start=log_start))
            return await browser.next(), await browser.silent(), copy.deepcopy(view.tailing_records), browser.sid

    answer, late, records, sid = run(main())
    assert answer == {"cmd": "error", "received_cmd": "section_log",
                      "data": "Encounter exception while handling cmd section_log. Cannot tail 'TaskLog.Task-1': "
                              f"no line begins at or after byte {log_start}"}
    assert late == []
    assert records == {"section_log": {"12": {sid: {"stop_tailing": False}}}}
    assert tail_children() == []


def test_section_tail_chunks_and_browser_stop(runinfo_dir, reporter, task_log, run):
    async def main():
        async with live_view(runinfo_dir, reporter) as (_, [browser]):
            await browser.send("section_log", data=section(result="running", log_start=7 + 16 * 58))
            await browser.next_of("tail_start")
            chunk = await browser.next()
            await browser.send("stop_tailing", data={"event_name": "section_log", "name": "12"})
            await until(lambda: not tail_children())
            return chunk, await browser.silent()

    chunk, late = run(main())
    assert list(chunk.items()) == [("cmd", "section_log"), ("data", SECTION_LOG[16 * 58:]), ("section_id", "12"),
                                   ("status", "running")]
    assert late == []


# --- testsuite snapshot --------------------------------------------------------------------

def test_testsuite_snapshot(runinfo_dir, reporter, run):
    reporter.testsuite = {
        "seq_num": 1, "fullid": "job", "name": "job", "type": "TestSuite", "starttime": T0, "stoptime": None,
        "runtime": None,
        "tasks": [{"seq_num": 2, "fullid": "job.a", "name": "a", "type": "Task", "starttime": T0, "stoptime": None,
                   "logfile": "TaskLog.a",
                   "sections": [{"seq_num": 3, "fullid": "", "name": "s", "type": "Section", "starttime": None,
                                 "stoptime": None, "logs": {"file": "TaskLog.a", "begin": 4}}]},
                  {"seq_num": 5, "fullid": "job.b", "name": "b", "type": "Task", "starttime": T0, "stoptime": None,
                   "logfile": "TaskLog.b"}],
    }

    async def main():
        async with live_view(runinfo_dir, reporter) as (view, [browser]):
            await until(lambda: reporter.testsuite_requests == 1)  # the walk at start-up
            await until(lambda: len(view.section_handler.tasks) == 2)
            await browser.send("get_testsuite", data="ignored")
            return await browser.next()

    answer = run(main())
    assert list(answer) == ["cmd", "data"] and list(answer["data"]) == ["event", "sections"]
    assert answer["data"]["event"] == "get_testsuite"
    sections = answer["data"]["sections"]
    assert [(s["id"], s["parent_id"]) for s in sections] == [("1", None), ("2", "1"), ("3", "2"), ("5", "1")]
    assert sections[2]["task_id"] == 2 and "fullid" not in sections[2]


def test_testsuite_walk_failures(runinfo_dir, reporter, caplog, run):
    reporter.testsuite = {"seq_num": 1, "name": "job", "type": "TestSuite"}  # no fullid
    caplog.set_level(logging.WARNING, logger="vyrex.log.commands._liveview_core")

    async def main():
        async with live_view(runinfo_dir, reporter) as (_, [browser]):
            await until(lambda: any("Testsuite walk at start-up failed" in r.getMessage() for r in caplog.records))
            await browser.send("get_testsuite")
            return await browser.next()

    answer = run(main())
    assert answer["received_cmd"] == "get_testsuite"
    assert answer["data"].startswith("Encounter exception while handling cmd get_testsuite. ")


# --- the file list --------------------------------------------------------------------------

def test_file_list_repeats_until_the_reporter_is_gone(runinfo_dir, reporter, monkeypatch, run):
    monkeypatch.setattr(core_module, "FILES_PERIOD", 0.2)
    (runinfo_dir / "TaskLog.Task-1").write_text("x\n")

    async def main():
        async with live_view(runinfo_dir, reporter) as (view, [browser]):
            await browser.send("files")
            first = await browser.next()
            (runinfo_dir / "new.log").write_text("")
            while True:
                later = await browser.next()
                if any(e["file_name"] == "new.log" for e in later["data"]):
                    break
            view.reportclient.close()
            await browser.silent(0.4)
            await browser.send("files")
            return first, await browser.silent()

    first, after = run(main())
    assert first["cmd"] == "files"
    assert [e["file_name"] for e in first["data"]] == ["TaskLog.Task-1"]  # not the reporter's socket
    assert list(first["data"][0]) == ["file_name", "file_size", "is_dir", "id", "parent_id", "item_path"]
    assert after == []


def command_handlers():
    """The Socket.IO handler tasks still running (a file list keeps its one running)."""
    return [t for t in asyncio.all_tasks() if not t.done()
            and t.get_coro().__qualname__.endswith("_handle_event_internal")]


def test_one_file_list_per_session_and_a_disconnect_ends_it(runinfo_dir, reporter, monkeypatch, run):
    monkeypatch.setattr(core_module, "FILES_PERIOD", 3600)

    async def main():
        async with live_view(runinfo_dir, reporter, browsers=2) as (view, [a, b]):
            for browser in (a, a, b):
                await browser.send("files")
                assert (await browser.next())["cmd"] == "files"
            # The second request of `a` took over from its first.
            await until(lambda: len(command_handlers()) == 2)
            await a.sio.disconnect()
            await until(lambda: len(command_handlers()) == 1)
            assert list(view._file_lists) == [b.sid]
            await b.send("files")
            assert (await b.next())["cmd"] == "files"
            await until(lambda: len(command_handlers()) == 1)

    run(main())


def test_a_file_list_asked_for_by_a_session_already_gone_ends_at_once(runinfo_dir, reporter, monkeypatch, run):
    monkeypatch.setattr(core_module, "FILES_PERIOD", 3600)

    async def main():
        async with live_view(runinfo_dir, reporter, browsers=0) as (view, _):
            handled = noting_disconnects(view)
            browser = await Browser().connect(view.url)
            await browser.next()
            sid = browser.sid
            await browser.sio.disconnect()
            await until(lambda: sid in handled)
            # The command's task runs after the disconnect was handled.
            returned = await asyncio.wait_for(view.liveview_files(sid, {"cmd": "files"}), 10)
            return returned, sid in view._file_lists

    assert run(main()) == (None, False)


def test_start_up_names_the_reporter_socket_it_cannot_reach(runinfo_dir, run):
    async def main():
        async with served(LiveViewSIO(runinfo_dir)):
            pass

    with pytest.raises(FileNotFoundError) as failure:
        run(main())
    assert failure.value.filename == str(runinfo_dir / "reporter.sock")
    assert str(runinfo_dir / "reporter.sock") in str(failure.value)


# --- end of the run ------------------------------------------------------------------------

STOP_TESTSUITE = {"event": "stop_testsuite", "seq_num": 1, "type": "TestSuite", "name": "job", "stoptime": T0,
                  "runtime": 3}


def test_end_of_run_without_keep_alive(runinfo_dir, reporter, run):
    async def main():
        async with live_view(runinfo_dir, reporter, browsers=2) as (view, browsers):
            reporter.push(STOP_TESTSUITE)
            received = [(await b.next(), await b.next()) for b in browsers]
            await until(lambda: not view.reportclient._socket)
            return received, hasattr(view, "res_uuid")

    received, has_id = run(main())
    for section_message, terminate in received:
        assert section_message["data"]["event"] == "stop_testsuite"
        assert terminate == {"terminate": {}}
    assert not has_id


def test_a_malformed_stop_testsuite_still_ends_the_run(runinfo_dir, reporter, run):
    async def main():
        async with live_view(runinfo_dir, reporter) as (_, [browser]):
            reporter.push({"event": "stop_testsuite"})
            return await browser.next(), await browser.next()

    record, terminate = run(main())
    assert list(record["data"]) == ["error", "section"]
    assert terminate == {"terminate": {}}


@pytest.fixture
def fast_search(monkeypatch):
    monkeypatch.setattr(core_module, "ARCHIVE_SEARCH_PAUSE", 0.05)
    monkeypatch.setattr(core_module, "ARCHIVE_SEARCH_TRIES", 20)


@pytest.mark.parametrize("folder, job_name", [("", "job-1"), ("2026/05", "job-1"), ("", "job[1]*")])
def test_end_of_run_with_keep_alive_registers_the_archive(fast_search, folder, job_name, caplog, run):
    base = tempfile.mkdtemp(prefix="rv-")
    runinfo_dir = pathlib.Path(base) / "runinfo" / job_name
    runinfo_dir.mkdir(parents=True)
    archive_root = runinfo_dir.parent.parent / "archive"
    (archive_root / "2026").mkdir(parents=True)
    zipfile.ZipFile(archive_root / "2026" / "job-10.zip", "w").close()  # another job, never taken
    fake = FakeReporter(runinfo_dir / "reporter.sock")
    caplog.set_level(logging.INFO, logger="vyrex.log.commands._liveview_core")

    async def main():
        async with live_view(runinfo_dir, fake, keep_alive=True) as (view, [browser]):
            fake.push(STOP_TESTSUITE)
            await browser.next()
            await asyncio.sleep(0.2)  # a few searches find nothing
            target = archive_root / folder / f"{job_name}.zip"
            target.parent.mkdir(parents=True, exist_ok=True)
            zipfile.ZipFile(target, "w").close()
            return await browser.next(), view.res_uuid, view.archives.paths, target

    try:
        terminate, res_uuid, paths, target = run(main())
    finally:
        fake.close()
        shutil.rmtree(base)
    assert terminate == {"terminate": {"result_id": "LOG0000001"}}
    assert res_uuid == "LOG0000001" and paths == [target]
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO] == [
        str(target), f"New archive generated at: {target}", "Result id is LOG0000001"]


def test_end_of_run_with_keep_alive_and_no_archive(runinfo_dir, reporter, fast_search, caplog, run):
    caplog.set_level(logging.INFO, logger="vyrex.log.commands._liveview_core")

    async def main():
        async with live_view(runinfo_dir, reporter, keep_alive=True) as (view, [browser]):
            reporter.push(STOP_TESTSUITE)
            await browser.next()
            return await browser.next(), hasattr(view, "res_uuid")

    terminate, has_id = run(main())
    assert terminate == {"terminate": {}} and not has_id
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO] == ["None"]


def test_clean_up_ends_the_archive(runinfo_dir, reporter, caplog, run):
    class Archive:
        exited = None

        async def __aexit__(self, *args):
            Archive.exited = args

    caplog.set_level(logging.DEBUG, logger="vyrex.log.commands._liveview_core")

    async def main():
        async with live_view(runinfo_dir, reporter, browsers=0) as (view, _):
            view.archive = Archive()
        return view

    view = run(main())
    assert Archive.exited == (None, None, None)
    assert view.reportclient.subscribed is False and not view.reportclient._socket
    assert "Clean up unzipped archive file." in [r.getMessage() for r in caplog.records]
