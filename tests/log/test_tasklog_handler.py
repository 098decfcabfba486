import logging
import os

import pytest

from vyrex.log.norik import ColouredTaskLogFormatter, TaskLogFormatter, TaskLogHandler

LINE = "{n}: lab7: 2024-05-01T12:34:56: %QUORRA-6-INFO: %[pid=812][pname=MainProcess]: {text}\n"


@pytest.fixture
def handlers():
    """Handlers made by a test are closed after it."""
    made = []

    def make(*args, **kwargs):
        handler = TaskLogHandler(*args, **kwargs)
        made.append(handler)
        return handler

    yield make
    for handler in made:
        handler.close()


@pytest.mark.parametrize("logfile", [None, ""])
def test_without_a_file_writes_to_the_null_device(handlers, tmp_path, monkeypatch, logfile):
    monkeypatch.chdir(tmp_path)
    handler = handlers(logfile)
    assert (handler.logfile, handler.logdir, handler.history) == ("", str(tmp_path), [""])
    assert handler.stream.name == os.devnull and handler.stream.mode == "a"
    assert handler.name == "TaskLog-" and logging._handlers["TaskLog-"] is handler
    assert (handler.forked_log_pattern, handler._on_fork_logfile, handler._consolidate_forked_logs) == (
        "{parent}:pid-{pid}", None, False)
    assert handler.coloured is False and type(handler.formatter) is TaskLogFormatter


def test_records_are_written_as_task_log_lines(handlers, tmp_path, lab7, make_logger):
    handler = handlers(str(tmp_path / "TaskLog.main"))
    logger = make_logger("vyrex.quorra", handler)
    logger.info("first")
    logger.info("a\nb")
    assert (tmp_path / "TaskLog.main").read_text() == (
        LINE.format(n=12, text="first")
        + LINE.format(n=13, text="a").replace("%[pid", "%[part=13.1/2][pid")
        + LINE.format(n=14, text="b").replace("%[pid", "%[part=13.2/2][pid"))


def test_relative_names_join_the_log_directory(handlers, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "run").mkdir()
    handler = handlers("run/TaskLog.main")
    assert (handler.logfile, handler.logdir) == (str(tmp_path / "run" / "TaskLog.main"), "run")
    assert handler.history == [handler.logfile] and handler.name == f"TaskLog-{handler.logfile}"
    handler.changeFile("TaskLog.x")
    assert (handler.logfile, handler.logdir) == ("run/TaskLog.x", "run")
    assert handler.history == [str(tmp_path / "run" / "TaskLog.main"), "TaskLog.x"]
    assert handler.name == "TaskLog-run/TaskLog.x" and logging._handlers[handler.name] is handler
    handler.stream.write("x\n")
    handler.flush()
    assert (tmp_path / "run" / "TaskLog.x").read_text() == "x\n"


