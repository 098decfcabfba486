"""Fixtures of the xUnit reader's tests."""
import pytest

from vyrex.log.commands.parser.xunit_reader import XunitReader


@pytest.fixture
def read_xunit(run, archive_with):
    """read_xunit(text, **kwargs) -> the parsed XunitReader."""

    def read(text, **kwargs):
        return run(XunitReader(archive_with("xunit.xml", text), **kwargs).parse())

    return read
