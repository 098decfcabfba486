"""The record's standard fields and the handlers' lines are the same whichever way they are made:
natively while nothing they rely on was replaced, through the interpreter's code once something was."""
import datetime
import io
import itertools
import logging
import multiprocessing
import os
import subprocess
import sys
import time
from collections import defaultdict

import pytest

from vyrex.log import norik
from vyrex.log.norik import NorikLogRecord, NorikLogRecordPart, TaskLogFormatter, TaskLogHandler

from logside import FIXED_TIME

TIME_FIELDS = {"created", "msecs", "relativeCreated"}


def standard_fields(record):
    return {k: v for k, v in vars(record).items() if k not in TIME_FIELDS}


@pytest.mark.parametrize("name, level, pathname, msg, args", [
    ("vyrex.quorra", logging.INFO, "/work/suite/check_bgp.py", "step %d", (3,)),
    ("vyrex.quorra", logging.WARNING, "/work/suite/check_bgp.py", "%(a)s", ({"a": 1},)),  # a lone mapping
    ("root", logging.ERROR, "relative/.hidden", "empty %s", ({},)),  # an empty mapping stays a tuple
    ("x.y", 25, "/no/extension", "no name for the level", ()),
    ("x.y", logging.DEBUG, None, "a path that is no text", ()),
    ("x.y", logging.INFO, "/a/b.c.d", ["not text"], None),
])
def test_standard_fields_as_the_interpreter_sets_them(name, level, pathname, msg, args):
    factory_args = (name, level, pathname, 7, msg, args, None, "func", None)
    ours = NorikLogRecord(*factory_args)
    theirs = logging.LogRecord(*factory_args)
    ours_fields = list(vars(ours))
    assert ours_fields[:len(vars(theirs))] == list(vars(theirs))
    assert ours_fields[len(vars(theirs)):] == ["seqnum", "hostname", "tags", "norik_appname", "norik_sev",
                                              "norik_msgname"]
    assert {k: v for k, v in standard_fields(ours).items() if k in vars(theirs)} == standard_fields(theirs)
    assert theirs.created - 5 < ours.created < theirs.created + 5
    assert ours.msecs == int((ours.created - int(ours.created)) * 1000) and isinstance(ours.msecs, float)


class Named:
    def __str__(self):
        return "odd.name"


def test_each_record_has_its_own_values_whatever_came_before(monkeypatch):
    hosts = iter(["lab7"] * 10 + ["lab8", "lab8"])
    monkeypatch.setattr("socket.gethostname", lambda: next(hosts))
    cases = [
        ("vyrex.quorra", logging.INFO, "/work/a.py", 3, "m %s", (1,), None, "f", None),
        ("other.name", logging.ERROR, "/work/b.py", 4, "m", (), None, "g", None),
        (Named(), logging.INFO, "/work/a.py", 3.5, "m", (), None, ["not", "text"], None),
        ("vyrex.quorra", logging.INFO, "/work/a.py", 3, "m", (), None, "f", "stack text"),
    ]
    for args in cases * 2:
        ours, theirs = NorikLogRecord(*args), logging.LogRecord(*args)
        assert list(vars(ours))[:len(vars(theirs))] == list(vars(theirs))
        assert {k: v for k, v in standard_fields(ours).items() if k in vars(theirs)} == standard_fields(theirs)
    names = [(r.hostname, r.norik_appname, r.norik_msgname) for r in
             (NorikLogRecord(*args) for args in cases)]
    assert names == [("lab7", "QUORRA", "INFO"), ("lab7", "OTHER", "ERROR"), ("lab8", "ODD", "INFO"),
                     ("lab8", "QUORRA", "INFO")]


def test_a_failing_field_leaves_the_fields_before_it(monkeypatch):
    def unreachable():
        raise OSError("no host name")

    monkeypatch.setattr("socket.gethostname", unreachable)
    record = NorikLogRecord.__new__(NorikLogRecord)
    with pytest.raises(OSError, match="no host name"):
        record.__init__("vyrex.quorra", logging.INFO, "/x.py", 1, "m", (), None)
    fields = list(vars(record))
    assert fields[0] == "name" and fields[-1] == "seqnum" and "hostname" not in fields


def test_a_second_call_of_the_constructor_sets_the_fields_again():
    record = NorikLogRecord("a.b", logging.INFO, "/x.py", 1, "first", (), None)
    record.extra = "kept"
    NorikLogRecord.__init__(record, "c.d", logging.ERROR, "/y.py", 2, "second", (), None)
    assert (record.name, record.msg, record.levelname, record.filename, record.extra) == (
        "c.d", "second", "ERROR", "y.py", "kept")
    assert record.norik_appname == "C"


