"""A running job for the viewer tests: a run-info directory with a growing
task log and the job's reporter (the live view tests' fake reporter)."""
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "liveview"))
from fake_reporter import FakeReporter  # noqa: E402

sys.path.pop(0)


def tail_processes(path_part):
    """Pids of `tail` processes following a file whose path contains `path_part`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words and os.path.basename(words[0]) == b"tail" and any(path_part.encode() in w for w in words):
            found.append(int(pid))
    return found


@pytest.fixture
def running_job():
    """The job's reporter, with `directory` (its run-info directory) and
    `archive_dir`, where the job runner leaves the finished job's archive."""
    # Unix socket paths are short: keep the run-info directory near the root.
    base = Path(tempfile.mkdtemp(prefix="rv-"))
    directory = base / "runinfo" / "job"
    directory.mkdir(parents=True)
    (directory / "TaskLog.Task-1").write_text("".join(f"starting {i}\n" for i in range(5)))
    reporter = FakeReporter(directory / "reporter.sock")
    reporter.directory = directory
    reporter.archive_dir = base / "archive"
    yield reporter
    reporter.close()
    shutil.rmtree(base, ignore_errors=True)
