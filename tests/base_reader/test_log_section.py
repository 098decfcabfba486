import asyncio
import os
import pathlib
import subprocess
import sys

import pytest

from vyrex.log.commands.parser import _base_reader_core
from vyrex.log.commands.parser._base_reader_core import LogSection


LINE = "12: hostA: 2024-01-02T03:04:05: %SCRIPT-6-INFO: %[pid=7][pname=MainProcess]: hello"


def view_of(archive, record=None, host="hostA", result_id=""):
    record = {"id": "5", "log_file": "TaskLog.Task-1"} if record is None else record
    return LogSection(archive, record, host, result_id)


@pytest.mark.parametrize("host, line, expected", [
    ("hostA", LINE, True),
    ("hostB", LINE, False),
    ("", LINE, True),
    ("hostA", "hostA: b: c: d", False),
    ("hostA", "hostA: b: c: d: e", True),
    ("hostA", "hostA: b: c: d: ", True),
    ("", "a:b: c", False),
])
def test_prefix_line(archive, host, line, expected):
    assert view_of(archive, host=host)._has_line_prefix(line) is expected


def test_prefix_line_without_host_fails(archive):
    with pytest.raises(TypeError):
        view_of(archive, host=None)._has_line_prefix(LINE)


@pytest.mark.parametrize("line, expected", [
    (LINE, "03:04:05"),
    ("a: b", None),
    ("a: b: 2024-01-02 03:04:05: d", None),
    ("a: b: 1T2T3: d", "2"),
    (None, None),
])
def test_time_of_a_line(archive, line, expected):
    assert view_of(archive)._get_time(line) == expected


@pytest.mark.parametrize("url, result_id, record, expected", [
    ("base/", "R7", {"id": "12"}, "base/results/R7/run-results/section/12"),
    ("base/", "R7", {}, "base/results/R7/run-results/section/"),
    ("", "R7", {"id": "12"}, None),
    ("base/", "", {"id": "12"}, None),
])
def test_logviewer_url(archive, monkeypatch, url, result_id, record, expected):
    monkeypatch.setattr(_base_reader_core, "ADVERTISED_URL", url)
    view_of(archive, record, result_id=result_id)
    assert record.get("light_logviewer_url") == expected


def test_results_service_settings_are_optional():
    assert _base_reader_core.ADVERTISED_URL == ""


def test_results_service_settings_give_the_url(tmp_path):
    settings = tmp_path / "vosk" / "results"
    settings.mkdir(parents=True)
    for package in (tmp_path / "vosk", settings):
        (package / "__init__.py").write_text("")
    (settings / "settings.py").write_text("ADVERTISED_URL = 'https://results.example/'\n")
    code = ("from vyrex.log.commands.parser import _base_reader_core as m; "
            "print(m.ADVERTISED_URL)")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "https://results.example/"


@pytest.mark.parametrize("record, log_start, log_size", [
    ({"log_start": "100", "log_size": "20"}, 100, 20),
    ({"log_start": 7}, 7, -1),
    ({}, 0, -1),
])
def test_positions_are_integers(archive, record, log_start, log_size):
    view = view_of(archive, record)
    assert (view.log_start, view.log_size) == (log_start, log_size)


@pytest.mark.parametrize("record, error", [
    ({"log_start": None}, TypeError),
    ({"log_size": "ten"}, ValueError),
])
def test_positions_that_are_not_numbers(archive, record, error):
    with pytest.raises(error):
        view_of(archive, record)


@pytest.mark.parametrize("log_file, expected", [
    ("TaskLog.Task-1", "TaskLog.Task-1"),
    ("logs//./TaskLog", "logs/TaskLog"),
    ("logs/../TaskLog", "logs/../TaskLog"),
    (pathlib.PurePosixPath("logs/TaskLog"), "logs/TaskLog"),
    ("logs/Task\udcff", "logs/Task\udcff"),
    ("", None),
    (None, None),
])
def test_logfile_lies_in_the_archive_directory(archive, log_file, expected):
    view = view_of(archive, {"id": "5", "log_file": log_file})
    assert view.logfile == ("" if expected is None else str(archive.dir / expected))
    assert (view.archive, view.host) == (archive, "hostA")


@pytest.mark.parametrize("log_file", [
    "/etc/passwd", "../secret.log", "logs/../../secret.log",
    pathlib.PurePosixPath("../secret.log"), "logs/\udcff/../../../secret.log",
])
def test_a_log_outside_the_archive_is_no_log(archive, log_file):
    view = view_of(archive, {"id": "5", "log_file": log_file})
    assert view.logfile == ""
    with pytest.raises(Exception, match=r"^Section 5 doesn't have a logfile\.$"):
        asyncio.run(view.read_log_lines())
    assert archive.calls == []


