import datetime
import logging
import sys
import time
import traceback

import pytest

from vyrex.log import norik
from vyrex.log.colour import ColouredLogLevelFormatter, ColourizingFormatter
from vyrex.log.norik import (ColouredScreenFormatter, ColouredTaskLogFormatter, NorikLogFormatter,
                             NorikLogRecord, ScreenFormatter, TaskLogFormatter)

from logside import make_record

ESC = "\x1b"
RESET = ESC + "[0m" + ESC + "[39m"
HEADER = "12: lab7: 2024-05-01T12:34:56: %QUORRA-6-INFO: "
TAGS = "[pid=812][pname=MainProcess]: "


def test_class_layout():
    assert ColouredTaskLogFormatter.__mro__[1:] == (
        ColouredLogLevelFormatter, ColourizingFormatter, TaskLogFormatter, ScreenFormatter, NorikLogFormatter,
        logging.Formatter, object)
    assert ScreenFormatter.TIMESTAMP_FORMAT == "%Y-%m-%dT%H:%M:%S"
    assert TaskLogFormatter.MESSAGE_FORMAT == (
        "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(norik_appname)s-%(norik_sev)s-%(norik_msgname)s: "
        "%(tags)s%(message)s")
    assert ColouredScreenFormatter.MESSAGE_FORMAT.endswith("%(coloured_message)s")
    formatter = TaskLogFormatter()
    assert (formatter._fmt, formatter.datefmt) == (TaskLogFormatter.MESSAGE_FORMAT, "%Y-%m-%dT%H:%M:%S")


@pytest.mark.parametrize("formatter, line", [
    (TaskLogFormatter, HEADER + "%" + TAGS + "hello world"),
    (ScreenFormatter, "2024-05-01T12:34:56: %QUORRA-INFO: hello world"),
    (ColouredScreenFormatter, "2024-05-01T12:34:56: %QUORRA-INFO: hello world"),
    (ColouredTaskLogFormatter, HEADER + "%" + TAGS + "hello world"),
])
def test_one_line_record(lab7, formatter, line):
    assert formatter().format(make_record("hello %s", args=("world",))) == line


def test_coloured_lines_paint_only_the_message(lab7):
    record = make_record("careful", level=logging.WARNING)
    assert ColouredTaskLogFormatter().format(record) == (
        "12: lab7: 2024-05-01T12:34:56: %QUORRA-4-WARNING: %" + TAGS + ESC + "[33mcareful" + RESET)
    assert ColouredScreenFormatter().format(make_record("x", colour="green")) == (
        "2024-05-01T12:34:56: %QUORRA-INFO: " + ESC + "[32mx" + RESET)
    assert record.message == "careful"


def test_multi_line_record_writes_full_lines(lab7):
    lines = TaskLogFormatter().format(make_record("one\ntwo\nthree")).split("\n")
    assert lines == [
        "12: lab7: 2024-05-01T12:34:56: %QUORRA-6-INFO: %[part=12.1/3]" + TAGS + "one",
        "13: lab7: 2024-05-01T12:34:56: %QUORRA-6-INFO: %[part=12.2/3]" + TAGS + "two",
        "14: lab7: 2024-05-01T12:34:56: %QUORRA-6-INFO: %[part=12.3/3]" + TAGS + "three",
    ]
    # The reading rules of the log viewer.
    for line in lines:
        fields = line.split(": ")
        assert len(fields) >= 5 and fields[1] == "lab7" and fields[2].split("T")[1] == "12:34:56"
        assert line[line.index("]: ") + 3:] in ("one", "two", "three")


def exc_info():
    try:
        raise ValueError("bad value")
    except ValueError:
        return sys.exc_info()


@pytest.mark.parametrize("message", ["failed", "failed\n"])
def test_exception_text_gets_a_header_per_line(lab7, message):
    info = exc_info()
    text = "".join(traceback.format_exception(*info)).rstrip("\n")
    record = make_record(message, exc_info=info)
    lines = TaskLogFormatter().format(record).split("\n")
    expected = ["failed", *text.split("\n")]
    assert [line.split(": %[part=")[1].split("]: ", 1)[1] for line in lines] == expected
    assert lines[0].startswith(f"12: lab7: 2024-05-01T12:34:56: %QUORRA-6-INFO: %[part=12.1/{len(expected)}]")
    assert record.exc_text == text
    assert record.message == "failed\n" + text


