"""Task logs of forked children, with real child processes."""
import json
import logging
import multiprocessing
import multiprocessing.util
import os
import sys

import pytest

import vyrex.runzel
from vyrex.log.norik import TaskLogHandler

fork = multiprocessing.get_context("fork")
CHILD_LOGGER = "vyrex.quorra.child"


def log_in_child(*texts):
    for text in texts:
        logging.getLogger(CHILD_LOGGER).info(text)


def run_child(target=log_in_child, *args):
    process = fork.Process(target=target, args=args)
    process.start()
    process.join()
    assert process.exitcode == 0
    return process.pid


def messages(path):
    """The message of every line of a task log."""
    return [line.split("]: ", 1)[1] for line in path.read_text().splitlines()]


class FileClient:
    """A reporter client that writes its notices where the parent can read them."""

    def __init__(self, path, fail=False):
        self.path, self.fail = path, fail

    def update_logfile_data(self, **data):
        if self.fail:
            raise RuntimeError("reporter is gone")
        with open(self.path, "a") as out:
            out.write(json.dumps(data) + "\n")


@pytest.fixture
def tasklog(tmp_path, make_logger):
    handler = TaskLogHandler(str(tmp_path / "TaskLog.main"))
    make_logger("vyrex.log.norik", handler).setLevel(logging.INFO)
    make_logger(CHILD_LOGGER, handler)
    yield handler
    handler.disableForked()
    handler.close()


@pytest.fixture
def reporter(tmp_path, monkeypatch):
    path = tmp_path / "updates.jsonl"
    monkeypatch.setattr(vyrex.runzel.runtime.reporter, "client", FileClient(path))
    return path


def test_child_gets_a_task_log_of_its_own(tasklog, tmp_path):
    tasklog.enableForked()
    pid = run_child(log_in_child, "from child")
    child_log = tmp_path / f"TaskLog.main:pid-{pid}"
    assert messages(child_log) == ["from child"]
    assert messages(tmp_path / "TaskLog.main") == [f"Forked process {pid} started, log: {child_log}"]
    # The child numbers its records from 0; its first one went to the parent's log.
    assert (tmp_path / "TaskLog.main").read_text().startswith(f"0: ")
    assert child_log.read_text().startswith("1: ")


def test_consolidated_child_log_is_merged_between_markers(tasklog, tmp_path, reporter, make_logger):
    make_logger("vyrex.quorra.child").info("parent before")
    parent = tmp_path / "TaskLog.main"
    size_before = parent.stat().st_size
    tasklog.enableForked(True)
    pid = run_child(log_in_child, "child one", "child two\nthird line")
    child_log = f"{parent}:pid-{pid}"
    assert messages(parent) == ["parent before", f">>>> Begin child log {child_log}", "child one",
                                "child two", "third line", f"<<<< End child log {child_log}"]
    lines = parent.read_text().splitlines()
    assert [line.split(": ")[0] for line in lines[1:]] == ["0", "1", "2", "3", "4"]
    assert not os.path.exists(child_log)
    assert [json.loads(line) for line in reporter.read_text().splitlines()] == [
        {"logfile": child_log, "parent_logfile": str(parent), "parent_logfile_size": size_before}]


def test_relative_log_directory_keeps_the_child_next_to_the_parent(tmp_path, monkeypatch, make_logger):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "run").mkdir()
    handler = TaskLogHandler("run/TaskLog.main")
    make_logger(CHILD_LOGGER, handler)
    make_logger("vyrex.log.norik", handler).setLevel(logging.INFO)
    try:
        handler.changeFile("TaskLog.x")
        handler.enableForked()
        pid = run_child(log_in_child, "from child")
    finally:
        handler.disableForked()
        handler.close()
    assert messages(tmp_path / "run" / f"TaskLog.x:pid-{pid}") == ["from child"]
    assert not (tmp_path / "run" / "run").exists()


def report_stream(queue):
    handler = logging.getLogger(CHILD_LOGGER).handlers[0]
    queue.put((handler.logfile, handler.stream.name))


def test_parent_on_the_null_device_keeps_children_there(tmp_path, make_logger):
    handler = TaskLogHandler(None)
    make_logger(CHILD_LOGGER, handler)
    queue = fork.SimpleQueue()
    try:
        handler.enableForked(True)
        run_child(report_stream, queue)
    finally:
        handler.disableForked()
        handler.close()
    assert queue.get() == ("", os.devnull)
    assert list(tmp_path.iterdir()) == []


def test_next_fork_logfile_names_the_next_child(tasklog, tmp_path):
    with tasklog.next_fork_logfile("child.log"):
        assert tasklog.forkRegistered and tasklog._on_fork_logfile == "child.log"
        pid = run_child(log_in_child, "named")
    assert messages(tmp_path / "child.log") == ["named"]
    assert messages(tmp_path / "TaskLog.main") == [f"Forked process {pid} started, log: child.log"]
    assert tasklog._on_fork_logfile is None and not tasklog.forkRegistered


def test_a_named_child_still_consolidates_when_the_handler_does(tasklog, tmp_path, reporter):
    tasklog.enableForked(True)
    with tasklog.next_fork_logfile("child.log", consolidate=False):
        assert tasklog._consolidate_forked_logs is True
        run_child(log_in_child, "named")
    assert messages(tmp_path / "TaskLog.main") == [
        ">>>> Begin child log child.log", "named", f"<<<< End child log {tmp_path / 'child.log'}"]
    assert not (tmp_path / "child.log").exists()
    assert tasklog.forkRegistered and tasklog._consolidate_forked_logs is True


