"""Fixtures of the XML results readers' tests: archives holding a results file."""
import types

import pytest

from vyrex.log.commands.parser import base_parser

if base_parser.BaseResultsParser is None:
    # Until the section model is built into this installation, the readers
    # derive from the smallest base that behaves like it for them.
    class BaseResultsParser:
        _shared_meta_info = {}

        def __init__(self, archive, result_id="", uuid="", store_results=False, related_id="N/A",
                     component="N/A", branch="N/A", created_by="", meta_info=_shared_meta_info):
            self.archive = archive
            self.results = {}
            self._sequence_number = 0
            self.uuid = uuid if uuid else result_id
            self.result_id = result_id
            self.related_id = related_id
            self.component = component
            self.branch = branch
            self.store_results = store_results
            self.created_by = created_by
            self.meta_info = meta_info
            self.BLANK = ""

        def parse(self):
            self.meta = self.results.get("meta")
            self.scripts = self.results.get("scripts")
            self.summary = self.results.get("summary")
            self.sections_dict = {}
            for script in self.scripts:
                for section in script.get("sections", []):
                    int(section.get("log_start", 0)), int(section.get("log_size", -1))
                    self.sections_dict[section["id"]] = section
            return self

    base_parser.BaseResultsParser = BaseResultsParser


@pytest.fixture
def archive_with(tmp_path):
    """archive_with(name, text) -> a stand-in archive whose directory holds that file."""

    def make(name, text, file="job.zip"):
        path = tmp_path / name
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        return types.SimpleNamespace(dir=tmp_path, file=file)

    return make