def patch_clock(mp):
    """Sets the clock the interpreter's record constructor reads (time_ns from 3.13) to 1_700_000_000.25 s."""
    if sys.version_info >= (3, 13):
        mp.setattr(time, "time_ns", lambda: 1_700_000_000_250_000_000)
    else:
        mp.setattr(time, "time", lambda: 1_700_000_000.25)


# `created` as the constructor computes it from that clock.
PATCHED_CREATED = 1_700_000_000_250_000_000 / 1e9 if sys.version_info >= (3, 13) else 1_700_000_000.25


@pytest.mark.parametrize("patch, field, expected", [
    (patch_clock, "created", PATCHED_CREATED),
    (patch_clock, "msecs", 250.0),
    (lambda mp: mp.setattr(os, "getpid", lambda: 4242), "process", 4242),
    (lambda mp: mp.setattr(logging, "logProcesses", False), "process", None),
    (lambda mp: mp.setattr(logging, "logThreads", False), "threadName", None),
    (lambda mp: mp.setattr(logging, "logMultiprocessing", False), "processName", None),
    (lambda mp: mp.setattr(multiprocessing.current_process(), "name", "Worker-7"), "processName", "Worker-7"),
    (lambda mp: mp.setattr(os.path, "basename", lambda p: "patched.py"), "filename", "patched.py"),
    (lambda mp: mp.setattr(logging, "getLevelName", lambda level: "LOUD"), "levelname", "LOUD"),
])
def test_replaced_names_are_honoured(monkeypatch, patch, field, expected):
    patch(monkeypatch)
    record = NorikLogRecord("vyrex.quorra", logging.INFO, "/work/suite/check.py", 3, "m", (), None)
    assert getattr(record, field) == expected
    if field == "process":
        assert record.tags["pid"] == expected


@pytest.fixture
def fixed_clock(monkeypatch):
    """Records numbered from 12 on host lab7 whose time stamps come from a list of datetimes."""
    monkeypatch.setattr(norik, "LOG_SEQUENCE_COUNTER", defaultdict(itertools.count))
    monkeypatch.setattr("socket.gethostname", lambda: "lab7")
    monkeypatch.setattr("threading.active_count", lambda: 1)
    # One stamp per message of MESSAGES, again for every handler: the cached stamp text must follow.
    stamps = itertools.cycle([FIXED_TIME, FIXED_TIME, FIXED_TIME + datetime.timedelta(seconds=1),
                              datetime.datetime(2031, 12, 31, 23, 59, 59), FIXED_TIME, FIXED_TIME])
    monkeypatch.setattr(norik, "get_time", lambda seconds: next(stamps))


class FormatViaPython(TaskLogHandler):
    """The same handler with format overridden: every line goes through the interpreter's calls."""

    def format(self, record):
        return super().format(record)


class MessageViaPython(TaskLogFormatter):
    def formatMessage(self, record):
        return super().formatMessage(record)


MESSAGES = ["plain line", "résumé ✓ naïve", "wide \U0001F600 text", "one\ntwo\r\nthree", "x\n\u2028y",
            "trailing newline\n"]


def handler_lines(tmp_path, make_logger, name, handler, messages):
    logger = make_logger("vyrex.quorra." + name, handler)
    for text in messages:
        logger.info(text)
    handler.close()
    return (tmp_path / name).read_text(encoding="utf-8")


@pytest.mark.parametrize("variant", ["format overridden", "formatMessage overridden", "filter added"])
def test_lines_equal_through_overridden_methods(tmp_path, make_logger, fixed_clock, monkeypatch, variant):
    fast = handler_lines(tmp_path, make_logger, "fast", TaskLogHandler(str(tmp_path / "fast"), encoding="utf-8"),
                         MESSAGES)
    monkeypatch.setattr(norik, "LOG_SEQUENCE_COUNTER", defaultdict(itertools.count))
    if variant == "format overridden":
        slow = FormatViaPython(str(tmp_path / "slow"), encoding="utf-8")
    else:
        slow = TaskLogHandler(str(tmp_path / "slow"), encoding="utf-8")
        if variant == "formatMessage overridden":
            slow.setFormatter(MessageViaPython())
        else:
            slow.addFilter(lambda record: True)
    assert handler_lines(tmp_path, make_logger, "slow", slow, MESSAGES) == fast
    lines = fast.splitlines()
    assert lines[0] == "0: lab7: 2024-05-01T12:34:56: %QUORRA-6-INFO: %[pid={}][pname=MainProcess]: plain line".format(
        os.getpid())
    assert lines[2].startswith("2: lab7: 2024-05-01T12:34:57: ") and lines[2].endswith(": wide \U0001F600 text")
    assert lines[3].startswith("3: lab7: 2031-12-31T23:59:59: ") and "[part=3.1/3]" in lines[3]


