import io
import logging
import os
import subprocess
import sys
import textwrap

import pytest

from vyrex.datastructures import AttrDict
from vyrex.log import norik


def test_module_names():
    assert norik.__all__ == ["ScreenFormatter", "ColouredScreenFormatter", "ScreenHandler", "TaskLogFormatter",
                             "TaskLogHandler", "managed_handlers"]
    namespace = {}
    exec("from vyrex.log.norik import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(norik.__all__)
    assert norik.logger is logging.getLogger("vyrex.log.norik")
    for name in ("NorikLogTags", "NorikLogRecordPart", "NorikLogRecord", "NorikLogFormatter", "ScreenFormatter",
                 "ColouredScreenFormatter", "TaskLogFormatter", "ColouredTaskLogFormatter", "ScreenHandler",
                 "TaskLogHandler"):
        assert getattr(norik, name).__module__ == "vyrex.log.norik"


def test_import_sets_up_the_managed_handlers():
    # In a fresh interpreter: modules imported by other tests (the viewer applies
    # its logging configuration, which closes every handler) must not matter.
    script = textwrap.dedent("""
        import os, sys
        from vyrex.datastructures import AttrDict
        from vyrex.log import norik
        handlers = norik.managed_handlers
        assert isinstance(handlers, AttrDict) and list(handlers) == ["tasklog", "screen"]
        assert handlers.tasklog.logfile == "" and handlers.tasklog.stream.name == os.devnull
        assert type(handlers.tasklog.formatter) is norik.TaskLogFormatter
        assert handlers.screen.stream is sys.stdout
        assert type(handlers.screen.formatter) is norik.ColouredScreenFormatter
    """)
    subprocess.run([sys.executable, "-c", script], check=True)


def test_import_makes_every_record_a_norik_record(tmp_path):
    script = textwrap.dedent("""
        import logging
        import vyrex.log.norik
        record = logging.getLogger("anything").makeRecord("anything", 20, "f", 1, "m", (), None)
        print(type(record).__name__, record.seqnum, record.norik_appname)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out == "NorikLogRecord 0 ANYTHING\n"


class FakeHandler:
    def __init__(self, closed, stream=None, error=None):
        self.stream, self.closed, self.error = stream, closed, error

    def close(self):
        self.closed.append(self)
        if self.error:
            raise self.error


def test_exit_hook_closes_all_but_the_standard_streams(monkeypatch):
    closed = []
    own = FakeHandler(closed, io.StringIO(), RuntimeError("close failed"))
    stdout = FakeHandler(closed, sys.stdout)
    stderr = FakeHandler(closed, sys.stderr)
    last = FakeHandler(closed, io.StringIO())
    monkeypatch.setattr(norik, "managed_handlers", AttrDict(a=own, b=stdout, c=stderr, d=last))
    assert norik.closeManagedHandlers() is None
    assert closed == [own, last]


def test_exit_hook_lets_interrupts_through(monkeypatch):
    closed = []
    monkeypatch.setattr(norik, "managed_handlers",
                        AttrDict(a=FakeHandler(closed, io.StringIO(), KeyboardInterrupt()),
                                 b=FakeHandler(closed, io.StringIO())))
    with pytest.raises(KeyboardInterrupt):
        norik.closeManagedHandlers()
    assert len(closed) == 1


def test_task_log_is_closed_at_exit(tmp_path):
    script = textwrap.dedent(f"""
        import logging
        from vyrex.log.norik import managed_handlers
        tasklog = managed_handlers.tasklog
        tasklog.changeFile({str(tmp_path / 'TaskLog.main')!r})
        logger = logging.getLogger("vyrex.quorra")
        logger.addHandler(tasklog)
        logger.addHandler(managed_handlers.screen)
        logger.warning("bye")
        original_close = type(tasklog).close
        def close():
            print("closing", tasklog.stream.name)
            original_close(tasklog)
        tasklog.close = close
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    screen, closing = result.stdout.splitlines()
    assert screen.endswith(": %QUORRA-WARNING: \x1b[33mbye\x1b[0m\x1b[39m")
    assert closing == f"closing {tmp_path / 'TaskLog.main'}"
    assert "%QUORRA-4-WARNING: " in (tmp_path / "TaskLog.main").read_text()
