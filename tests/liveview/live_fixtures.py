"""Fixtures of the live view tests (imported by the test modules): a run-info directory and a fake
reporter listening in it."""
import pathlib
import shutil
import tempfile

import pytest

from fake_reporter import FakeReporter


@pytest.fixture
def runinfo_dir():
    # Unix socket paths are short (108 bytes): keep the run-info directory near the root.
    path = pathlib.Path(tempfile.mkdtemp(prefix="rv-"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def reporter(runinfo_dir):
    fake = FakeReporter(runinfo_dir / "reporter.sock")
    yield fake
    fake.close()
