"""Shared fixtures of the test suite: running a coroutine, job archives and the
stand-in archive the results readers read from."""
import asyncio
import zipfile
from types import SimpleNamespace

import pytest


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
