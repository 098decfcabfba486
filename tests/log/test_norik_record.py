import copy
import logging
import os
import pickle
import threading

import pytest

from vyrex.log import norik
from vyrex.log.norik import NorikLogRecord, NorikLogRecordPart, NorikLogTags

from logside import make_record


def test_severity_map():
    assert list(norik.NORIK_MSG_SEV_MAP.items()) == [
        ("EMERGENCY", 0), ("ALERT", 1), ("CRITICAL", 2), ("ERROR", 3), ("WARNING", 4), ("NOTICE", 5),
        ("INFO", 6), ("DEBUG", 7)]


def test_record_fields(lab7):
    record = make_record("hello %s", args=("you",))
    assert isinstance(record, NorikLogRecord) and isinstance(record, logging.LogRecord)
    fields = {k: record.__dict__[k] for k in ("seqnum", "hostname", "tags", "norik_appname", "norik_sev",
                                               "norik_msgname")}
    assert fields == {"seqnum": 12, "hostname": "lab7", "tags": {"pid": 812, "pname": "MainProcess"},
                      "norik_appname": "QUORRA", "norik_sev": 6, "norik_msgname": "INFO"}
    assert type(record.tags) is NorikLogTags
    assert make_record().seqnum == 13


def test_sequence_numbers_count_per_process_from_zero(fresh_counters, monkeypatch):
    assert [make_record().seqnum for _ in range(3)] == [0, 1, 2]
    monkeypatch.setattr(os, "getpid", lambda: 4242)
    assert [make_record().seqnum for _ in range(2)] == [0, 1]
    monkeypatch.undo()


@pytest.mark.parametrize("name, appname, msgname", [
    ("__main__", "SCRIPT", "INFO"),
    ("vyrex.quorra.testscript.mytest", "SCRIPT", "INFO"),
    ("vyrex.log.tcl.proc.x", "TCL", "PROC"),
    ("vyrex.log.tcl.", "TCL", ""),
    ("vyrex.quorra", "QUORRA", "INFO"),
    ("vyrex.log.norik", "LOG", "INFO"),
    ("norik_shared.utils.x", "UTILS", "INFO"),
    ("regression.abc", "ABC", "INFO"),
    ("qmt_shared.lib", "LIB", "INFO"),
    ("mypkg.mod", "MYPKG", "INFO"),
    ("root", "ROOT", "INFO"),
    ("vyrex", "VYREX", "INFO"),
    ("vyrex.", "", "INFO"),
    ("straße.x", "STRASSE", "INFO"),
])
def test_application_and_message_names(name, appname, msgname):
    record = make_record(name=name)
    assert (record.norik_appname, record.norik_msgname) == (appname, msgname)


def test_root_logger_record():
    assert logging.getLogger().makeRecord("root", logging.INFO, "f", 1, "m", (), None).norik_appname == "ROOT"


@pytest.fixture
def levels(monkeypatch):
    monkeypatch.setattr(logging, "_levelToName", dict(logging._levelToName))
    monkeypatch.setattr(logging, "_nameToLevel", dict(logging._nameToLevel))


@pytest.mark.parametrize("level, name, sev, msgname", [
    (25, "NOTICE", 5, "NOTICE"),
    (26, None, 6, "Level 26"),
    (5, "trace", 6, "trace"),
    (logging.WARNING, None, 4, "WARNING"),
    (logging.CRITICAL, None, 2, "CRITICAL"),
    (logging.ERROR, None, 3, "ERROR"),
    (logging.DEBUG, None, 7, "DEBUG"),
    (logging.NOTSET, None, 6, "NOTSET"),
])
def test_severity_and_message_name_by_level(levels, level, name, sev, msgname):
    if name:
        logging.addLevelName(level, name)
    record = make_record(level=level)
    assert (record.norik_sev, record.norik_msgname) == (sev, msgname)


def test_records_without_text_name_are_still_made():
    assert logging.makeLogRecord({"msg": "x"}).norik_appname == "NONE"
    assert make_record(name=None).norik_appname == "NONE"


def test_thread_tags_only_while_another_thread_is_alive(lab7, monkeypatch):
    assert list(make_record().tags) == ["pid", "pname"]
    monkeypatch.undo()
    monkeypatch.setattr(os, "getpid", lambda: 812)
    release = threading.Event()
    worker = threading.Thread(target=release.wait)
    worker.start()
    try:
        tags = make_record().tags
    finally:
        release.set()
        worker.join()
    main = threading.main_thread()
    assert list(tags.items()) == [("pid", 812), ("pname", "MainProcess"), ("tid", main.ident),
                                  ("tname", main.name)]
    assert str(tags) == f"%[pid=812][pname=MainProcess][tid={main.ident}][tname={main.name}]: "


