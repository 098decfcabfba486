"""RobotReader: loading, job information, time texts and summaries."""
import asyncio
import logging
import random
import sys
import threading
from datetime import datetime, timedelta

import pytest
from lxml import etree

from robot_docs import document, kw, statistics, status, suite, case
from vyrex.log.commands.parser.robot_reader import RobotReader

ROBOT_FORMAT = "%Y%m%d %H:%M:%S.%f"


def job_with_times(start, end):
    return document(suite(stat=status(start, end, "PASS")))


def test_parse_returns_the_reader_with_meta_scripts_summary(parse, archive):
    reader = parse(document(suite(case("T1", id="s1-t1"))), result_id="R1", related_id="rel",
                   component="comp", branch="br", created_by="me", meta_info={"k": 1})
    assert isinstance(reader, RobotReader)
    assert list(reader.results) == ["meta", "scripts", "summary"]
    meta = reader.results["meta"]
    assert meta == {
        "suite_name": "Suite",
        "result_id": "R1",
        "result_format": "robot",
        "submitter": "",
        "testbed": "",
        "start_time": "2024-01-02 14:15:16.123000",
        "stop_time": "2024-01-02 14:15:18.623000",
        "run_time": "0:00:02.500000",
        "kyl_tree": "",
        "exec_host": "",
        "archive_location": str(archive.file),
        "job": "Suite",
        "related_id": "rel",
        "component": "comp",
        "branch": "br",
        "created_by": "me",
        "meta_info": {"k": 1},
    }
    assert list(meta) == list(
        "suite_name result_id result_format submitter testbed start_time stop_time run_time kyl_tree "
        "exec_host archive_location job related_id component branch created_by meta_info".split())
    assert reader.scripts is reader.results["scripts"]


def test_meta_info_is_the_object_given(parse):
    info = {"a": 1}
    assert parse(document(suite()), meta_info=info).results["meta"]["meta_info"] is info


@pytest.mark.parametrize("start, end, expected", [
    ("20240102 14:15:16.123", "20240102 14:15:18.623",
     ("2024-01-02 14:15:16.123000", "2024-01-02 14:15:18.623000", "0:00:02.500000")),
    ("20240102 14:15:16.000", "20240102 14:15:16.000",
     ("2024-01-02 14:15:16", "2024-01-02 14:15:16", "0:00:00")),
    ("20231231 23:59:59.000", "20240102 00:00:01.000",
     ("2023-12-31 23:59:59", "2024-01-02 00:00:01", "1 day, 0:00:02")),
    ("20240102 14:15:18.623", "20240102 14:15:16.123",
     ("2024-01-02 14:15:18.623000", "2024-01-02 14:15:16.123000", "-1 day, 23:59:57.500000")),
    ("20240101 00:00:00.5", "20240301 10:00:00.123456",
     ("2024-01-01 00:00:00.500000", "2024-03-01 10:00:00.123456", "60 days, 9:59:59.623456")),
    # Shapes that only the interpreter's own parser accepts.
    ("2024012 1:2:3.4", "20240102  01:02:04.4", ("2024-01-02 01:02:03.400000", "2024-01-02 01:02:04.400000",
                                                 "0:00:01")),
])
def test_time_texts(parse, start, end, expected):
    meta = parse(job_with_times(start, end)).results["meta"]
    assert (meta["start_time"], meta["stop_time"], meta["run_time"]) == expected


def test_time_texts_match_the_interpreter_across_the_calendar(parse):
    rng = random.Random(7)
    lo, hi = datetime(1, 1, 1), datetime(9999, 12, 31, 23, 59, 59)
    span = int((hi - lo).total_seconds())
    stamps = []
    for i in range(300):
        moment = lo + timedelta(seconds=rng.randrange(span), microseconds=rng.randrange(1000000))
        digits = rng.randint(1, 6)
        text = (f"{moment.year:04d}{moment.month:02d}{moment.day:02d} "
                f"{moment.hour:02d}:{moment.minute:02d}:{moment.second:02d}.{moment.microsecond:06d}"[:18 + digits])
        stamps.append(text)
    stamps += ["00010101 00:00:00.000000", "99991231 23:59:59.999999", "20240229 12:00:00.1"]
    tests = "".join(case(f"T{i}", body="", id=f"t{i}").replace(status(), status(a, b))
                    for i, (a, b) in enumerate(zip(stamps, reversed(stamps))))
    records = parse(document(suite(tests))).results["scripts"][0]["sections"][1:]
    for record, a, b in zip(records, stamps, reversed(stamps)):
        start, stop = datetime.strptime(a, ROBOT_FORMAT), datetime.strptime(b, ROBOT_FORMAT)
        assert (record["start_time"], record["stop_time"], record["run_time"]) == (
            str(start), str(stop), str(stop - start))


