"""Fixtures for the native results reader (the stand-in archive is shared): a reader, document files.

Every results.json a test writes, and every document element a test builds
with native_docs (put into a whole document), is also read both ways
(straight from its bytes and through json.load) when the test ends; the two
outcomes must be the same."""
import json
from pathlib import Path

import pytest
import yaml

import native_docs
from json_both_ways import assert_same, read_both_ways
from vyrex.log.commands.parser.yaml_reader import YamlResultParser


@pytest.fixture
def reader(archive):
    return YamlResultParser(archive)


def as_documents(kind, text):
    """Whole results.json texts that hold an element built by native_docs."""
    element = json.loads(text)
    wrap = {
        "report": lambda e: [e],
        "task": lambda e: [native_docs.report(tasks=[e])],
        "plugin": lambda e: [native_docs.report(plugins={"pre": [e]}),
                             native_docs.report(tasks=[native_docs.task(plugins={"post": [e]})])],
        "section": lambda e: [native_docs.report(tasks=[native_docs.task(sections=[e])]),
                              native_docs.report(plugins={"post": [native_docs.plugin("p", sections=[e])]})],
        "processor": lambda e: [native_docs.report(tasks=[native_docs.task(processors={"pre": [e]})])],
    }[kind]
    return [json.dumps({"report": doc}) for doc in wrap(element)]


@pytest.fixture(autouse=True)
def json_documents():
    """The results.json texts the test wrote and the elements it built; read
    both ways once it has ended."""
    written = []
    native_docs.recorded = built = []
    yield written
    native_docs.recorded = None
    texts = written + sorted({doc for kind, text in set(built) for doc in as_documents(kind, text)})
    for text in texts:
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
