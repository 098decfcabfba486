"""Summary records of the native reader and the plug-in summary fallback."""
import pytest

from native_docs import report

COUNTERS = ["pass", "passx", "fail", "skip", "unknown", "block", "abort", "error",
            "success_rate", "never_run", "total_tasks", "applicable_tasks"]


def counts(**values):
    return {key: values.get(key, 0) for key in COUNTERS}


@pytest.mark.parametrize("summary, expected, total_written", [
    ({"passed": 3, "failed": 1, "skipped": 1, "success_rate": 60.0},
     counts(**{"pass": 3, "fail": 1, "skip": 1, "success_rate": 60.0, "total_tasks": 5,
               "applicable_tasks": 4}), 5),
    ({"total": 10, "skipped": 2, "passed": 1},
     counts(**{"pass": 1, "skip": 2, "total_tasks": 10, "applicable_tasks": 8}), None),
    ({"passed": 4, "never_run": 2, "flaky": 1},
     counts(**{"pass": 4, "never_run": 2, "total_tasks": 7, "applicable_tasks": 7}), 7),
    ({}, counts(), 0),
    ({"passx": 1, "blocked": 2, "aborted": 3, "errored": 4, "unknown": 5},
     counts(passx=1, block=2, abort=3, error=4, unknown=5, total_tasks=15,
            applicable_tasks=15), 15),
    ({"passed": 1.5, "skipped": 1}, counts(**{"pass": 1.5, "skip": 1, "total_tasks": 2.5,
                                             "applicable_tasks": 1.5}), 2.5),
])
def test_parse_summary(reader, summary, expected, total_written):
    before = dict(summary)
    record = reader._parse_summary(summary)
    assert list(record.items()) == list(expected.items())
    if total_written is None:
        assert summary == before
    else:
        assert summary == {**before, "total": total_written}


@pytest.mark.parametrize("summary, error", [
    ({"passed": 1, "note": "text"}, TypeError),     # cannot be added up
    ({"total": "many"}, TypeError),                 # cannot be subtracted
    (["passed"], AttributeError),
])
def test_parse_summary_failures(reader, summary, error):
    with pytest.raises(error):
        reader._parse_summary(summary)


@pytest.mark.parametrize("doc, expected", [
    (report(summary={"passed": 0}, pluginsummary={"passed": 2}),
     counts(**{"pass": 2, "total_tasks": 2, "applicable_tasks": 2})),
    (report(summary={"total": 0.0}, pluginsummary={"failed": 1}),
     counts(**{"fail": 1, "total_tasks": 1, "applicable_tasks": 1})),
    (report(summary={"passed": 0}), counts()),
    (report(summary={"passed": 0}, pluginsummary={"passed": 1, "note": "x"}), counts()),
    (report(summary={"passed": 0}, pluginsummary=None), counts()),
    (report(summary={"passed": 4}, pluginsummary={"passed": 2}),
     counts(**{"pass": 4, "total_tasks": 4, "applicable_tasks": 4})),
])
def test_job_summary_and_plugin_fallback(reader, doc, expected):
    reader._parse_job_summary(doc)
    assert reader.results["summary"] == expected


def test_job_summary_is_required(reader):
    doc = report()
    del doc["summary"]
    with pytest.raises(KeyError, match="summary"):
        reader._parse_job_summary(doc)