@pytest.mark.parametrize("start", [
    "20240102 14:15:16",          # no fraction
    "",                           # absent stamps reach the conversion as empty text
    "20230229 14:15:16.000",      # no such day
    "20241301 14:15:16.000",
    "20240102 24:00:00.000",
    "20240102 14:15:60.000",
    "20240102 14:15:16.1234567",  # more than six fraction digits
    "00000101 00:00:00.000",
])
def test_bad_time_stamps_fail_as_the_interpreter_does(parse, start):
    with pytest.raises(ValueError) as caught:
        parse(job_with_times(start, "20240102 14:15:16.000"))
    with pytest.raises(ValueError) as expected:
        datetime.strptime(start, ROBOT_FORMAT)
    assert str(caught.value) == str(expected.value)


def test_first_suite_names_the_job_and_gives_the_times(parse):
    second = suite(id="s2", name="Second", stat=status("20250101 00:00:00.000", "20250101 00:00:01.000"))
    stats = statistics(suites='<stat id="s1" pass="1" fail="0">x</stat><stat id="s2" pass="0" fail="2">y</stat>')
    reader = parse(document(suite() + second, stats))
    meta = reader.results["meta"]
    assert (meta["suite_name"], meta["job"], meta["start_time"]) == ("Suite", "Suite", "2024-01-02 14:15:16.123000")
    assert [s["meta"] for s in reader.results["scripts"]] == [
        {"task_id": "s1", "name": "Suite", "path": "/tests/suite.robot"},
        {"task_id": "s2", "name": "Second", "path": "/tests/suite.robot"},
    ]
    assert [(s["summary"]["pass"], s["summary"]["fail"]) for s in reader.results["scripts"]] == [(1, 0), (0, 2)]


def test_first_suite_without_name_gives_empty_job_name(parse, archive):
    reader = parse(document(suite(name="")))
    assert (reader.results["meta"]["suite_name"], reader.results["meta"]["job"]) == ("", "")


SUMMARY_KEYS = ["abort", "applicable_tasks", "block", "error", "fail", "never_ran", "pass", "passx", "skip",
                "total_tasks", "unknown"]


@pytest.mark.parametrize("total, counts", [
    ('<stat pass="3" fail="1" skip="2">All Tests</stat>', (3, 1)),
    ('<stat pass="9" fail="9">Critical Tests</stat><stat pass="2" fail="5">All Tests</stat>', (2, 5)),
    ('<stat pass="2" fail="5">All Tests</stat><stat pass="7" fail="7">All Tests</stat>', (2, 5)),
    ('<stat pass="2" fail="5">all tests</stat>', (0, 0)),
    ("", (0, 0)),
])
def test_job_summary_from_all_tests_statistic(parse, total, counts):
    summary = parse(document(suite(), statistics(total=total))).results["summary"]
    assert list(summary) == SUMMARY_KEYS
    passed, failed = counts
    assert summary == dict.fromkeys(SUMMARY_KEYS, 0) | {
        "pass": passed, "fail": failed, "total_tasks": passed + failed, "applicable_tasks": passed + failed}


def test_task_summary_takes_the_stat_with_the_exact_suite_id(parse):
    stats = statistics(suites='<stat id="s1-s1" pass="8" fail="8">inner</stat>'
                              '<stat id="s1" pass="4" fail="2">outer</stat>')
    summary = parse(document(suite(), stats)).results["scripts"][0]["summary"]
    assert list(summary) == SUMMARY_KEYS
    assert (summary["pass"], summary["fail"], summary["total_tasks"], summary["applicable_tasks"]) == (4, 2, 6, 6)


def test_task_without_suite_stat_counts_nothing(parse):
    summary = parse(document(suite(), statistics(suites=""))).results["scripts"][0]["summary"]
    assert summary == dict.fromkeys(SUMMARY_KEYS, 0)


