"""Fixtures of the results section model tests."""
import pytest

from section_helpers import StandInArchive


@pytest.fixture
def archive(tmp_path):
    return StandInArchive(tmp_path)
