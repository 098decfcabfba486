"""Fixtures for the device-clean results reader (the stand-in archive is shared): a document writer."""
from pathlib import Path

import pytest
import yaml


@pytest.fixture
def write_doc(archive):
    """Writes CleanResultsDetails.yaml from a mapping (key order kept) or from text."""

    def write(doc):
        text = doc if isinstance(doc, str) else yaml.safe_dump(doc, sort_keys=False)
        (Path(archive.dir) / "CleanResultsDetails.yaml").write_text(text)

    return write


@pytest.fixture
def parse(archive, write_doc, run):
    from vyrex.log.commands.parser.purgana_reader import PurganaReader

    def parse_doc(doc, **kwargs):
        write_doc(doc)
        return run(PurganaReader(archive, **kwargs).parse())

    return parse_doc