def test_stack_info_follows_the_message(lab7):
    record = make_record("where", sinfo="Stack (most recent call last):\n  here")
    assert ScreenFormatter().format(record).split("\n") == [
        "2024-05-01T12:34:56: %QUORRA-INFO: where",
        "2024-05-01T12:34:56: %QUORRA-INFO: Stack (most recent call last):",
        "2024-05-01T12:34:56: %QUORRA-INFO:   here",
    ]


def test_existing_exception_text_is_reused(lab7):
    record = make_record("m", exc_info=exc_info())
    record.exc_text = "already rendered"
    assert ScreenFormatter().format(record).split("\n")[1] == "2024-05-01T12:34:56: %QUORRA-INFO: already rendered"


def test_time_stamp_has_whole_seconds_from_get_time():
    record = make_record()
    record.created = 1714566896.987
    stamp = datetime.datetime.fromtimestamp(1714566896).strftime("%Y-%m-%dT%H:%M:%S")
    assert ScreenFormatter().format(record).startswith(stamp + ": %QUORRA-INFO: ")
    assert TaskLogFormatter().converter(1714566896.987) == datetime.datetime.fromtimestamp(1714566896.987).timetuple()


@pytest.mark.parametrize("when, stamp", [
    (datetime.datetime(999, 1, 2, 3, 4, 5), time.strftime("%Y-%m-%dT%H:%M:%S", (999, 1, 2, 3, 4, 5, 0, 2, -1))),
    (datetime.datetime(2024, 12, 31, 23, 59, 59, tzinfo=datetime.timezone.utc), "2024-12-31T23:59:59"),
])
def test_time_stamps_at_the_edges(monkeypatch, when, stamp):
    monkeypatch.setattr(norik, "get_time", lambda seconds: when)
    assert ScreenFormatter().format(make_record()).startswith(stamp + ": ")


def test_replaced_converter_and_methods_are_honoured(lab7):
    formatter = ScreenFormatter()
    formatter.converter = time.gmtime
    record = make_record()
    record.created = 0.0
    assert formatter.format(record).startswith("1970-01-01T00:00:00: ")

    class Upper(TaskLogFormatter):
        def formatMessage(self, record):
            return super().formatMessage(record).upper()

    assert Upper().format(make_record("a\nb")).split("\n")[1].endswith(": B")


def test_other_line_formats_and_defaults(lab7):
    assert NorikLogFormatter("%(levelno)03d|%(message)s").format(make_record("m")) == "020|m"
    formatter = NorikLogFormatter("%(where)s %(message)s", defaults={"where": "here"})
    assert formatter.format(make_record("m")) == "here m"
    assert formatter.format(make_record("m", where="there")) == "there m"
    assert NorikLogFormatter("{message}", style="{").format(make_record("a\nb")) == "a\nb"


def test_parts_are_numbered_once_whatever_formats_them(lab7):
    record = make_record("one\ntwo")
    screen = ColouredScreenFormatter().format(record)
    task = TaskLogFormatter().format(record)
    assert screen.split("\n")[1] == "2024-05-01T12:34:56: %QUORRA-INFO: two"
    assert [line.split(":")[0] for line in task.split("\n")] == ["12", "13"]
    assert make_record().seqnum == 14


def test_constructing_a_formatter_installs_the_record_factory():
    logging.setLogRecordFactory(logging.LogRecord)
    assert type(make_record()) is logging.LogRecord
    ScreenFormatter()
    assert logging.getLogRecordFactory() is NorikLogRecord
    logging.setLogRecordFactory(logging.LogRecord)
    NorikLogFormatter("%(message)s")
    assert logging.getLogRecordFactory() is NorikLogRecord


def test_foreign_records_fail():
    standard = logging.LogRecord("x", logging.INFO, __file__, 1, "m", (), None)
    with pytest.raises(TypeError, match="not iterable"):
        TaskLogFormatter().format(standard)
    record = make_record()
    del record.seqnum
    with pytest.raises(ValueError, match="^Formatting field not found in record: 'seqnum'$"):
        TaskLogFormatter().format(record)
