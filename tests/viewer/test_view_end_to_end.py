"""`vyrex logs view` run as a user runs it: a child process on 127.0.0.1."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
import zipfile
from pathlib import Path

import pytest

import vyrex.log.commands.liveview  # noqa: E402,F401

from conftest import raw_get, sectioned_job  # noqa: E402

VYREX = shutil.which("vyrex", path=os.path.dirname(sys.executable)) or "vyrex"


class ViewProcess:
    """One `vyrex logs view` child, its output and its temporary directory."""

    def __init__(self, tmp_path, *argv, env=None):
        self.tmp = tmp_path / "tmp"
        self.tmp.mkdir(exist_ok=True)
        environment = {**os.environ, "TMPDIR": str(self.tmp),
                       "VYREX_VENV_PATH": str(tmp_path / "venv"),
                       "VYREX_USER_ARCHIVES_DIRECTORY": str(tmp_path / "home"), **(env or {})}
        environment.pop("DISPLAY", None)
        self.process = subprocess.Popen([VYREX, "logs", "view", "--host", "127.0.0.1", *argv],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        env=environment)
        self.lines = []
        self.url = None

    def wait_for_url(self):
        for line in self.process.stdout:
            self.lines.append(line)
            match = re.match(r"\s+(http://[^\s/]+:\d+/)$", line)
            if match:
                self.url = match.group(1)
                return self.url
        raise AssertionError("no URL logged:\n" + "".join(self.lines))

    def get(self, path):
        try:
            with urllib.request.urlopen(self.url + path.lstrip("/"), timeout=30) as response:
                return response.status, json.loads(response.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read())

    def stop(self, signum=signal.SIGTERM):
        self.process.send_signal(signum)
        rest, _ = self.process.communicate(timeout=30)
        self.lines.append(rest)
        return self.process.returncode

    def output(self):
        return "".join(self.lines)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


def wait_until(condition, tries=600):
    """Polls `condition` (the browser child runs on its own)."""
    for _ in range(tries):
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("condition never met")


@pytest.fixture
def start(tmp_path):
    made = []

    def start(*argv, env=None):
        made.append(ViewProcess(tmp_path, *argv, env=env))
        return made[-1]

    yield start
    for process in made:
        process.kill()


@pytest.mark.parametrize("configuration, searched", [
    (None, "nor in a folder configured as runinfo.archive under runzel: (none is)"),
    # Written at the top level, the key is not read; the message says where it goes.
    ("runinfo.archive: {jobs}\n", "nor in a folder configured as runinfo.archive under runzel: (none is)"),
    ("runzel:\n  runinfo.archive: {jobs}\n", "{jobs} (runzel: runinfo.archive)"),
])
def test_nothing_to_view_ends_with_the_message(start, tmp_path, configuration, searched):
    env = {}
    if configuration is not None:
        (tmp_path / "vyrex.yaml").write_text(configuration.format(jobs=tmp_path / "jobs"))
        env["VYREX_CONFIGURATION"] = str(tmp_path / "vyrex.yaml")
    view = start("--no-browser", env=env)
    assert view.process.wait(timeout=60) == 1
    output = view.process.stdout.read().splitlines()
    assert output[-2:] == [searched.format(jobs=tmp_path / "jobs"),
                           "vyrex logs: error: No result archive file was found."]


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_an_archive_is_served_until_a_signal_and_leaves_nothing_behind(start, tmp_path, signum):
    archive, _, _ = sectioned_job(tmp_path / "home" / "archive" / "nightly.zip")
    view = start(str(archive), "--no-browser")
    view.wait_for_url()
    status, page = view.get("/results")
    assert status == 200 and page["count"] == 1
    assert page["results"][0]["suite_name"] == "nightly"
    status, sections = view.get("/results/LOG0000001/sections")
    assert status == 200
    assert any(list(view.tmp.iterdir()))  # the archive is unpacked in a temporary directory
    assert view.stop(signum) == 0
    assert view.output().rstrip().endswith("Bye...")
    assert list(view.tmp.iterdir()) == []


def test_the_browser_named_by_the_environment_is_started(start, tmp_path):
    archive, _, _ = sectioned_job(tmp_path / "nightly.zip")
    record = tmp_path / "browser-args.txt"
    browser = tmp_path / "fake-browser"
    browser.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {record}\n")
    browser.chmod(0o755)
    view = start(str(archive), env={"BROWSER": f"{browser} --new-window"})
    url = view.wait_for_url()
    wait_until(lambda: record.exists() and record.read_text().endswith("\n"))
    assert record.read_text().splitlines() == ["--new-window", url]
    assert view.stop() == 0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("what, argv, message", [
    ("missing", ["{tmp}/nothere.zip"], "[Errno 2] No such file or directory: '{tmp}/nothere.zip'"),
    ("directory", ["{tmp}"], "[Errno 21] Is a directory: '{tmp}'; a directory (a running job's run-info "
                             "directory) is followed with --liveview, a finished job is viewed from its .zip archive"),
    ("port", ["{tmp}/nightly.zip", "--port", "{port}"],
     "[Errno 98] Address already in use: port {port} on 127.0.0.1 is taken; give another with --port "
     "(--port 0 takes a free one)"),
])
def test_a_view_that_cannot_start_says_why_and_what_to_do(start, tmp_path, what, argv, message):
    sectioned_job(tmp_path / "nightly.zip")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        fill = {"tmp": tmp_path, "port": taken.getsockname()[1]}
        view = start(*(word.format(**fill) for word in argv), "--no-browser")
        assert view.process.wait(timeout=60) == 1
    assert view.process.stdout.read().splitlines()[-1] == "vyrex logs: error: " + message.format(**fill)


def test_an_archive_no_reader_reads_names_the_files_they_look_for(start, tmp_path):
    from vyrex.log.commands.parser import FILE2PARSER

    archive = tmp_path / "robot7.zip"
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr("report.html", "<html></html>")
    view = start(str(archive), "--no-browser")
    view.wait_for_url()
    status, answer = view.get("/results/LOG0000001")
    assert status == 400
    assert answer["detail"] == (
        f"Result {archive} could not be parsed. The readers look for one of these results files in the archive: "
        f"{', '.join(FILE2PARSER)}. Robot Framework 7 writes an output.xml that is read only when Robot runs "
        "with --legacyoutput.")
    assert "output.xml" in FILE2PARSER and "results.json" in FILE2PARSER
    assert view.stop() == 0


def test_a_displayed_url_without_a_scheme_is_taken_as_http(start, tmp_path):
    archive, _, _ = sectioned_job(tmp_path / "nightly.zip")
    port = free_port()
    view = start(str(archive), "--no-browser", "--port", str(port), "--displayed-url", f"viewer.example:{port}")
    for line in view.process.stdout:
        view.lines.append(line)
        if line.strip().startswith("http"):
            break
    assert line.strip() == f"http://viewer.example:{port}"
    # Served under that name: a browser asks with its Host.
    status, body = raw_get(port, "/viewer", host=f"viewer.example:{port}")
    assert status == 200 and json.loads(body)["result_id"] == "LOG0000001"
    assert raw_get(port, "/viewer", host=f"other.example:{port}")[0] == 400
    assert view.stop() == 0