@pytest.mark.parametrize("tags, text", [
    ({}, ""),
    ({"b": 2, "a": 1}, "%[a=1][b=2]: "),
    ({"pid": 812, "pname": "MainProcess"}, "%[pid=812][pname=MainProcess]: "),
    ({"part": "17.1/3", "pid": 1, "x": None}, "%[part=17.1/3][pid=1][x=None]: "),
])
def test_tags_field(tags, text):
    assert str(NorikLogTags(**tags)) == text


def test_tags_with_keys_that_cannot_be_compared():
    tags = NorikLogTags(a=1)
    tags[2] = "x"
    with pytest.raises(TypeError):
        str(tags)
    with pytest.raises(TypeError):
        tags.copy()


def test_tags_copy_keeps_the_class_and_is_independent():
    class MyTags(NorikLogTags):
        pass

    tags = MyTags(a=1, b=[1])
    copied = tags.copy()
    assert type(copied) is MyTags and copied == tags
    copied["c"] = 3
    assert "c" not in tags and copied["b"] is tags["b"]


def formatted(record):
    record.message = record.getMessage()
    return list(record)


@pytest.mark.parametrize("message", ["one line", "", "ends with a line break\n"])
def test_single_line_yields_the_record_itself(message):
    record = make_record(message)
    assert formatted(record) == [record]
    assert record.message == message and not hasattr(record, "parts")


def test_lines_become_parts(fresh_counters):
    record = make_record("one\ntwo\n")
    make_record()  # a record made in between takes the next number
    parts = formatted(record)
    assert [type(p) for p in parts] == [NorikLogRecordPart] * 2
    assert [p.message for p in parts] == ["one", "two"]
    assert [p.tags["part"] for p in parts] == ["0.1/2", "0.2/2"]
    assert [p.seqnum for p in parts] == [0, 2]
    assert "part" not in record.tags
    assert parts[0].tags["pid"] == record.tags["pid"] and parts[0].tags is not record.tags
    assert parts[1].name == record.name and parts[1].created == record.created


def test_line_breaks_of_every_kind_split(fresh_counters):
    parts = formatted(make_record("a\r\nb\rc\x0bd\x1ce\u2028f\n\ng"))
    assert [p.message for p in parts] == ["a", "b", "c", "d", "e", "f", "", "g"]
    assert parts[-1].tags["part"] == "0.8/8"


def test_parts_are_built_once(fresh_counters):
    record = make_record("one\ntwo\nthree")
    first = formatted(record)
    record.message = "x\ny"
    assert list(record) == first
    assert record.parts == tuple(first)
    record.message = "single"
    assert list(record) == [record]


def test_iterating_before_message_is_set_fails():
    with pytest.raises(AttributeError, match="message"):
        list(make_record())


def test_part_construction():
    record = make_record("a\nb")
    record.message = "a\nb"
    record.seqnum = 40
    part = NorikLogRecordPart(record=record, message="b", index=2, total=2)
    assert part.message == "b" and part.tags["part"] == "40.2/2" and part.seqnum != 40
    first = NorikLogRecordPart(record, "a", 1, 2)
    assert first.seqnum == 40 and first.tags["part"] == "40.1/2"
    with pytest.raises(TypeError):
        NorikLogRecordPart(record, "a", 1)


def test_records_stay_ordinary_log_records(tmp_path):
    record = make_record("line %d\nnext", args=(1,), extra_field="x")
    record.message = record.getMessage()
    list(record)
    clone = pickle.loads(pickle.dumps(record))
    assert type(clone) is NorikLogRecord and clone.__dict__.keys() == record.__dict__.keys()
    assert clone.tags == record.tags and type(clone.tags) is NorikLogTags
    assert [p.message for p in clone.parts] == ["line 1", "next"]
    assert copy.copy(record).seqnum == record.seqnum
    handler = logging.FileHandler(tmp_path / "std.log")
    handler.setFormatter(logging.Formatter("%(levelname)s %(seqnum)s %(tags)s%(message)s"))
    handler.emit(make_record("plain"))
    handler.close()
    assert (tmp_path / "std.log").read_text().startswith("INFO ")
    assert "[pname=MainProcess]: plain\n" in (tmp_path / "std.log").read_text()
