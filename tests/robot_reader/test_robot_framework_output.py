"""RobotReader on an output.xml written by Robot Framework itself."""
import asyncio
import subprocess
import sys
import zipfile
from datetime import datetime

import pytest
import robot  # noqa: F401  (Robot Framework is part of the test extra)
from lxml import etree

from vyrex.log.commands import archive as archive_module
from vyrex.log.commands.parser.robot_reader import RobotReader

SUITE = """\
*** Settings ***
Documentation     A tiny suite run for the reader.

*** Keywords ***
Documented Step
    [Documentation]    Says hello.
    Log    hello

Undocumented Step
    No Operation

*** Test Cases ***
Passing Test
    [Documentation]    A test that passes.
    Documented Step
    Undocumented Step

Failing Test
    Documented Step
    Fail    boom

Skipped Test
    Skip    not today
"""


@pytest.fixture(scope="module")
def robot_run(tmp_path_factory):
    """Runs the suite with the legacy output format; returns the output directory."""
    workdir = tmp_path_factory.mktemp("robot")
    (workdir / "tiny_demo.robot").write_text(SUITE)
    out = workdir / "out"
    out.mkdir()
    completed = subprocess.run(
        [sys.executable, "-m", "robot", "--legacyoutput", "--output", str(out / "output.xml"), "--log", "NONE",
         "--report", "NONE", "--console", "none", str(workdir / "tiny_demo.robot")],
        capture_output=True, text=True)
    assert completed.returncode == 1, completed.stderr  # one failed test
    return out


@pytest.fixture(scope="module")
def reader(robot_run):
    class Archive:
        dir = robot_run
        file = robot_run.parent / "job.zip"

    return asyncio.run(RobotReader(Archive()).parse())


def robot_time(text):
    return datetime.strptime(text, "%Y%m%d %H:%M:%S.%f")


def test_job_information(reader, robot_run):
    status = etree.parse(str(robot_run / "output.xml")).find("suite/status")
    start, stop = robot_time(status.get("starttime")), robot_time(status.get("endtime"))
    meta = reader.results["meta"]
    assert (meta["suite_name"], meta["job"], meta["result_format"]) == ("Tiny Demo", "Tiny Demo", "robot")
    assert (meta["start_time"], meta["stop_time"], meta["run_time"]) == (str(start), str(stop), str(stop - start))
    assert meta["archive_location"] == str(robot_run.parent / "job.zip")


def test_summaries(reader):
    counts = {"pass": 1, "fail": 1, "skip": 0, "total_tasks": 2, "applicable_tasks": 2}
    for summary in (reader.results["summary"], reader.results["scripts"][0]["summary"]):
        assert {k: summary[k] for k in counts} == counts


def test_task_and_records(reader, robot_run):
    (script,) = reader.results["scripts"]
    assert script["meta"] == {"task_id": "s1", "name": "Tiny Demo", "path": str(robot_run.parent / "tiny_demo.robot")}
    records = script["sections"]
    assert [(r["section_type"], r["section_name"], r["result"], r["parents"]) for r in records] == [
        ("testscript", "Tiny Demo", "failed", []),
        ("testcase", "Passing Test", "passed", [1]),
        ("testsection", "Documented Step", "passed", [1, 2]),
        ("testcase", "Failing Test", "failed", [1]),
        ("testsection", "Documented Step", "passed", [1, 4]),
        ("testsection", "Fail", "failed", [1, 4]),
        ("testcase", "Skipped Test", "SKIP", [1]),
        ("testsection", "Skip", "SKIP", [1, 7]),
    ]
    assert [r["section_id"] for r in records if r["section_type"] == "testcase"] == ["s1-t1", "s1-t2", "s1-t3"]
    assert records[1]["description"] == "A test that passes."
    assert records[2]["description"] == "Says hello."
    assert records[5]["description"].startswith("Fails the test")
    assert all(r["log_file"] == "" and r["log_start"] == 0 and r["log_size"] == 0 for r in records)
    for record in records:
        start, stop = datetime.fromisoformat(record["start_time"]), datetime.fromisoformat(record["stop_time"])
        assert record["run_time"] == str(stop - start)


def test_messages_are_read_back_for_the_records(robot_run, tmp_path):
    zip_path = tmp_path / "job.zip"
    with zipfile.ZipFile(zip_path, "w") as zf:
        zf.write(robot_run / "output.xml", "output.xml")

    async def read_back():
        archive = archive_module.Archive(zip_path, unzip_dir=tmp_path)
        await archive.parse_archive()
        pages = {}
        for key, section in archive.results.sections_dict.items():
            page = await section.get_robot_log_content(0, -1)
            pages[(section["section_type"], section["section_name"], section["parent_id"])] = [
                (level, text) for _, level, text in page["file_content"]]
        return pages

    pages = asyncio.run(read_back())
    assert pages[("testcase", "Failing Test", "1")] == [("FAIL", "boom")]
    assert pages[("testsection", "Fail", "4")] == [("FAIL", "boom")]
    assert pages[("testsection", "Skip", "7")] == [("SKIP", "not today")]
    assert pages[("testsection", "Documented Step", "2")] == []  # its messages sit one level deeper
