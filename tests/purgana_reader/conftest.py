"""Fixtures for the device-clean results reader: a stand-in archive and a document writer."""
import asyncio
from pathlib import Path
from types import SimpleNamespace

import pytest
import yaml

from vyrex.log.commands.parser.base_parser import BaseResultsParser

if BaseResultsParser is None:  # the reader needs the section model built in
    collect_ignore_glob = ["test_*.py"]


@pytest.fixture
def archive(tmp_path):
    return SimpleNamespace(dir=tmp_path, file=tmp_path.with_suffix(".zip"))


@pytest.fixture
def write_doc(archive):
    """Writes CleanResultsDetails.yaml from a mapping (key order kept) or from text."""

    def write(doc):
        text = doc if isinstance(doc, str) else yaml.safe_dump(doc, sort_keys=False)
        (Path(archive.dir) / "CleanResultsDetails.yaml").write_text(text)

    return write


@pytest.fixture
def parse(archive, write_doc):
    from vyrex.log.commands.parser.purgana_reader import PurganaReader

    def run(doc, **kwargs):
        write_doc(doc)
        return asyncio.run(PurganaReader(archive, **kwargs).parse())

    return run