def test_consolidate_next_forked_logfile(tasklog, tmp_path, reporter):
    with tasklog.consolidate_next_forked_logfile():
        pid = run_child(log_in_child, "merged")
    assert messages(tmp_path / "TaskLog.main")[1] == "merged"
    assert not (tmp_path / f"TaskLog.main:pid-{pid}").exists()
    assert not tasklog.forkRegistered and tasklog._consolidate_forked_logs is False


def test_block_is_undone_when_it_raises(tasklog):
    with pytest.raises(KeyError):
        with tasklog.next_fork_logfile("child.log", consolidate=True):
            raise KeyError("boom")
    assert (tasklog._on_fork_logfile, tasklog._consolidate_forked_logs, tasklog.forkRegistered) == (
        None, False, False)


@pytest.fixture
def norik_messages(make_logger):
    """Messages of the module's logger, DEBUG included."""
    kept = []

    class Keep(logging.Handler):
        def emit(self, record):
            kept.append(record.getMessage())

    make_logger("vyrex.log.norik", Keep())
    return kept


def test_enable_and_disable_are_idempotent(tasklog, norik_messages):
    tasklog.enableForked(True)
    tasklog.enableForked()
    entries = [v for v in multiprocessing.util._afterfork_registry.values() if v is tasklog]
    assert len(entries) == 1 and tasklog._consolidate_forked_logs is False
    tasklog.disableForked()
    tasklog.disableForked()
    assert not tasklog.forkRegistered
    assert norik_messages == [
        "Enabled forked tasklog generation", "Forked tasklog generation is already enabled",
        "Disabled forked tasklog generation", "Forked tasklog generation was not enabled."]


@pytest.fixture
def finished_child(tmp_path):
    """A handler on a child log with one line in it, and the parent log it merges into."""
    parent = tmp_path / "TaskLog.main"
    parent.write_text("parent line\n")
    handler = TaskLogHandler(str(tmp_path / "child.log"))
    handler.stream.write("child line\n")
    yield handler, parent
    handler.close()


def test_failing_reporter_is_logged_and_the_child_log_still_removed(finished_child, monkeypatch,
                                                                   norik_messages):
    handler, parent = finished_child
    monkeypatch.setattr(vyrex.runzel.runtime.reporter, "client", FileClient(None, fail=True))
    handler.forked_finalizer(str(parent))
    assert parent.read_text() == "parent line\nchild line\n"
    assert not os.path.exists(handler.logfile)
    assert norik_messages == [f"<<<< End child log {handler.logfile}",
                              "Could not update the logs for child.log because of reporter is gone"]


def test_finalizer_without_delete_keeps_the_child_log(finished_child, reporter):
    handler, parent = finished_child
    handler.forked_finalizer(str(parent), delete=False)
    assert parent.read_text() == "parent line\nchild line\n"
    assert os.path.exists(handler.logfile) and not reporter.exists()


def test_finalizer_never_loads_the_job_runner(finished_child, monkeypatch):
    handler, parent = finished_child
    monkeypatch.delitem(sys.modules, "vyrex.runzel")
    handler.forked_finalizer(str(parent))
    assert "vyrex.runzel" not in sys.modules and not os.path.exists(handler.logfile)


def test_finalizer_with_missing_parent_leaves_the_child_log(finished_child, tmp_path, reporter):
    handler, _ = finished_child
    with pytest.raises(FileNotFoundError):
        handler.forked_finalizer(str(tmp_path / "missing.log"))
    assert os.path.exists(handler.logfile) and not reporter.exists()


@pytest.fixture
def busy_writer(tasklog, make_logger):
    """A thread logging to the task log without a pause until the test ends."""
    import threading

    stop = threading.Event()
    writer_logger = make_logger("vyrex.quorra.writer", tasklog)

    def write():
        while not stop.is_set():
            writer_logger.info("parent thread keeps writing " + "x" * 200)

    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    yield
    stop.set()
    thread.join()


def fork_children(count, target=log_in_child, *args):
    """Forks `count` children one after the other; each must end within a minute."""
    for _ in range(count):
        process = fork.Process(target=target, args=args)
        process.start()
        process.join(60)
        if process.is_alive():
            process.kill()
            process.join()
            pytest.fail("a child forked while another thread wrote to the task log hung")
        assert process.exitcode == 0


def do_nothing():
    pass


@pytest.mark.parametrize("block", ["consolidate", "next_fork_logfile", "none"])
@pytest.mark.parametrize("target", [log_in_child, do_nothing], ids=["logging child", "silent child"])
def test_child_forked_while_another_thread_writes_does_not_hang(tasklog, busy_writer, tmp_path, reporter, block,
                                                                 target):
    if block == "consolidate":
        with tasklog.consolidate_next_forked_logfile():
            fork_children(8, target, *(["from child"] if target is log_in_child else []))
    elif block == "next_fork_logfile":
        with tasklog.next_fork_logfile(None):
            fork_children(8, target, *(["from child"] if target is log_in_child else []))
    else:
        fork_children(8, target, *(["from child"] if target is log_in_child else []))
    if block == "consolidate":
        # Every child's log was merged and removed.
        assert not list(tmp_path.glob("TaskLog.main:pid-*"))
