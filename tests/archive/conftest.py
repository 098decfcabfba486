"""Fixtures of the archive tests."""
import pytest

from vyrex.log.commands import archive as archive_module

from archive_helpers import StandInBase, reader_class


@pytest.fixture
def registry(monkeypatch):
    """Replace the reader registry: returns a function that installs readers
    (file name -> reader class) in order, and the list of parse calls."""
    calls = []
    monkeypatch.setattr(archive_module, "BaseResultsParser", StandInBase)

    def install(*entries):
        mapping = {}
        for entry in entries:
            name, fail = entry if isinstance(entry, tuple) else (entry, None)
            mapping[name] = reader_class(name, calls, fail)
        monkeypatch.setattr(archive_module, "FILE2PARSER", mapping)
        return mapping

    install.calls = calls
    return install
