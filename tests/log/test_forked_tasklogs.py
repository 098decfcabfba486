"""Task logs of forked children, with real child processes."""
import json
import logging
import multiprocessing
import multiprocessing.util
import os
import signal
import subprocess
import sys

import pytest

import vyrex.runzel
from vyrex.log.norik import TaskLogFormatter, TaskLogHandler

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


SCENARIOS = os.path.join(os.path.dirname(__file__), "fork_scenarios.py")


def run_program(scenario, kind, directory, unbuffered=None):
    """Runs a program of fork_scenarios.py, its standard output a pipe, with
    PYTHONUNBUFFERED set or unset when `unbuffered` says so; a hang fails the
    test. Returns the lines it printed before its last one, and the mapping
    that one holds."""
    env = dict(os.environ)
    if unbuffered is not None:
        env.pop("PYTHONUNBUFFERED", None)
        if unbuffered:
            env["PYTHONUNBUFFERED"] = "1"
    process = subprocess.Popen([sys.executable, SCENARIOS, scenario, kind, str(directory)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True, env=env)
    try:
        out, err = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail(f"{scenario}: the program with the {kind} handlers hung")
    assert (process.returncode, err) == (0, "")
    *printed, last = out.splitlines()
    return printed, json.loads(last)


def run_scenario(scenario, kind, directory):
    """Runs a program of fork_scenarios.py that prints nothing but the
    expected messages of each log it wrote, and returns them."""
    printed, expected = run_program(scenario, kind, directory)
    assert printed == []
    return expected


def assert_logs_hold(directory, expected, kind):
    """Each log holds exactly its expected messages: nothing lost, duplicated or torn."""
    for name, sent in expected.items():
        lines = (directory / name).read_text().splitlines()
        written = [line.split("]: ", 1)[1] for line in lines] if kind == "tasklog" else lines
        assert sorted(written) == sorted(sent), name


@pytest.mark.parametrize("kind", ["tasklog", "stdlib"])
@pytest.mark.parametrize("scenario", ["dictConfig", "fileConfig", "nested", "forking formatter", "stalled writer"])
def test_forks_never_wait_for_threads_that_log(tmp_path, scenario, kind):
    # The standard library's handlers in the same program are the oracle: what
    # finishes with them finishes with the task-log handler.
    assert_logs_hold(tmp_path, run_scenario(scenario, kind, tmp_path), kind)


def test_child_never_touches_a_task_log_stream_stalled_in_the_parent(tmp_path):
    # A parent thread's write to the task log waits while the child runs, in
    # each fork block and outside any; the child logs to the parent's log and
    # to its own, and merges its own back.
    assert_logs_hold(tmp_path, run_scenario("stalled task log", "tasklog", tmp_path), "tasklog")


@pytest.fixture
def unwritten_text(tasklog, tmp_path, make_logger):
    """The task log holds one record, and the text of another log appended to
    it still sits in the stream's buffer when the test forks."""
    make_logger(CHILD_LOGGER).info("parent before")
    other = tmp_path / "other.log"
    other.write_text("appended text\n")
    tasklog.concatenateLog(str(other))
    assert messages(tmp_path / "TaskLog.main") == ["parent before"]


@pytest.mark.parametrize("block, parent_log", [
    ("none", ["parent before", "from child", "appended text", "parent after"]),
    ("next_fork_logfile", ["parent before", "Forked process {pid} started, log: child.log", "appended text",
                           "parent after"]),
    ("consolidate", ["parent before", ">>>> Begin child log {child}", "from child", "<<<< End child log {child}",
                     "appended text", "parent after"]),
])
def test_child_leaves_the_parents_unwritten_text_to_the_parent(tasklog, unwritten_text, tmp_path, reporter,
                                                             make_logger, block, parent_log):
    # A child that wrote through the stream it inherited would write the
    # parent's buffer too, and the parent writes it again.
    if block == "consolidate":
        with tasklog.consolidate_next_forked_logfile():
            pid = run_child(log_in_child, "from child")
    elif block == "next_fork_logfile":
        with tasklog.next_fork_logfile("child.log"):
            pid = run_child(log_in_child, "from child")
        assert messages(tmp_path / "child.log") == ["from child"]
    else:
        pid = run_child(log_in_child, "from child")
    make_logger(CHILD_LOGGER).info("parent after")
    child = tmp_path / f"TaskLog.main:pid-{pid}"
    assert [line.split("]: ", 1)[-1] for line in (tmp_path / "TaskLog.main").read_text().splitlines()] == [
        text.format(pid=pid, child=child) for text in parent_log]


@pytest.mark.parametrize("kind", ["tasklog", "stdlib"])
def test_child_forked_inside_a_log_call_returns_into_it_as_with_the_standard_handlers(tmp_path, make_logger, kind):
    # The child's copy of the handler lock was renewed at the fork, so the log
    # call that returns in the child cannot release it; it fails there, and
    # the child's next record goes through.
    base, handler_class = (TaskLogFormatter, TaskLogHandler) if kind == "tasklog" else (
        logging.Formatter, logging.FileHandler)
    forked = []

    class Forking(base):
        def format(self, record):
            if not forked:
                forked.append(os.fork())
            return super().format(record)

    handler = handler_class(str(tmp_path / "log"))
    handler.setFormatter(Forking())
    log = make_logger(CHILD_LOGGER, handler)
    raised = None
    try:
        try:
            log.info("forking")
        except Exception as e:
            raised = f"{type(e).__name__}: {e}"
        finally:
            if forked == [0]:  # the child never leaves this block
                try:
                    log.info(f"after, {raised}")
                finally:
                    os._exit(0)
        assert os.waitpid(forked[0], 0)[1] == 0 and raised is None
    finally:
        handler.close()
    written = (tmp_path / "log").read_text().splitlines()
    assert sorted(line.split("]: ", 1)[-1] for line in written) == [
        "after, RuntimeError: cannot release un-acquired lock", "forking", "forking"]


def logged_messages(data, kind):
    """The messages of a log's lines, with the task log's line header cut off."""
    return [line.split("]: ", 1)[-1] if kind == "tasklog" else line for line in data.splitlines()]


@pytest.mark.parametrize("kind, child_line_end", [("tasklog", "\n"), ("stdlib", "\r\n")])
@pytest.mark.parametrize("encoding", ["latin-1", "utf-16"])
def test_child_writes_as_the_stream_the_handler_opened(tmp_path, kind, child_line_end, encoding):
    # The handler's _open chose CRLF line ends, its encoding and error
    # handling, line buffering and write-through; the child's stream on the
    # inherited file keeps all that a text stream tells, and starts no
    # byte-order mark mid-file. It runs none of the subclass's code, so its
    # lines end as open() ends them by default; the standard library's child
    # writes through the parent's own stream.
    expected = run_scenario(f"own stream {encoding}", kind, tmp_path)
    text = (tmp_path / "own.log").read_bytes().decode(encoding)
    assert [line[len(line.rstrip("\r\n")):] for line in text.splitlines(keepends=True)] == [
        "\r\n", child_line_end, "\r\n"]
    assert "\ufeff" not in text
    assert logged_messages(text, kind) == expected["own.log"]


@pytest.mark.parametrize("scenario, encoding, unbuffered", [
    ("opening subclass, os.fork, utf-8", "utf-8", None),
    ("opening subclass, multiprocessing, utf-8", "utf-8", None),
    ("opening subclass, os.fork, utf-8-sig", "utf-8-sig", None),
    ("opening subclass, multiprocessing, utf-16", "utf-16", None),
    ("console fallback, os.fork", "utf-8", False),
    ("console fallback, os.fork", "utf-8", True),
    ("console fallback, multiprocessing", "utf-8", False),
    ("console fallback, multiprocessing", "utf-8", True),
])
def test_child_runs_none_of_the_code_that_opened_the_stream(tmp_path, scenario, encoding, unbuffered):
    # The subclass's _open logs, writes a header and, with the console
    # fallback, gives the standard output for the null device. No second
    # header or byte-order mark, no record of an opening, no print sent into
    # the log: the log and the output are the standard library's to the byte.
    (tmp_path / "ours").mkdir()
    (tmp_path / "twin").mkdir()
    ours = run_program(scenario, "tasklog", tmp_path / "ours", unbuffered)
    twin = run_program(scenario, "stdlib", tmp_path / "twin", unbuffered)
    assert ours == twin
    printed, result = ours
    assert printed == ["child print", "_open ran in ['parent']"]
    assert result["log"].encode("latin-1").decode(encoding) == "# header\nparent before\nfrom child\nparent after\n"


@pytest.mark.parametrize("unbuffered", [False, True], ids=["buffered", "unbuffered"])
def test_child_leaves_a_stream_the_handler_does_not_own_to_the_program(tmp_path, unbuffered):
    # The subclass's _open gave the standard output. The child's record comes
    # in order with its prints, and the handler's close at the child's exit
    # loses none of the program's text.
    ours = run_program("console stream", "tasklog", tmp_path, unbuffered)
    twin = run_program("console stream", "stdlib", tmp_path, unbuffered)
    assert ours == twin == (["parent before", "child print 1", "from child", "child print 2", "parent after"], {})


def test_a_forked_child_runs_the_subclass_open_for_its_own_log_only(tmp_path, make_logger):
    calls = tmp_path / "calls"

    class Opening(TaskLogHandler):
        def _open(self):
            with open(calls, "a") as out:
                out.write(f"{os.getpid()} {self.logfile}\n")
            stream = super()._open()
            stream.write("# header\n")
            return stream

    parent = tmp_path / "TaskLog.main"
    handler = Opening(str(parent))
    make_logger("vyrex.log.norik", handler).setLevel(logging.INFO)
    make_logger(CHILD_LOGGER, handler).info("parent before")
    try:
        handler.enableForked()
        pid = run_child(log_in_child, "from child")
    finally:
        handler.disableForked()
        handler.close()
    child_log = tmp_path / f"TaskLog.main:pid-{pid}"
    assert calls.read_text().splitlines() == [f"{os.getpid()} {parent}", f"{pid} {child_log}"]
    header, *lines = parent.read_text().splitlines()
    assert [header, *(line.split("]: ", 1)[1] for line in lines)] == [
        "# header", "parent before", f"Forked process {pid} started, log: {child_log}"]
    header, *lines = child_log.read_text().splitlines()
    assert [header, *(line.split("]: ", 1)[1] for line in lines)] == ["# header", "from child"]


@pytest.mark.parametrize("kind", ["tasklog", "stdlib"])
@pytest.mark.parametrize("scenario", [
    "no descriptor left",
    "no descriptor left, own _open",
])
def test_child_without_a_free_descriptor_leaves_the_parents_text_alone(tmp_path, scenario, kind):
    # Nothing reaches the standard error, and the child's record is written
    # without the text the parent had not written yet, which the parent writes.
    expected = run_scenario(scenario, kind, tmp_path)
    assert logged_messages((tmp_path / "limit.log").read_text(), kind) == expected["limit.log"]


@pytest.mark.parametrize("mode", ["a", "w"])
def test_parent_records_follow_the_merged_child_logs(tmp_path, mode):
    # Mode "w" empties the file when the handler opens it, and the parent's
    # later records still land after each merged child log, as with mode "a".
    expected = run_scenario(f"consolidated {mode}", "tasklog", tmp_path)
    assert logged_messages((tmp_path / "TaskLog.main").read_text(), "tasklog") == expected["TaskLog.main"]


@pytest.mark.parametrize("scenario, threads", [("exit while 1 thread logs", 1), ("exit while 4 threads log", 4)])
@pytest.mark.parametrize("kind", ["tasklog", "stdlib"])
def test_daemon_threads_logging_through_the_exit(tmp_path, kind, scenario, threads):
    # The handler is closed at exit while the threads go on: no report on the
    # standard error, exit status 0, and each thread's records in order, whole,
    # none lost between the first and the last one written.
    run_scenario(scenario, kind, tmp_path)
    written = {}
    for message in logged_messages((tmp_path / "exit.log").read_text(), kind):
        _, number, _, n = message.split(" ")
        written.setdefault(int(number), []).append(int(n))
    assert sorted(written) == list(range(threads))
    assert all(ns == list(range(len(ns))) for ns in written.values())
