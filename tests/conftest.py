"""Shared fixtures of the test suite: running a coroutine, job archives and the
stand-in archive the results readers read from."""
import asyncio
import os
import zipfile
from types import SimpleNamespace

import pytest


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "no_sanitizer(reason): cannot run with the sanitizer runtime preloaded; skipped in `make sanitize` only",
    )


def pytest_collection_modifyitems(config, items):
    # `make sanitize` preloads the sanitizer runtime into every process the
    # tests start; the few tests that cannot run that way say why.
    if not os.environ.get("VYREX_SANITIZER"):
        return
    for item in items:
        marker = item.get_closest_marker("no_sanitizer")
        if marker:
            reason = marker.args[0] if marker.args else "cannot run with the sanitizer runtime preloaded"
            item.add_marker(pytest.mark.skip(reason=f"sanitizer build: {reason}"))


@pytest.fixture
def run():
    """run(coro) -> its result, in a fresh event loop."""
    return asyncio.run


@pytest.fixture
def make_zip():
    """make_zip(path, members) -> path: a job archive holding `members`
    (name -> text or bytes), written in order."""

    def make(path, members, compression=zipfile.ZIP_STORED):
        with zipfile.ZipFile(path, "w", compression) as zf:
            for name, content in members.items():
                zf.writestr(name, content)
        return path

    return make


@pytest.fixture
def archive(tmp_path):
    """What a results reader uses of a job archive: the directory it is
    unpacked in and the file it came from."""
    return SimpleNamespace(dir=tmp_path, file=tmp_path.with_suffix(".zip"))


@pytest.fixture
def archive_with(tmp_path):
    """archive_with(name, text, file=...) -> a stand-in archive whose directory holds that file."""

    def make(name, text, file="job.zip"):
        path = tmp_path / name
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        return SimpleNamespace(dir=tmp_path, file=file)

    return make
