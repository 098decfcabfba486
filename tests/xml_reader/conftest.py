"""Fixtures of the legacy XML reader's tests."""
import pytest

from vyrex.log.commands.parser.xml_reader import VeltaXMLResultParser


@pytest.fixture
def read_legacy(run, archive_with):
    """read_legacy(text, **kwargs) -> the parsed VeltaXMLResultParser."""

    def read(text, **kwargs):
        return run(VeltaXMLResultParser(archive_with("ResultsDetails.xml", text), **kwargs).parse())

    return read