def test_one_write_per_record_with_its_terminator(make_logger, fixed_clock):
    writes = []

    class Recording(io.StringIO):
        def write(self, text):
            writes.append(text)
            return super().write(text)

    handler = TaskLogHandler(None)
    handler.stream = Recording()
    handler.terminator = "\r\n"
    make_logger("vyrex.quorra.writes", handler).info("a\nb\nc")
    assert len(writes) == 1 and writes[0].count("\n") == 3 and writes[0].endswith("c\r\n")


def test_a_failing_field_reaches_handle_error(make_logger, fixed_clock, monkeypatch):
    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    errors = []
    handler = TaskLogHandler(None)
    monkeypatch.setattr(handler, "handleError", errors.append)
    logger = make_logger("vyrex.quorra.broken", handler)
    logger.info("fine")
    record = logger.makeRecord("vyrex.quorra.broken", logging.INFO, "f.py", 1, "x", (), None)
    record.tags["odd"] = Broken()
    logger.handle(record)
    assert errors == [record]


@pytest.fixture(params=["UTC0", "CET-1CEST,M3.5.0,M10.5.0/3"])
def zone(request):
    """The local time zone for the test, the process's own again afterwards."""
    saved = os.environ.get("TZ")
    os.environ["TZ"] = request.param
    time.tzset()
    yield request.param
    if saved is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = saved
    time.tzset()


@pytest.mark.parametrize("created", [
    1714566896.0,
    1714566896.9999995,  # rounds to the next second's first microsecond
    1714566896.9999994,
    1714566896.0000005,
    -1.5,  # before the epoch
    -0.0000004,
    1711846799.5,  # around a daylight-saving change in many zones
    1711846800.25,
    253402297199.0,  # late on the last day of year 9999
])
def test_time_stamp_as_get_time_gives_it(zone, created):
    record = NorikLogRecord("vyrex.quorra", logging.INFO, "/x.py", 1, "m", (), None)
    record.created = created
    TaskLogFormatter().format(record)
    assert record.asctime == datetime.datetime.fromtimestamp(created).strftime("%Y-%m-%dT%H:%M:%S")


def test_time_stamp_follows_a_replaced_get_time(monkeypatch):
    from vyrex.utils import utils

    class Shifted(datetime.datetime):
        @classmethod
        def fromtimestamp(cls, seconds):
            return datetime.datetime(2001, 2, 3, 4, 5, 6)

    record = NorikLogRecord("vyrex.quorra", logging.INFO, "/x.py", 1, "m", (), None)
    monkeypatch.setattr(utils.datetime, "datetime", Shifted)
    TaskLogFormatter().format(record)
    assert record.asctime == "2001-02-03T04:05:06"
    monkeypatch.undo()
    monkeypatch.setattr(utils.get_time, "__code__", (lambda seconds: datetime.datetime(2002, 1, 1)).__code__)
    TaskLogFormatter().format(record)
    assert record.asctime == "2002-01-01T00:00:00"


@pytest.mark.parametrize("message", [
    "a" * 5000,  # longer than the buffer's inline store
    "é" * 3000 + "✓" + "b" * 4000,  # widened after one-byte text
    "x" * 3000 + "\n" + "\U0001F600" * 2000 + "\ny",
])
def test_long_and_wide_lines_equal_through_the_interpreter(lab7, message):
    record = NorikLogRecord("vyrex.quorra", logging.INFO, "/x.py", 1, message, (), None)
    fast = TaskLogFormatter().format(record)
    assert fast == MessageViaPython().format(record)
    assert fast.splitlines()[-1].endswith(message.splitlines()[-1])


REPLACED_BEFORE_FIRST_RECORD = """
import datetime, logging, sys
import vyrex.utils.utils as utils
from vyrex.log import norik

def fixed(seconds):
    return datetime.datetime(2024, 5, 1, 12, 34, 56)

utils.get_time = fixed
norik.get_time = fixed
handler = norik.managed_handlers.tasklog
handler.changeFile(sys.argv[1])
logger = logging.getLogger("vyrex.quorra")
logger.addHandler(handler)
logger.warning("once")
handler.close()
"""


