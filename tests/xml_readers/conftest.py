"""Fixtures of the XML results readers' tests: stand-in archives holding one results file."""
import types

import pytest

from vyrex.log.commands.parser.xml_reader import VeltaXMLResultParser
from vyrex.log.commands.parser.xunit_reader import XunitReader


@pytest.fixture
def archive_with(tmp_path):
    """archive_with(name, text, file=...) -> a stand-in archive whose directory holds that file."""

    def make(name, text, file="job.zip"):
        path = tmp_path / name
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        return types.SimpleNamespace(dir=tmp_path, file=file)

    return make


@pytest.fixture
def read_legacy(run, archive_with):
    """read_legacy(text, **kwargs) -> the parsed VeltaXMLResultParser."""

    def read(text, **kwargs):
        return run(VeltaXMLResultParser(archive_with("ResultsDetails.xml", text), **kwargs).parse())

    return read


@pytest.fixture
def read_xunit(run, archive_with):
    """read_xunit(text, **kwargs) -> the parsed XunitReader."""

    def read(text, **kwargs):
        return run(XunitReader(archive_with("xunit.xml", text), **kwargs).parse())

    return read