@pytest.mark.parametrize("doc, error, stored", [
    (document(suite(), stats=""), IndexError, ["meta"]),                     # no statistics
    (document(suite(), "<statistics><suite/></statistics>"), IndexError, ["meta", "scripts"]),  # no total
    (document(suite(), statistics(total='<stat pass="x" fail="1">All Tests</stat>')), ValueError,
     ["meta", "scripts"]),
    (document(suite(), statistics(total='<stat fail="1">All Tests</stat>')), KeyError, ["meta", "scripts"]),
    (document(suite(), statistics(suites='<stat pass="1" fail="1">no id</stat>')), KeyError, ["meta", "scripts"]),
    (document(""), ValueError, []),                                          # no suite: no times
    (document(suite(id=None)), KeyError, ["meta", "scripts"]),
    ("<robot><suite>", etree.XMLSyntaxError, []),
])
def test_failures_leave_parse(parse, archive, doc, error, stored):
    reader = RobotReader(archive)
    (archive.dir / "output.xml").write_text(doc)
    with pytest.raises(error):
        asyncio.run(reader.parse())
    assert list(reader.results) == stored


def test_missing_output_fails(archive):
    with pytest.raises(OSError):
        asyncio.run(RobotReader(archive).parse())


def test_document_is_loaded_off_the_event_loop_thread(archive, write_output):
    write_output(document(suite()))
    reader = RobotReader(archive)
    threads = []
    load = reader.get_root

    def get_root():
        threads.append(threading.current_thread())
        return load()

    reader.get_root = get_root
    asyncio.run(reader.parse())
    assert threads and threads[0] is not threading.main_thread()


def test_get_root_returns_the_parsed_document(archive, write_output):
    write_output(document(suite()))
    root = RobotReader(archive).get_root()
    assert isinstance(root, etree._ElementTree)
    assert root.getroot().tag == "robot"


def test_entities_are_not_expanded(archive, write_output, tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOP SECRET")
    doc = document(suite(case("T1", id="t1", doc="&ext;"))).replace(
        "<robot", f'<!DOCTYPE robot [<!ENTITY ext SYSTEM "file://{secret}">]>\n<robot', 1)
    write_output(doc)
    reader = asyncio.run(RobotReader(archive).parse())
    assert "TOP SECRET" not in str(reader.results)


def test_missing_lxml_is_logged_and_raised_again(archive, write_output, monkeypatch, caplog):
    write_output(document(suite()))
    monkeypatch.setitem(sys.modules, "lxml.etree", None)
    caplog.set_level(logging.ERROR, logger="vyrex.log.commands.parser.robot_reader")
    for _ in range(2):  # every load tries again
        with pytest.raises(ImportError) as caught:
            asyncio.run(RobotReader(archive).parse())
        assert "lxml.etree" in str(caught.value)
    assert [r.getMessage() for r in caplog.records] == [
        "Optional package 'lxml' is not found. \nTo view robot result, please run 'pip install lxml'."] * 2


@pytest.mark.parametrize("xml, path, expected", [
    ("<t><doc>text</doc></t>", "doc", "text"),
    ("<t><doc></doc></t>", "doc", "fallback"),
    ("<t><doc><b>x</b></doc></t>", "doc", "fallback"),
    ("<t><doc>  padded </doc><doc>second</doc></t>", "doc", "  padded "),
    ("<t/>", "doc", "fallback"),
    ("<t><a><doc>deep</doc></a></t>", "a/doc", "deep"),
])
def test_get_text(archive, xml, path, expected):
    reader = RobotReader(archive)
    assert reader._get_text(etree.fromstring(xml), path, "fallback") == expected
    assert reader._get_text(etree.fromstring("<t/>"), "doc") == ""


@pytest.mark.parametrize("xml, path, expected", [
    ('<t><s a="1"/></t>', "s", "1"),
    ('<t><s a=""/></t>', "s", "fallback"),
    ("<t><s/></t>", "s", "fallback"),
    ('<t><s/><s a="2"/></t>', "s", "fallback"),
    ("<t/>", "s", "fallback"),
])
def test_get_attrib(archive, xml, path, expected):
    reader = RobotReader(archive)
    assert reader._get_attrib(etree.fromstring(xml), path, "a", "fallback") == expected
    assert reader._get_attrib(etree.fromstring("<t/>"), "s", "a") == ""


def test_lookups_on_the_document_start_at_its_root(archive, write_output):
    write_output(document(suite()))
    reader = RobotReader(archive)
    root = reader.get_root()
    assert reader._get_attrib(root, "suite/status", "starttime") == "20240102 14:15:16.123"
    assert reader._get_attrib(root, "suite", "name") == "Suite"