def test_get_time_replaced_before_the_first_record_is_called(tmp_path):
    # In a fresh process: what matters is that nothing was formatted before the replacement.
    log = tmp_path / "TaskLog.main"
    subprocess.run([sys.executable, "-c", REPLACED_BEFORE_FIRST_RECORD, str(log)], check=True, timeout=60)
    assert log.read_text().split(": ")[2] == "2024-05-01T12:34:56"


def shout(record):
    return "SHOUT " + record.msg


@pytest.mark.parametrize("owner, name, value, expected", [
    (NorikLogRecord, "getMessage", shout, ": SHOUT hello"),
    (TaskLogFormatter, "formatTime", lambda self, record, datefmt=None: "WHEN", ": WHEN: %QUORRA"),
    (norik.NorikLogFormatter, "converter",
     lambda self, seconds: datetime.datetime(1999, 9, 9, 9, 9, 9).timetuple(), ": 1999-09-09T09:09:09: "),
    (logging.Formatter, "formatMessage", lambda self, record: "ONLY " + record.message, "ONLY hello"),
    (NorikLogRecord, "msg", property(lambda self: "from a property", lambda self, value: None),
     ": from a property"),
])
def test_a_class_patched_after_first_use_takes_the_patch(lab7, monkeypatch, owner, name, value, expected):
    formatter = TaskLogFormatter()
    first = formatter.format(NorikLogRecord("vyrex.quorra", logging.INFO, "/x.py", 1, "hello", (), None))
    assert first.endswith(": hello") and ": 2024-05-01T12:34:56: " in first
    with monkeypatch.context() as patched:
        patched.setattr(owner, name, value, raising=False)
        line = formatter.format(NorikLogRecord("vyrex.quorra", logging.INFO, "/x.py", 1, "hello", (), None))
    assert expected in line
    again = formatter.format(NorikLogRecord("vyrex.quorra", logging.INFO, "/x.py", 1, "hello", (), None))
    assert again.split(": ", 2)[2] == first.split(": ", 2)[2]


class SubRecord(NorikLogRecord):
    """A record class of a caller: its parts are built through attribute reads and writes."""


def raises_value_error():
    try:
        raise ValueError("bad\nvalue")
    except ValueError:
        return sys.exc_info()


def extra_tags(**tags):
    def change(record):
        record.tags.update(tags)
    return change


def set_attrs(**attrs):
    def change(record):
        record.__dict__.update(attrs)
    return change


@pytest.mark.parametrize("msg, exc, change", [
    ("one\ntwo\nthree", False, None),
    ("one\n\nthree\n", False, set_attrs(colour="red", created=1714566896.25)),
    ("first\nsecond", False, extra_tags(a="before the part", zz=3, big=2 ** 70)),
    ("first\nsecond", False, extra_tags(part="the caller's own")),  # the part group replaces it
    ("failed", True, None),
    ("wide \U0001F600\nline", False, extra_tags(who="naïve ✓")),
])
def test_parts_equal_through_the_interpreter(lab7, monkeypatch, msg, exc, change):
    made = []
    for cls, formatter in ((NorikLogRecord, TaskLogFormatter()), (SubRecord, MessageViaPython())):
        counters = defaultdict(itertools.count)
        counters[812] = itertools.count(40)
        monkeypatch.setattr(norik, "LOG_SEQUENCE_COUNTER", counters)
        record = cls("vyrex.quorra", logging.INFO, "/x.py", 1, msg, (), raises_value_error() if exc else None)
        record.created, record.msecs, record.relativeCreated = 1714566896.5, 500.0, 1.0
        if change:
            change(record)
        made.append((formatter.format(record), record, next(counters[812])))
    (fast, fast_record, fast_next), (slow, slow_record, slow_next) = made
    assert fast == slow and fast_next == slow_next
    assert fast.count("\n") + 1 == len(fast_record.parts) >= 2
    for ours, theirs in zip(fast_record.parts, slow_record.parts):
        assert type(ours) is NorikLogRecordPart and type(ours.tags) is norik.NorikLogTags
        assert list(vars(ours)) == list(vars(theirs))
        assert {k: v for k, v in vars(ours).items() if k != "exc_info"} == \
            {k: v for k, v in vars(theirs).items() if k != "exc_info"}
        assert ours.tags is not fast_record.tags and "part" in ours.tags
    assert fast_record.tags.get("part") == (None if not change or "part" not in slow_record.tags
                                            else "the caller's own")


