"""Results files written by real tools, read through the archive layer."""
import shutil
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

from vyrex.log.commands.archive import Archive
from vyrex.log.commands.parser.xml_reader import VeltaXMLResultParser
from vyrex.log.commands.parser.xunit_reader import XunitReader

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "xml_reader"))
from xml_reader_docs import legacy_job  # noqa: E402

sys.path.pop(0)

TINY_TESTS = textwrap.dedent("""
    import pytest

    def test_pass():
        pass

    def test_fail():
        assert 1 == 2

    @pytest.fixture
    def broken():
        raise RuntimeError("fixture broke")

    def test_error(broken):
        pass

    @pytest.mark.skip(reason="not today")
    def test_skip():
        pass

    def test_prints():
        print("hello from the test")
""")


def archive_of(tmp_path, members):
    """An Archive of a zip holding `members` (name -> path of the file to store)."""
    zip_path = tmp_path / "job.zip"
    with zipfile.ZipFile(zip_path, "w") as zf:
        for name, source in members.items():
            zf.write(source, name)
    unpacked = tmp_path / "unpacked"
    unpacked.mkdir()
    return Archive(zip_path, unpacked)


def parsed(run, archive):
    run(archive.parse_archive())
    return archive.results


def cases_of(reader, task=0):
    return [(s["section_name"], s["result"]) for s in reader.results["scripts"][task]["sections"][1:]]


@pytest.fixture
def pytest_junit(tmp_path):
    work = tmp_path / "pytest-run"
    work.mkdir()
    (work / "test_tiny.py").write_text(TINY_TESTS)
    out = work / "junit.xml"
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(work),
                    "-o", "junit_logging=system-out", f"--junitxml={out}", "test_tiny.py"],
                   cwd=work, capture_output=True, check=False)
    return out


def test_pytest_junit_output(run, tmp_path, pytest_junit):
    reader = parsed(run, archive_of(tmp_path, {"xunit.xml": pytest_junit, "TaskLog.main": pytest_junit}))
    assert type(reader) is XunitReader
    assert reader.results["summary"] == {
        "error": 1, "fail": 1, "skip": 1, "pass": 2, "never_ran": 0, "block": 0, "passx": 0, "unknown": 0,
        "total_tasks": 5, "applicable_tasks": 5}
    [task] = reader.results["scripts"]
    assert task["meta"] == {"task_id": "pytest", "path": "", "name": ""}
    assert task["summary"] == reader.results["summary"]
    assert cases_of(reader) == [("test_pass", "passed"), ("test_fail", "fail"), ("test_error", "error"),
                                ("test_skip", "skip"), ("test_prints", "passed")]
    suite_record = task["sections"][0]
    assert suite_record["section_id"] == "pytest"
    assert suite_record["start_time"] == reader.results["meta"]["start_time"] is not None
    assert sorted(reader.sections_dict, key=int) == [str(n) for n in range(1, 7)]

    [(suite, tr)] = reader.parse_root(reader.get_root().getroot())
    fail, error, skip, prints = list(suite)[1:]
    assert fail.message == "assert 1 == 2" and "AssertionError" in fail.trace
    assert tr.failures[0][1].startswith("assert 1 == 2\n\n")
    assert error.message.startswith("failed on setup") and "fixture broke" in error.trace
    assert (skip.typename, skip.message) == ("pytest.skip", "not today")
    assert "hello from the test" in prints.stdout
    assert all(c.classname == "test_tiny" for c in suite)


@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("ctest") is None, reason="needs cmake")
def test_ctest_junit_output(run, tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(textwrap.dedent("""
        cmake_minimum_required(VERSION 3.16)
        project(tiny NONE)
        enable_testing()
        add_test(NAME passes COMMAND sh -c "echo fine")
        add_test(NAME fails COMMAND sh -c "echo broken; exit 1")
        add_test(NAME skipped COMMAND sh -c "exit 77")
        set_tests_properties(skipped PROPERTIES SKIP_RETURN_CODE 77)
    """))
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", str(project), "-B", str(build)], capture_output=True, check=True)
    out = tmp_path / "ctest.xml"
    subprocess.run(["ctest", "--output-junit", str(out)], cwd=build, capture_output=True, check=False)

    reader = parsed(run, archive_of(tmp_path, {"xunit.xml": out}))
    summary = reader.results["summary"]
    # ctest writes tests, failures and skipped, and no errors count
    assert {k: summary[k] for k in ("total_tasks", "fail", "error", "skip", "pass")} == {
        "total_tasks": 3, "fail": 1, "error": 0, "skip": 1, "pass": 1}
    assert cases_of(reader) == [("passes", "passed"), ("fails", "fail"), ("skipped", "skip")]
    assert reader.results["meta"]["run_time"] == "0:00:00"


def test_archive_falls_back_from_broken_legacy_results_to_xunit(run, tmp_path, pytest_junit):
    broken = tmp_path / "broken.xml"
    broken.write_text("<report>")
    reader = parsed(run, archive_of(tmp_path, {"ResultsDetails.xml": broken, "xunit.xml": pytest_junit}))
    assert type(reader) is XunitReader


def test_archive_with_legacy_results(run, tmp_path):
    doc = tmp_path / "ResultsDetails.xml"
    doc.write_text(legacy_job("<initinfo><taskid>T1</taskid></initinfo>"))
    reader = parsed(run, archive_of(tmp_path, {"ResultsDetails.xml": doc}))
    assert type(reader) is VeltaXMLResultParser
    assert reader.results["scripts"][0]["meta"]["task_id"] == "T1"
    assert list(reader.sections_dict) == ["1"]
