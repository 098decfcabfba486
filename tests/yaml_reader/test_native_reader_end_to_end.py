"""A job archive holding a native results document, read through Archive."""
import asyncio
import datetime
import json
import zipfile

import pytest
import yaml

from native_docs import numbering, plugin, processor, section, report, task
from vyrex.log.commands.archive import Archive
from vyrex.log.commands.parser.yaml_reader import YamlResultParser

SETUP = "setup line 1\nsetup line 2\n"
CHECK = "check line 1\ncheck line 2\ncheck line 3\n"
LOG = SETUP + CHECK


def job_report():
    setup_logs = {"file": "TaskLog.T1", "begin": 0, "size": len(SETUP.encode())}
    check_logs = {"file": "TaskLog.T1", "begin": len(SETUP.encode()), "size": len(CHECK.encode())}
    return report(
        host="runner-3",
        plugins={
            "pre": [plugin("clean", logfile="TaskLog.clean", sections=[section("wipe")],
                           summary={"passed": 1})],
            "post": [plugin("collect", type="PostJobPlugin", sections=[section("gather")],
                            processors={"post": [processor("archive-logs")]})],
        },
        tasks=[task(
            logfile="TaskLog.T1", testscript="/suite/check_bgp.py",
            starttime="2024-01-02 03:04:05.250000", stoptime="2024-01-02 03:04:09.500000",
            processors={"pre": [processor("snapshot", logs={"file": "TaskLog.T1", "size": 5})],
                        "post": [processor("diff", result={"value": "passed"})]},
            sections=[section("setup", logs=setup_logs),
                      section("check", logs=check_logs,
                              sections=[section("neighbours", type="TestCase")])],
        )],
    )


def write_zip(path, member, text):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr(member, text)
        zf.writestr("TaskLog.T1", LOG)
    return path


def open_archive(zip_path, unzip_dir):
    unzip_dir.mkdir()

    async def run():
        archive = Archive(zip_path, unzip_dir=unzip_dir)
        await archive.parse_archive()
        reader = archive.results
        setup = await reader.get_section("5").read_logs()
        check = await reader.get_section("6").read_log_lines(offset=1, limit=1)
        return archive, reader, setup, check

    return asyncio.run(run())


EXPECTED_LAYOUT = [
    [("clean", 1, "1", None, []), ("wipe", 2, "2", "1", [1])],
    [("check_bgp", 3, "3", None, []), ("snapshot", 4, "4", "3", [3]), ("setup", 5, "5", "3", [3]),
     ("check", 6, "6", "3", [3]), ("neighbours", 7, "7", "6", [3, 6]),
     ("diff", 8, "8", "3", [3])],
    [("collect", 9, "9", None, []), ("gather", 10, "10", "9", [9]),
     ("archive-logs", 11, "11", "9", [9])],
]


def test_results_json_through_the_archive_and_the_section_view(tmp_path):
    zip_path = write_zip(tmp_path / "nightly.zip", "results.json",
                         json.dumps({"report": job_report()}))
    archive, reader, setup, check = open_archive(zip_path, tmp_path / "unzipped")

    assert isinstance(reader, YamlResultParser)
    assert [numbering(entry["sections"]) for entry in reader.results["scripts"]] == EXPECTED_LAYOUT
    assert [entry["meta"]["task_id"] for entry in reader.results["scripts"]] == [
        "clean", "T1", "collect"]
    assert setup == {"count": len(SETUP.encode()), "file_content": SETUP}
    assert check["file_content"] == "check line 2\n"
    overview = reader.get_overview()
    assert overview["exec_host"] == "runner-3"
    assert overview["archive_location"] == str(zip_path)
    assert list(overview)[-1] == "summary"


def test_results_yaml_gives_the_same_records(tmp_path):
    doc = job_report()
    json_zip = write_zip(tmp_path / "nightly.zip", "results.json", json.dumps({"report": doc}))
    _, from_json, *_ = open_archive(json_zip, tmp_path / "from-json")

    def as_time_stamps(value):
        if isinstance(value, dict):
            return {k: as_time_stamps(v) for k, v in value.items()}
        if isinstance(value, list):
            return [as_time_stamps(v) for v in value]
        if isinstance(value, str) and len(value) > 18 and value[10] == " ":
            return datetime.datetime.fromisoformat(value)
        return value

    yaml_zip = write_zip(tmp_path / "nightly-yaml.zip", "results.yaml",
                         yaml.safe_dump({"report": as_time_stamps(doc)}))
    _, from_yaml, setup, _ = open_archive(yaml_zip, tmp_path / "from-yaml")

    assert from_yaml.results["scripts"] == from_json.results["scripts"]
    assert from_yaml.results["summary"] == from_json.results["summary"]
    meta_json, meta_yaml = from_json.results["meta"], from_yaml.results["meta"]
    assert {k: v for k, v in meta_yaml.items() if k != "archive_location"} == {
        k: v for k, v in meta_json.items() if k != "archive_location"}
    task_record = from_yaml.results["scripts"][1]["sections"][0]
    assert (task_record["start_time"], task_record["stop_time"]) == (
        "2024-01-02T03:04:05.250000", "2024-01-02T03:04:09.500000")
    assert setup["file_content"] == SETUP


def test_a_document_that_cannot_be_read_leaves_the_archive_unparsed(tmp_path):
    doc = job_report()
    del doc["summary"]
    zip_path = write_zip(tmp_path / "broken.zip", "results.json", json.dumps({"report": doc}))
    with pytest.raises(Exception, match="could not be parsed"):
        open_archive(zip_path, tmp_path / "unzipped")
