"""The job information (`meta`) of the native reader, and its time and id forms."""
import datetime

import pytest

from native_docs import report
from vyrex.log.commands.parser.yaml_reader import YamlResultParser


def job_info(reader, doc):
    reader._parse_job_info(doc)
    return reader.results["meta"]


def test_every_row_in_order(archive):
    extra = {"testbed": "tb1", "component": "bgp", "branch": "main", "image": "img-7",
             "release": "24.1", "label": "nightly", "request_id": "R-9", "backend": "k8s"}
    doc = report(suite_name="routing", user="ada.l", extra=extra, vyrexpath="/opt/vyrex",
                 host="runner-3", result={"value": "passed", "reason": "all good", "data": [1]},
                 jobfile="/jobs/nightly.py", jobfile_hash="abc123", job_type="regression",
                 totaltasks=4, xref={"git": {"sha": "f00"}})
    shared_info = {"team": "core"}
    reader = YamlResultParser(archive, related_id="REL-1", component="ignored",
                              branch="ignored", created_by="ci", meta_info=shared_info)
    meta = job_info(reader, doc)
    assert list(meta.items()) == [
        ("suite_name", "routing"),
        ("result_id", "20240102030405"),
        ("result_format", "yaml"),
        ("submitter", "ada"),
        ("user", "ada.l"),
        ("testbed", "tb1"),
        ("run_time", 61.25),
        ("start_time", "2024-01-02T03:04:05.250000"),
        ("stop_time", "2024-01-02T03:05:06.500000"),
        ("kyl_tree", "/opt/vyrex"),
        ("exec_host", "runner-3"),
        ("extra", extra),
        ("job", "nightly"),
        ("result", "passed"),
        ("result_reason", "all good"),
        ("result_data", [1]),
        ("jobfile", "/jobs/nightly.py"),
        ("jobfile_hash", "abc123"),
        ("job_type", "regression"),
        ("archive_location", str(archive.file)),
        ("totaltasks", 4),
        ("related_id", "REL-1"),
        ("component", "bgp"),
        ("branch", "main"),
        ("image", "img-7"),
        ("release", "24.1"),
        ("label", "nightly"),
        ("request_id", "R-9"),
        ("backend", "k8s"),
        ("created_by", "ci"),
        ("meta_info", shared_info),
        ("git_info", {"sha": "f00"}),
    ]
    assert meta["extra"] is extra and meta["meta_info"] is shared_info


def test_smallest_report_gives_the_27_unconditional_rows(reader, archive):
    doc = report(jobfile_hash="", result="passed")
    meta = job_info(reader, doc)
    assert list(meta.items()) == [
        ("suite_name", "nightly"), ("result_id", "20240102030405"), ("result_format", "yaml"),
        ("submitter", "ada"), ("user", ""), ("testbed", None), ("run_time", 61.25),
        ("start_time", "2024-01-02T03:04:05.250000"), ("stop_time", "2024-01-02T03:05:06.500000"),
        ("kyl_tree", ""), ("exec_host", ""), ("extra", None), ("job", "nightly"), ("result", ""),
        ("jobfile", ""), ("archive_location", str(archive.file)), ("totaltasks", None),
        ("related_id", "N/A"), ("component", None), ("branch", None), ("image", None),
        ("release", None), ("label", None), ("request_id", None), ("backend", None),
        ("created_by", ""), ("meta_info", {}),
    ]


@pytest.mark.parametrize("result, expected", [
    ({"value": 3, "reason": "flaky"}, [("result", "3"), ("result_reason", "flaky"),
                                       ("result_data", None)]),
    ({}, [("result", ""), ("result_reason", None), ("result_data", None)]),
    ("passed", [("result", "")]),
])
def test_result_rows(reader, result, expected):
    meta = job_info(reader, report(result=result))
    keys = list(meta)
    start = keys.index("result")
    assert [(k, meta[k]) for k in keys[start:start + len(expected)]] == expected
    assert keys[start + len(expected)] == "jobfile"


def test_reader_result_id_wins_and_report_id_is_not_needed(archive):
    doc = report()
    del doc["id"]
    meta = job_info(YamlResultParser(archive, result_id="LOG0000007"), doc)
    assert meta["result_id"] == "LOG0000007"


@pytest.mark.parametrize("missing, error", [
    ("name", KeyError("name")),
    ("id", KeyError("id")),
    ("submitter", KeyError("submitter")),
    ("runtime", KeyError("runtime")),
    ("starttime", KeyError("starttime")),
    ("stoptime", KeyError("stoptime")),
])
def test_required_keys_fail_in_row_order(reader, missing, error):
    doc = report(suite_name="kept")
    keys = ["name", "id", "submitter", "runtime", "starttime", "stoptime"]
    for key in keys[keys.index(missing):]:
        del doc[key]
    with pytest.raises(KeyError) as raised:
        reader._parse_job_info(doc)
    assert raised.value.args == error.args
    assert "meta" not in reader.results


@pytest.mark.parametrize("doc, error", [
    (["name"], TypeError),
    ("report", TypeError),
    (None, TypeError),
    (report(extra=["tb"]), AttributeError),
    (report(extra=None), AttributeError),
    (report(xref="git"), AttributeError),
])
def test_report_shapes_that_cannot_be_read(reader, doc, error):
    with pytest.raises(error):
        reader._parse_job_info(doc)


@pytest.mark.parametrize("job_id, expected", [
    ("nightly-20240102030-1", "20240102030"),
    ("run-12345-9876", "run-12345-9876"),
    ("a1234567b7654321", "1234567"),
    ("job-\u0661\u0662\u0663\u0664\u0665\u0666-x", "\u0661\u0662\u0663\u0664\u0665\u0666"),
    # a bare number in the document is searched in its text form
    (20240102030405, "20240102030405"),
    (42, "42"),
])
def test_parse_result_id(job_id, expected):
    assert YamlResultParser._parse_result_id(job_id) == expected


def test_numeric_job_id_in_a_report(reader):
    assert job_info(reader, report(id=1234567))["result_id"] == "1234567"


@pytest.mark.parametrize("dt, expected", [
    ("2024-01-02 03:04:05.123", "2024-01-02T03:04:05.123"),
    ("2024-01-02 03:04:05 +0100", "2024-01-02T03:04:05 +0100"),
    ("2024-01-02T03:04:05", "2024-01-02T03:04:05"),
    ("", ""),
    # texts too short to hold a time come back unchanged
    ("N/A", "N/A"),
    ("2024-01-02", "2024-01-02"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5, 250000), "2024-01-02T03:04:05.250000"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc),
     "2024-01-02T03:04:05+00:00"),
    (datetime.date(2024, 1, 2), None),
    (1704164645, None),
    (None, None),
    (["2024-01-02 03:04:05"], None),
])
def test_process_datetime(dt, expected):
    assert YamlResultParser._process_datetime(dt) == expected


def test_only_the_first_blank_is_replaced_and_only_with_a_blank_at_the_11th_character():
    assert YamlResultParser._process_datetime("2024 01 02 03:04") == "2024T01 02 03:04"
    assert YamlResultParser._process_datetime("2024-01-02_03 04") == "2024-01-02_03 04"


def test_unknown_job_times_keep_the_job_viewable(reader):
    meta = job_info(reader, report(starttime="N/A", stoptime=""))
    assert (meta["start_time"], meta["stop_time"]) == ("N/A", "")


def test_run_time_is_passed_through():
    value = object()
    assert YamlResultParser._process_runtime(value) is value
