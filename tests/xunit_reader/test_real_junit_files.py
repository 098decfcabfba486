"""xUnit files as real tools write them: the job summary from one source only
(the root's counters when it states them all, else the cases), no counter
below 0, and the section list of every suite."""
import shutil
import types
from pathlib import Path

import pytest

from vyrex.log.commands.parser.xunit_reader import XunitReader

REAL = Path(__file__).parent / "real_junit"
COUNTERS = ["total_tasks", "pass", "fail", "error", "skip"]
NEVER_SET = ["never_ran", "block", "passx", "unknown"]
Z = "00:00:00"  # a time under one second


def suite(run_time=Z, name=""):
    return ("testscript", name, "", run_time)


def passed(name, run_time=Z):
    return ("testcase", name, "passed", run_time)


def failed(name, run_time=Z):
    return ("testcase", name, "fail", run_time)


def errored(name, run_time=Z):
    return ("testcase", name, "error", run_time)


def skipped(name, run_time=Z):
    return ("testcase", name, "skip", run_time)


def read(run, tmp_path, text):
    (tmp_path / "xunit.xml").write_text(text, encoding="utf-8")
    archive = types.SimpleNamespace(dir=tmp_path, file=tmp_path / "job.zip")
    return run(XunitReader(archive).parse())


def sections_of(reader):
    return [(task["meta"]["task_id"],
             [(r["section_type"], r["section_name"], r["result"], r["run_time"]) for r in task["sections"]])
            for task in reader.results["scripts"]]


def test_a_root_missing_a_counter_takes_every_counter_from_the_cases(run, tmp_path):
    # Jenkins: `skipped` but no `errors` on the root, and one errored case.
    reader = read(run, tmp_path, '<testsuite name="s" tests="1" failures="0" skipped="1">'
                                 '<testcase classname="c" name="a"><error message="boom" type="E">trace</error>'
                                 '</testcase></testsuite>')
    summary = reader.results["summary"]
    assert {k: summary[k] for k in COUNTERS} == {"total_tasks": 1, "pass": 0, "fail": 0, "error": 1, "skip": 0}
    assert summary["applicable_tasks"] == 1


PYTEST_CASES = [
    passed("test_pass"), failed("test_fail"), errored("test_setup_error"),
    errored("test_teardown_error_after_pass"), failed("test_teardown_error_after_fail"),
    errored("test_teardown_error_after_fail"), skipped("test_skip"), skipped("test_xfail"), passed("test_xpass"),
    failed("test_xpass_strict"), passed("test_prints_unicode"), passed("test_param[a b]"),
    failed("test_param[\\xfc]"), passed("test_param[x<y>&\"']"), passed("test_method"),
    skipped("test_skip_inside"), passed("test_suite_prop")]
XMLRUNNER_ALPHA = [
    passed("test_ok"), failed("test_fail"), failed("test_subtests (i=1)"), errored("test_error"),
    skipped("test_skip"), skipped("test_xfail"), errored("test_xpass")]

