"""Fixtures for the native results reader (the stand-in archive is shared): a reader, document files.

Every results.json a test writes is also read both ways (straight from its
bytes and through json.load) when the test ends; the two outcomes must be
the same."""
import json
from pathlib import Path

import pytest
import yaml

from json_both_ways import assert_same, read_both_ways
from vyrex.log.commands.parser.yaml_reader import YamlResultParser


@pytest.fixture
def reader(archive):
    return YamlResultParser(archive)


@pytest.fixture
def json_documents():
    """The results.json texts the test wrote; read both ways once it has ended."""
    written = []
    yield written
    for text in written:
        fast, usual, _ = read_both_ways(text)
        assert_same(fast, usual, text)


@pytest.fixture
def write_results(archive, json_documents):
    """Writes a report as a results document (JSON or YAML) into the archive directory."""

    def write(report, kind="json", text=None):
        path = Path(archive.dir) / f"results.{kind}"
        if text is None:
            doc = {"report": report}
            text = json.dumps(doc) if kind == "json" else yaml.safe_dump(doc, sort_keys=False)
        path.write_text(text)
        if kind == "json":
            json_documents.append(text)
        return path

    return write