def test_bare_name_has_an_empty_log_directory(handlers, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    handler = handlers("TaskLog.main")
    assert handler.logdir == ""
    handler.changeFile("TaskLog.x")
    assert handler.logfile == "TaskLog.x" and (tmp_path / "TaskLog.x").exists()


def test_absolute_names_set_the_log_directory(handlers, tmp_path):
    handler = handlers(None)
    (tmp_path / "abs" / "dir").mkdir(parents=True)
    handler.changeFile(str(tmp_path / "abs" / "dir" / "TaskLog.y"))
    assert handler.logdir == str(tmp_path / "abs" / "dir")
    handler.changeFile("TaskLog.z")
    assert handler.logfile == str(tmp_path / "abs" / "dir" / "TaskLog.z")


def test_home_marker(handlers, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "logs").mkdir()
    handler = handlers("~/logs/TaskLog.main")
    assert (handler.logfile, handler.logdir) == (str(tmp_path / "logs" / "TaskLog.main"), "~/logs")
    handler.changeFile("TaskLog.x")
    assert handler.logfile == "~/logs/TaskLog.x"
    # The file opens in the home directory, not in a directory named "~".
    assert handler.stream.name == str(tmp_path / "logs" / "TaskLog.x")
    assert (tmp_path / "logs" / "TaskLog.x").exists()


def test_home_marker_in_a_changed_name_is_relative(handlers, tmp_path):
    handler = handlers(str(tmp_path / "TaskLog.main"))
    (tmp_path / "~").mkdir()
    handler.changeFile("~/TaskLog.z")
    assert handler.logfile == str(tmp_path / "~" / "TaskLog.z")
    assert (tmp_path / "~" / "TaskLog.z").exists()


@pytest.mark.parametrize("name", ["", None])
def test_change_to_the_null_device(handlers, tmp_path, name):
    handler = handlers(str(tmp_path / "TaskLog.main"))
    old = handler.stream
    handler.changeFile(name)
    assert old.closed and handler.stream.name == os.devnull
    assert (handler.logfile, handler.logdir, handler.history[-1], handler.name) == ("", str(tmp_path), name,
                                                                                    "TaskLog-")


def test_change_to_the_open_file_keeps_its_content(handlers, tmp_path, lab7, make_logger):
    path = tmp_path / "TaskLog.main"
    handler = handlers(str(path))
    logger = make_logger("vyrex.quorra", handler)
    logger.info("before")
    handler.changeFile(str(path))
    logger.info("after")
    assert path.read_text() == LINE.format(n=12, text="before") + LINE.format(n=13, text="after")


def test_change_after_close_reopens(handlers, tmp_path, lab7, make_logger):
    handler = handlers(str(tmp_path / "one.log"))
    handler.close()
    assert handler.stream is None
    handler.changeFile(str(tmp_path / "two.log"))
    make_logger("vyrex.quorra", handler).info("back")
    assert (tmp_path / "two.log").read_text() == LINE.format(n=12, text="back")


def test_failed_change_keeps_writing_to_the_old_file(handlers, tmp_path, lab7, make_logger):
    path = tmp_path / "TaskLog.main"
    handler = handlers(str(path))
    logger = make_logger("vyrex.quorra", handler)
    with pytest.raises(FileNotFoundError):
        handler.changeFile(str(tmp_path / "missing" / "TaskLog.x"))
    assert (handler.logfile, handler.logdir, handler.history) == (str(path), str(tmp_path), [str(path)])
    assert handler.name == f"TaskLog-{path}"
    logger.info("still here")
    assert path.read_text() == LINE.format(n=12, text="still here")


def test_construction_with_an_unopenable_file_fails(tmp_path):
    with pytest.raises(FileNotFoundError):
        TaskLogHandler(str(tmp_path / "missing" / "TaskLog.main"))


def test_mode_and_encoding_apply_to_every_open(handlers, tmp_path):
    path = tmp_path / "TaskLog.main"
    path.write_text("old content\n")
    handler = handlers(str(path), "w", "latin-1")
    assert path.read_text() == "" and handler.stream.encoding == "latin-1"
    handler.changeFile(str(tmp_path / "other"))
    assert handler.stream.mode == "w" and handler.stream.encoding == "latin-1"


@pytest.mark.parametrize("delete", [True, False])
def test_concatenate_log_appends_between_records(handlers, tmp_path, lab7, make_logger, delete):
    path = tmp_path / "TaskLog.main"
    other = tmp_path / "other.log"
    other.write_text("other line 1\nother line 2\n")
    handler = handlers(str(path))
    logger = make_logger("vyrex.quorra", handler)
    logger.info("before")
    handler.concatenateLog(str(other), delete=delete)
    logger.info("after")
    assert path.read_text() == (LINE.format(n=12, text="before") + "other line 1\nother line 2\n"
                                + LINE.format(n=13, text="after"))
    assert other.exists() is not delete


def test_concatenate_log_failures_keep_the_source(handlers, tmp_path):
    handler = handlers(str(tmp_path / "TaskLog.main"))
    with pytest.raises(FileNotFoundError):
        handler.concatenateLog(str(tmp_path / "missing.log"))
    other = tmp_path / "other.log"
    other.write_text("text\n")
    handler.close()
    with pytest.raises(AttributeError):
        handler.concatenateLog(str(other))
    assert other.exists()


def test_close(handlers, tmp_path):
    handler = handlers(str(tmp_path / "TaskLog.main"))
    stream = handler.stream
    handler.close()
    assert stream.closed and handler.stream is None and handler.name not in logging._handlers
    handler.close()


@pytest.mark.parametrize("coloured, formatter", [("yes", ColouredTaskLogFormatter), (0, TaskLogFormatter)])
def test_coloured_setting(handlers, coloured, formatter):
    handler = handlers(None, coloured=coloured)
    assert handler.coloured == coloured and type(handler.formatter) is formatter
    assert "Velta" in TaskLogHandler.__doc__


def test_records_with_odd_colour_values_are_still_written(handlers, tmp_path, lab7, make_logger):
    handler = handlers(str(tmp_path / "TaskLog.main"), coloured=True)
    make_logger("vyrex.quorra", handler).info("kept", extra={"colour": None, "style": 3})
    assert (tmp_path / "TaskLog.main").read_text() == LINE.format(n=12, text="kept")


def test_unformattable_record_goes_to_the_logging_error_report(handlers, tmp_path, capsys):
    handler = handlers(str(tmp_path / "TaskLog.main"))
    handler.handle(logging.LogRecord("x", logging.INFO, __file__, 1, "foreign", (), None))
    err = capsys.readouterr().err
    assert "--- Logging error ---" in err and "TypeError" in err and "Message: 'foreign'" in err
    assert (tmp_path / "TaskLog.main").read_text() == ""


def test_filters_and_overridden_emit_are_honoured(handlers, tmp_path, lab7, make_logger):
    class Counting(TaskLogHandler):
        emitted = 0

        def emit(self, record):
            Counting.emitted += 1
            super().emit(record)

    handler = Counting(str(tmp_path / "TaskLog.main"))
    handler.addFilter(lambda record: "drop" not in record.getMessage())
    logger = make_logger("vyrex.quorra", handler)
    logger.info("drop me")
    logger.info("keep me")
    assert not handler.handle(logging.makeLogRecord({"msg": "drop this too"}))
    handler.close()
    assert Counting.emitted == 1
    assert (tmp_path / "TaskLog.main").read_text() == LINE.format(n=13, text="keep me")


@pytest.mark.parametrize("mode, written", [("a", ["before", "after close"]), ("w", ["before"])])
@pytest.mark.parametrize("kind", ["tasklog", "stdlib"])
def test_record_after_close_as_the_standard_file_handler(tmp_path, make_logger, capsys, kind, mode, written):
    # A closed handler opens its file again for a record when appending
    # cannot harm the file; otherwise the record is dropped. Neither reports.
    path = tmp_path / "log"
    handler = (TaskLogHandler if kind == "tasklog" else logging.FileHandler)(str(path), mode)
    logger = make_logger("vyrex.quorra", handler)
    logger.info("before")
    handler.close()
    logger.info("after close")
    handler.close()
    assert [line.split("]: ", 1)[-1] for line in path.read_text().splitlines()] == written
    assert capsys.readouterr().err == ""