@pytest.mark.parametrize("kind", [str, pathlib.PurePosixPath])
def test_a_name_that_climbs_out_and_back_is_no_log(archive, kind):
    view = view_of(archive, {"id": "5", "log_file": kind(f"../{archive.dir.name}/TaskLog")})
    assert view.logfile == ""


def test_a_log_linked_out_of_the_archive_is_not_read(archive, tmp_path_factory):
    outside = tmp_path_factory.mktemp("outside") / "secret.log"
    outside.write_text("secret\n")
    (archive.dir / "TaskLog").symlink_to(outside)
    view = view_of(archive, {"id": "5", "log_file": "TaskLog"})
    for read in (view.read_logs, view.read_log_lines):
        with pytest.raises(Exception, match="Section 5 doesn't have a logfile."):
            asyncio.run(read())
    with pytest.raises(Exception, match="Section 5 doesn't have a logfile."):
        asyncio.run(view.all_executions())
    assert archive.calls == []


def test_read_logs_pages_the_byte_slice(archive):
    view = view_of(archive, {"id": "5", "log_file": "TaskLog", "log_start": "10", "log_size": 90})
    page = asyncio.run(view.read_logs(offset=20, limit=30))
    assert page == {"count": 90, "file_content": "page"}
    assert archive.calls == [("read_bytes", str(archive.dir / "TaskLog"), 10, 90, 20, 30)]
    asyncio.run(view.read_logs())
    assert archive.calls[-1][4:] == (0, 0)


def test_reads_pass_an_error_handler_on_and_strict_as_before(archive):
    (archive.dir / "TaskLog").write_bytes(b"one\nJos\xe9\nthree\n")
    view = view_of(archive, {"id": "5", "log_file": "TaskLog"})
    with pytest.raises(UnicodeDecodeError):
        asyncio.run(view.read_log_lines())
    assert asyncio.run(view.read_log_lines(1, 1, errors="replace")) == {"count": 3, "file_content": "Jos\ufffd\n"}
    # "strict" is the archive's own default: it is not passed, as before, so an
    # archive whose reads take no error handler serves the default reads.
    asyncio.run(view.read_logs())
    assert [call[0] for call in archive.calls] == ["read_lines", "read_lines", "read_bytes"]
    assert archive.calls[0][6:] == () and archive.calls[1][6:] == ("replace",)
    with pytest.raises(TypeError):
        asyncio.run(view.read_logs(errors="replace"))  # the stand-in's read_bytes takes no errors


def test_read_log_lines_pages_the_lines(archive):
    (archive.dir / "TaskLog").write_text("one\ntwo\nthree\n")
    view = view_of(archive, {"id": "5", "log_file": "TaskLog", "log_start": 4})
    assert asyncio.run(view.read_log_lines(offset=1, limit=1)) == {"count": 2, "file_content": "three\n"}
    assert archive.calls == [("read_lines", str(archive.dir / "TaskLog"), 1, 1, 4, -1)]
    assert asyncio.run(view.read_log_lines())["file_content"] == "two\nthree\n"


def test_sections_without_a_log(archive):
    view = view_of(archive, {"id": "5", "log_file": ""})
    for read in (view.read_logs, view.read_log_lines):
        with pytest.raises(Exception, match=r"^Section 5 doesn't have a logfile\.$"):
            asyncio.run(read())


def test_robot_results_read_messages_instead(archive):
    archive.results.results = {"meta": {"result_format": "robot"}}
    view = view_of(archive, {"id": "5", "log_file": ""})
    asked = []

    async def messages(offset, limit):
        asked.append((offset, limit))
        return {"count": 1, "file_content": [("t", "INFO", "hi")]}

    view.get_robot_log_content = messages
    assert asyncio.run(view.read_logs(offset=3, limit=4))["file_content"] == [("t", "INFO", "hi")]
    assert asked == [(3, 4)]
    with pytest.raises(Exception, match="doesn't have a logfile"):
        asyncio.run(view.read_log_lines())


def test_a_view_is_its_record(archive):
    record = {"id": "5", "log_file": "TaskLog", "section_name": "setup"}
    first, second = view_of(archive, record), view_of(archive, record)
    assert first.data is record
    first["result"] = "failed"
    assert record["result"] == "failed" and second["result"] == "failed"
    assert dict(first) == record and first == second
    assert hash(first) == id(first) and hash(first) != hash(second)
    assert len({first, second}) == 2


def test_coroutines_of_the_view():
    for name in ("read_logs", "read_log_lines", "get_robot_log_content", "all_executions", "get_execution"):
        assert asyncio.iscoroutinefunction(getattr(LogSection, name)), name
