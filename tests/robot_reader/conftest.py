"""Fixtures for the Robot Framework reader: a stand-in archive and output.xml builders."""
import asyncio
from pathlib import Path
from types import SimpleNamespace

import pytest

from vyrex.log.commands.parser.base_parser import BaseResultsParser

if BaseResultsParser is None:  # the reader needs the section model built in
    collect_ignore_glob = ["test_*.py"]

@pytest.fixture
def archive(tmp_path):
    return SimpleNamespace(dir=tmp_path, file=tmp_path.with_suffix(".zip"))


@pytest.fixture
def write_output(archive):
    def write(text):
        path = Path(archive.dir) / "output.xml"
        path.write_text(text, encoding="utf-8")
        return path

    return write


@pytest.fixture
def parse(archive, write_output):
    """Writes output.xml and returns the reader after its parse."""
    from vyrex.log.commands.parser.robot_reader import RobotReader

    def run(text, **kwargs):
        write_output(text)
        return asyncio.run(RobotReader(archive, **kwargs).parse())

    return run
