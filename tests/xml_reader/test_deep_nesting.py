"""Documents nested far deeper than the recursion limit: each walk over them
stops with RecursionError, never by running out of stack, and an archive
holding one goes on to its next reader as for any document that fails.

Each scenario runs in a child interpreter, so that a crash fails its test
instead of ending the run."""
import subprocess
import sys
import textwrap

import pytest

from xml_reader_docs import LEGACY_NS, legacy_job

STEP = "<step><id>s</id><name>deep</name>"
DEPTH = 30_000  # the stack of a thread runs out far sooner without the bound
INFO = "<name>tc</name><logfile/><xref/>"


def nested_steps(depth):
    return STEP * depth + "</step>" * depth


def deep_legacy_document():
    return legacy_job(f"<testcase><initinfo>{INFO}{nested_steps(DEPTH)}</initinfo></testcase>")


SCENARIOS = {
    # The walk from the parsed document, as parse() runs it.
    "parse": """
        reader = VeltaXMLResultParser(SimpleNamespace(dir=directory, file=directory / "job.zip"))
        try:
            asyncio.run(reader.parse())
        except RecursionError:
            print("RecursionError")
    """,
    # The same document in an archive: the raw reader, next in line, opens it.
    "archive": """
        with zipfile.ZipFile(directory / "job.zip", "w") as z:
            z.write(directory / "ResultsDetails.xml", "ResultsDetails.xml")
            z.writestr("TaskLog.Task-1", "first line\\n")
        (directory / "unpacked").mkdir()
        archive = Archive(directory / "job.zip", unzip_dir=directory / "unpacked")
        asyncio.run(archive.parse_archive())
        print(type(archive.results).__name__, archive.results.results["scripts"])
    """,
    # An element-tree element handed to a step method is copied level by level.
    "element": """
        from xml.etree import ElementTree as ET
        root = ET.fromstring(f'<x xmlns="{LEGACY_NS}">' + nested_steps(DEPTH) + "</x>")
        reader = VeltaXMLResultParser(SimpleNamespace(dir=directory, file=directory / "job.zip"))
        try:
            reader._parse_step_info(root[0])
        except RecursionError:
            print("RecursionError")
    """,
}


@pytest.mark.parametrize("scenario, printed", [
    ("parse", "RecursionError"),
    ("archive", "RawReader []"),
    ("element", "RecursionError"),
])
def test_deep_nesting_ends_in_recursion_error(tmp_path, scenario, printed):
    (tmp_path / "ResultsDetails.xml").write_text(deep_legacy_document())
    script = textwrap.dedent("""
        import asyncio, sys, zipfile
        from pathlib import Path
        from types import SimpleNamespace
        from vyrex.log.commands.archive import Archive
        from vyrex.log.commands.parser.xml_reader import VeltaXMLResultParser
        LEGACY_NS, DEPTH, STEP = {ns!r}, {depth}, {step!r}
        def nested_steps(depth):
            return STEP * depth + "</step>" * depth
        directory = Path(sys.argv[1])
    """).format(ns=LEGACY_NS, depth=DEPTH, step=STEP) + textwrap.dedent(SCENARIOS[scenario])
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == printed


def test_steps_nested_within_the_limit_are_read_in_document_order(read_legacy):
    depth = 200
    steps = "".join(f"<step><id>s{n}</id>" for n in range(depth)) + "</step>" * depth
    reader = read_legacy(legacy_job(f"<testcase><initinfo>{INFO}{steps}</initinfo></testcase>"))
    records = reader.results["scripts"][0]["sections"]
    assert [s["step_id"] for s in records[1]["steps"]] == [f"s{n}" for n in range(depth)]
