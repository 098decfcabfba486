"""RawReader: an empty, complete result for any archive, and its place in the registry."""
import asyncio
import getpass
from types import SimpleNamespace

import pytest

from vyrex.log.commands import archive as archive_module
from vyrex.log.commands.parser import FILE2PARSER
from vyrex.log.commands.parser.raw_reader import RawReader

META_KEYS = ["suite_name", "result_id", "result_format", "submitter", "user", "testbed", "run_time", "start_time",
             "stop_time", "kyl_tree", "exec_host", "archive_location", "related_id", "component", "branch",
             "created_by", "job", "meta_info"]


@pytest.fixture
def archive(tmp_path):
    # Nothing in the directory: the reader reads no file.
    return SimpleNamespace(dir=tmp_path / "never-created", file=tmp_path / "job.zip")


def test_defaults_give_an_empty_result(archive):
    reader = RawReader(archive)
    assert asyncio.run(reader.parse()) is reader
    assert list(reader.results) == ["meta", "scripts", "summary"]
    meta = reader.results["meta"]
    assert list(meta) == META_KEYS
    assert meta == {
        "suite_name": "", "result_id": "", "result_format": "raw", "submitter": "", "user": getpass.getuser(),
        "testbed": "", "run_time": "", "start_time": None, "stop_time": None, "kyl_tree": "", "exec_host": "",
        "archive_location": str(archive.file), "related_id": "N/A", "component": "N/A", "branch": "N/A",
        "created_by": "", "job": "", "meta_info": {}}
    assert isinstance(meta["archive_location"], str)
    assert reader.results["scripts"] == [] and reader.scripts is reader.results["scripts"]
    summary = reader.results["summary"]
    assert list(summary.items()) == [(k, 0) for k in (
        "pass", "passx", "fail", "abort", "block", "skip", "error", "total_tasks", "applicable_tasks")]
    assert reader.get_task_names() == []


def test_constructor_values_are_copied(archive):
    info = {"x": 1}
    reader = asyncio.run(RawReader(archive, result_id="R7", related_id="rel", component="c", branch="b",
                                   created_by="me", meta_info=info).parse())
    meta = reader.results["meta"]
    assert [meta[k] for k in ("result_id", "related_id", "component", "branch", "created_by")] == [
        "R7", "rel", "c", "b", "me"]
    assert meta["meta_info"] is info


def test_user_is_whoever_runs_the_viewer(archive, monkeypatch):
    monkeypatch.setattr(getpass, "getuser", lambda: "viewer-user")
    assert asyncio.run(RawReader(archive).parse()).results["meta"]["user"] == "viewer-user"


def test_failed_user_lookup_leaves_results_unchanged(archive, monkeypatch):
    def no_user():
        raise OSError("No username set in the environment")

    monkeypatch.setattr(getpass, "getuser", no_user)
    reader = RawReader(archive)
    with pytest.raises(OSError):
        asyncio.run(reader.parse())
    assert reader.results == {}


def test_job_steps_can_be_called_alone(archive):
    reader = RawReader(archive)
    reader._parse_job_info(_format="other")
    reader._parse_job()
    reader._parse_job_summary()
    assert reader.results["meta"]["result_format"] == "other"
    assert reader._sequence_number == 0


def test_registry_ends_with_the_raw_reader():
    from vyrex.log.commands.parser.purgana_reader import PurganaReader
    from vyrex.log.commands.parser.robot_reader import RobotReader

    assert FILE2PARSER["output.xml"] is RobotReader
    assert FILE2PARSER["CleanResultsDetails.yaml"] is PurganaReader
    assert list(FILE2PARSER.items())[-1] == ("TaskLog.Task-1", RawReader)


def test_archive_without_results_file_opens_with_the_raw_reader(tmp_path, make_zip):
    zip_path = make_zip(tmp_path / "job.zip", {"TaskLog.Task-1": "1: host: 2024-01-02T03:04:05: %A-6-X: hi\n",
                                              "health.json": "{}"})

    async def run():
        archive = archive_module.Archive(zip_path, unzip_dir=tmp_path)
        await archive.parse_archive()
        return archive

    archive = asyncio.run(run())
    assert isinstance(archive.results, RawReader)
    assert archive.results.results["meta"]["archive_location"] == str(zip_path)


def test_archive_with_robot_output_prefers_the_robot_reader(tmp_path, make_zip):
    from vyrex.log.commands.parser.robot_reader import RobotReader

    output = ('<robot><suite id="s1" name="S" source="/s.robot">'
              '<status status="PASS" starttime="20240102 10:00:00.000" endtime="20240102 10:00:01.000"/></suite>'
              '<statistics><total><stat pass="0" fail="0">All Tests</stat></total><suite/></statistics></robot>')
    zip_path = make_zip(tmp_path / "job.zip", {"output.xml": output, "TaskLog.Task-1": ""})

    async def run():
        archive = archive_module.Archive(zip_path, unzip_dir=tmp_path)
        await archive.parse_archive()
        return archive

    assert isinstance(asyncio.run(run()).results, RobotReader)