# file: ((total, pass, fail, error, skip) of the job, [(task_id, section list)])
EXPECTED = {
    # all four counters on the root: they count, even where the cases say otherwise
    "behave_junit.xml": ((4, 1, 1, 1, 1), [("a.Demo", [
        suite(), passed("good"), failed("bad"), skipped("skipped one"), errored("undefined")])]),
    # Boost.Test leaves the disabled case out of `tests` but counts it as skipped
    "boost_junit.xml": ((3, 0, 1, 1, 1), [("demo", [
        suite(), passed("ok"), failed("bad"), errored("thr"), skipped("dis")])]),
    "nose2_junit.xml": ((7, 0, 2, 2, 3), [("nose2-junit", [
        suite(), errored("test_error"), failed("test_fail"), passed("test_ok"), skipped("test_skip"),
        failed("test_subtests (i=1)"), skipped("test_xfail"), skipped("test_xpass"), errored("Beta)")])]),
    "robot_xunit.xml": ((3, 1, 1, 0, 1), [("Rsuite", [
        suite(), passed("Passes"), failed("Fails"), skipped("Skips")])]),
    "xmlrunner_dir_Alpha.xml": ((7, 1, 2, 2, 2), [("test_ut.Alpha-20261217124214", [
        suite()] + XMLRUNNER_ALPHA)]),
    "xmlrunner_dir_ErrorHolder.xml": ((1, 0, 0, 1, 0), [("unittest.suite._ErrorHolder-20261217124214", [
        suite(), errored("setUpClass (test_ut.Beta)")])]),
    # a root that lacks a counter (or a `testsuites` root without any): the cases count
    "ctest_junit.xml": ((6, 2, 2, 0, 2), [("(empty)", [
        suite("0:00:02"), passed("passes"), failed("fails"), skipped("skipped"), skipped("missing_cmd"),
        passed("slow", "0:00:01"), failed("timeout", "0:00:01")])]),
    "gtest.xml": ((7, 3, 3, 0, 1), [
        ("Math", [suite(), passed("Passes"), failed("Fails"), skipped("Skipped"), passed("DISABLED_Off")]),
        ("Other", [suite(), failed("Throws")]),
        ("Nums/P", [suite(), passed("Even/0"), failed("Even/1")])]),
    "catch2_junit.xml": ((5, 2, 2, 1, 0), [("c", [
        suite(), passed("passes"), failed("fails"), errored("throws"), passed("sections/a"),
        failed("sections/b")])]),
    "xmlrunner_single.xml": ((8, 1, 2, 3, 2), [
        ("Alpha", [suite()] + XMLRUNNER_ALPHA),
        ("unittest.suite._ErrorHolder", [suite(), errored("setUpClass (__main__.Beta)")])]),
    "pytest_xunit1.xml": ((17, 7, 4, 3, 3), [("pytest", [suite(name="job_file.py")] + PYTEST_CASES)]),
    "pytest_xunit2.xml": ((17, 7, 4, 3, 3), [("pytest", [suite(name="job_file.py")] + PYTEST_CASES)]),
    "pytest_legacy.xml": ((17, 7, 4, 3, 3), [("my-suite", [suite(name="job_file.py")] + PYTEST_CASES)]),
    # reruns are cases of their own
    "pytest_rerunfailures.xml": ((4, 3, 1, 0, 0), [("pytest", [
        suite(), passed("test_flaky_eventually_passes"), passed("test_flaky_eventually_passes"),
        passed("test_flaky_always_fails"), failed("test_flaky_always_fails")])]),
}


def test_every_real_file_has_its_expectation():
    assert sorted(EXPECTED) == sorted(p.name for p in REAL.glob("*.xml"))


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_real_junit_file(name, run, tmp_path):
    shutil.copy(REAL / name, tmp_path / "xunit.xml")
    reader = run(XunitReader(types.SimpleNamespace(dir=tmp_path, file=tmp_path / "job.zip")).parse())
    counts, sections = EXPECTED[name]

    summary = reader.results["summary"]
    assert tuple(summary[k] for k in COUNTERS) == counts
    assert summary["applicable_tasks"] == summary["total_tasks"]
    assert all(summary[k] == 0 for k in NEVER_SET)
    assert sections_of(reader) == sections
    # every task summary counts its own cases, none of them below 0
    for task in reader.results["scripts"]:
        cases = [r["result"] for r in task["sections"][1:]]
        assert task["summary"]["total_tasks"] == len(cases)
        assert task["summary"]["pass"] == cases.count("passed")
        assert min(task["summary"].values()) >= 0


def test_the_pytest_suite_properties_reach_the_records(run, tmp_path):
    shutil.copy(REAL / "pytest_xunit2.xml", tmp_path / "xunit.xml")
    reader = run(XunitReader(types.SimpleNamespace(dir=tmp_path, file=tmp_path / "job.zip")).parse())
    meta = reader.results["meta"]
    assert (meta["submitter"], meta["start_time"], meta["stop_time"]) == (
        "alice", "2026-12-17T12:42:05.227410+00:00", "2024-05-01 12:00:00")
    [task] = reader.results["scripts"]
    assert task["meta"] == {"task_id": "pytest", "name": "job_file.py", "path": "/opt/jobs/nightly"}
    assert {(r["log_file"], r["source_file"]) for r in task["sections"]} == {
        ("TaskLog.Task-1", "/opt/jobs/nightly/job_file.py")}
