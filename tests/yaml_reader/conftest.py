"""Fixtures for the native results reader (the stand-in archive is shared): a reader, document files."""
import json
from pathlib import Path

import pytest
import yaml

from vyrex.log.commands.parser.yaml_reader import YamlResultParser


@pytest.fixture
def reader(archive):
    return YamlResultParser(archive)


@pytest.fixture
def write_results(archive):
    """Writes a report as a results document (JSON or YAML) into the archive directory."""

    def write(report, kind="json", text=None):
        path = Path(archive.dir) / f"results.{kind}"
        if text is None:
            doc = {"report": report}
            text = json.dumps(doc) if kind == "json" else yaml.safe_dump(doc, sort_keys=False)
        path.write_text(text)
        return path

    return write