def test_a_part_that_cannot_copy_the_tags_draws_its_number_first(lab7, monkeypatch):
    # Keyword names must be texts: the copy fails after the part has drawn its number, either way.
    after = []
    for cls in (NorikLogRecord, SubRecord):
        counters = defaultdict(itertools.count)
        counters[812] = itertools.count(40)
        monkeypatch.setattr(norik, "LOG_SEQUENCE_COUNTER", counters)
        record = cls("vyrex.quorra", logging.INFO, "/x.py", 1, "a\nb", (), None)
        record.tags[1] = "one"
        with pytest.raises(TypeError):
            TaskLogFormatter().format(record)
        assert not hasattr(record, "parts")
        after.append(next(counters[812]))
    assert after == [41, 41]


@pytest.mark.parametrize("char", ["\n", "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029",
                                  "\x1f", "\x00", "\x19", "\x80", "\x84", "\x86", " ", "\xe9", "\u2027"])
def test_lines_are_split_where_splitlines_splits(lab7, char):
    # Texts are scanned eight characters at a time: the break sits before, on and after such edges.
    for filler, position in itertools.product(("abcdefgh" * 6, "é" + "abcdefgh" * 6), (0, 7, 8, 9, 16, 23, 40)):
        message = filler[:position] + char + "tail" + filler[position:]
        record = NorikLogRecord("vyrex.quorra", logging.INFO, "/x.py", 1, message, (), None)
        lines = TaskLogFormatter().format(record).split("\n")
        expected = message.splitlines()
        if len(expected) > 1:
            assert [line.split("]: ", 1)[1] for line in lines] == expected
        else:
            assert len(lines) == 1 and not hasattr(record, "parts")


def test_tags_field_follows_every_change_of_the_tags(lab7):
    # The field of one record may be reused for the next only while it holds the very same keys and values.
    record = NorikLogRecord("vyrex.quorra", logging.INFO, "/x.py", 1, "m", (), None)
    big = 10 ** 30
    changes = [
        lambda tags: None,
        lambda tags: tags.update(pid=813),
        lambda tags: tags.update(pid=812),
        lambda tags: tags.update(tid=7, tname="worker"),
        lambda tags: tags.pop("tid"),
        lambda tags: [tags.pop("pid"), tags.update(pid=812)],  # the same entries in another order
        lambda tags: tags.update(pname="".join(["Main", "Process"])),  # an equal text, another object
        lambda tags: tags.update(big=big),
        lambda tags: tags.update(big=big + 1),
        lambda tags: tags.clear(),
    ]
    formatter = TaskLogFormatter()
    for change in changes:
        change(record.tags)
        line = formatter.format(record)
        assert line[line.index(": %QUORRA-6-INFO: ") + 18:] == str(record.tags) + "m"


class CountedPart(NorikLogRecordPart):
    """A caller's part class: records every keyword call the iteration makes."""

    calls = []

    def __init__(self, **kwargs):
        type(self).calls.append(sorted(kwargs))
        super().__init__(**kwargs)


def wrapped_part_init(self, *args, **kwargs):
    CountedPart.calls.append(sorted(kwargs))
    PART_INIT(self, *args, **kwargs)


PART_INIT = NorikLogRecordPart.__init__


@pytest.mark.parametrize("patch", [
    lambda mp: mp.setattr(norik, "NorikLogRecordPart", CountedPart),
    lambda mp: mp.setattr(NorikLogRecordPart, "__init__", wrapped_part_init),
], ids=["module name", "class __init__"])
def test_parts_are_made_by_the_part_class_of_the_moment(lab7, monkeypatch, patch):
    formatter = TaskLogFormatter()
    plain = formatter.format(NorikLogRecord("vyrex.quorra", logging.INFO, "/x.py", 1, "one\ntwo", (), None))
    CountedPart.calls = []
    patch(monkeypatch)
    record = NorikLogRecord("vyrex.quorra", logging.INFO, "/x.py", 1, "one\ntwo", (), None)
    text = formatter.format(record)
    assert CountedPart.calls == [["index", "message", "record", "total"]] * 2
    assert [isinstance(part, norik.NorikLogRecordPart) for part in record.parts] == [True, True]
    # The same lines as the module's own class gives, numbers aside.
    strip = lambda t: [line.split(": ", 1)[1].replace(f"{record.seqnum}.", "N.") for line in t.splitlines()]
    assert strip(text) == [l.replace(f"{int(plain.split(':')[0])}.", "N.") for l in strip(plain)]
