"""Fixtures for the Robot Framework reader (the stand-in archive is shared): output.xml builders."""
from pathlib import Path

import pytest


@pytest.fixture
def write_output(archive):
    def write(text):
        path = Path(archive.dir) / "output.xml"
        path.write_text(text, encoding="utf-8")
        return path

    return write


@pytest.fixture
def parse(archive, write_output, run):
    """Writes output.xml and returns the reader after its parse."""
    from vyrex.log.commands.parser.robot_reader import RobotReader

    def parse_text(text, **kwargs):
        write_output(text)
        return run(RobotReader(archive, **kwargs).parse())

    return parse_text
