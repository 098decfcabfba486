"""Archive with the real base reader and native reader: the result cache and
log paths taken from a results file."""
import json
import os

import pytest

from vyrex.log.commands import archive as archive_module
from vyrex.log.commands.archive import Archive


TIMES = {"starttime": "2024-01-02 03:04:05", "stoptime": "2024-01-02 03:04:09", "runtime": 4.0}


def job(log_file, begin=0, size=5):
    return {"report": {
        "name": "nightly", "id": "nightly-1", "submitter": "ada", "host": "hostA",
        "summary": {"passed": 1}, **TIMES,
        "tasks": [{
            "id": "Task-1", "name": "check", "type": "Task", "summary": {"passed": 1},
            "logfile": "TaskLog.Task-1", **TIMES,
            "sections": [{"type": "Section", "name": "setup", **TIMES,
                          "logs": {"file": log_file, "begin": begin, "size": size}}],
        }],
    }}


def test_cache_round_trip_answers_through_the_base_reader(make_zip, run, tmp_path):
    path = make_zip(tmp_path / "nightly.zip", {"results.json": json.dumps(job("TaskLog.Task-1")),
                                               "TaskLog.Task-1": "hello world\n"})
    unzip = tmp_path / "unpacked"
    unzip.mkdir()
    first = Archive(path, unzip)
    run(first.parse_archive(result_store=True))
    overview = first.results.get_overview()

    path.unlink()
    second = Archive(path, unzip)
    run(second.parse_archive())
    assert second._result_parser is archive_module.BaseResultsParser
    assert type(second.results) is archive_module.BaseResultsParser
    assert second.results.get_overview() == overview
    assert [t["task_id"] for t in second.results.get_task_names()] == ["Task-1"]
    assert second.results.get_section("2")["section_name"] == "setup"


@pytest.mark.parametrize("log_file", ["/etc/passwd", "../../../../../../../../etc/passwd", "leak"])
def test_results_naming_a_log_outside_the_archive_are_not_served(make_zip, run, tmp_path, log_file):
    path = make_zip(tmp_path / "evil.zip", {"results.json": json.dumps(job(log_file)), "TaskLog.Task-1": "x\n"})

    async def read_section():
        async with Archive(path) as archive:
            (archive.dir / "leak").symlink_to("/etc/passwd")
            section = archive.results.get_section("2")
            for read in (section.read_logs(), section.read_log_lines(offset=0, limit=10)):
                with pytest.raises(Exception, match="is outside|doesn't have a logfile"):
                    await read
            # The archive refuses the path on its own, whoever asks.
            logfile = os.path.join(archive.dir, log_file)
            for read in (archive.read_bytes(logfile, 0, 5), archive.read_lines(logfile)):
                with pytest.raises(ValueError, match="is outside"):
                    await read

    run(read_section())
