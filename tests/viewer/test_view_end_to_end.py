"""`vyrex logs view` run as a user runs it: a child process on 127.0.0.1."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

import vyrex.log.commands.liveview  # noqa: E402,F401

from conftest import sectioned_job  # noqa: E402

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


def test_nothing_to_view_ends_with_the_message(start):
    view = start("--no-browser")
    assert view.process.wait(timeout=60) == 1
    assert "No result archive file was found." in view.process.stdout.read()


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
