"""Memory running out while a reader parses: the parse ends in MemoryError (or
in the failure its parser library gives for it) and the process goes on, as
it does with the standard library's parsers; never a crash, never a hang.

Each scenario runs in a child process (memory_limit_child.py) under a time
limit: a crash or a hang there fails the test instead of the test run.
"""
import json
import os
import subprocess
import sys

import pytest

import memory_limit_child as child

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "xunit_reader"))
from test_xunit_reader import MIXED  # noqa: E402 - a job of every outcome, with properties

CHILD = child.__file__
# The limit is one of address space. The C library gives each thread an arena
# of its own and reserves address space for it ahead; with one arena, every
# allocation meets the limit where it is made rather than in space reserved
# before.
ENV = dict(os.environ, MALLOC_ARENA_MAX="1")
TIMEOUT = 120

# Limits a step apart, from one step above the address space in use up to the
# first limit that the parse fits in: a handful per reader.
STEP_KIB = {"native_json": 1024, "native_yaml": 1024, "legacy_xml": 3072, "xunit": 1536, "robot": 768,
            "clean_run": 1536}
# libxml2 reports memory running out as a document it could not read; the
# same parse with lxml alone fails the same way. Expat, as ElementTree's
# parser, reports it as its "out of memory" error.
LIBRARY_FAILURE = {"robot": "XMLSyntaxError: ", "legacy_xml": "ParseError: out of memory",
                   "xunit": "ParseError: out of memory"}
# A limit that falls where the loop or a pool starts a thread: the
# interpreter's own refusal to start it.
NO_THREAD = "RuntimeError: can't start new thread"


def documents(tmp_path, reader):
    small, large = tmp_path / "small", tmp_path / "large"
    small.mkdir()
    large.mkdir()
    child.write(reader, small, 1)
    child.write(reader, large, child.SIZE)
    return small, large


def run_child(*args):
    proc = subprocess.run([sys.executable, CHILD, *map(str, args)], env=ENV, capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stderr[-4000:]}"
    return [json.loads(line) for line in proc.stdout.splitlines()]


def acceptable(reader, said):
    return said in ("result", "MemoryError", NO_THREAD) or said.startswith(LIBRARY_FAILURE.get(reader, "result"))


@pytest.mark.no_sanitizer("the sanitizer runtime reserves more address space than any limit near the use")
@pytest.mark.parametrize("reader", sorted(STEP_KIB))
def test_parse_under_rising_memory_limits(tmp_path, reader):
    small, large = documents(tmp_path, reader)
    *parses, after = run_child(reader, "sweep", small, large, STEP_KIB[reader])
    outcomes = [p["outcome"] for p in parses]
    assert all(acceptable(reader, said) for said in outcomes), outcomes
    assert outcomes[-1] == "result" and len(outcomes) > 1, "no limit fell inside the parse"
    # Nothing the failed parses left behind changes a later one.
    assert after == {"same_result": True}


@pytest.mark.no_sanitizer("the sanitizer runtime reserves more address space than any limit near the use")
@pytest.mark.parametrize("reader, extra_kib", [
    # The xUnit reader's worker server and its job's thread start under the
    # limit: too little room for the thread's stack is the interpreter's own
    # refusal to start it.
    ("xunit", 2048), ("xunit", 16384), ("xunit", 32768),
    # The raw reader reads no file; what little it makes, it makes under the limit.
    ("raw", 0), ("raw", 512),
])
def test_first_parse_under_a_memory_limit(tmp_path, reader, extra_kib):
    small, large = documents(tmp_path, reader)
    [parse] = run_child(reader, "cold", small, large, extra_kib)
    assert acceptable(reader, parse["outcome"])


def test_xunit_build_with_each_allocation_failing(tmp_path):
    (tmp_path / "xunit.xml").write_text(MIXED)
    [report] = run_child("fail_each_allocation", tmp_path, 1)
    assert set(report["outcomes"]) <= {"result", "MemoryError"}, report
    assert report["outcomes"].get("MemoryError"), report
