"""A viewer opens job after job and drops each result. The archive and its
reader keep each other, so what a parse leaves is cyclic garbage: the
collector gives it back on its own schedule, as it does for the same
references made by the standard library (the twin)."""
import gc
import json
import os
import subprocess
import sys
import weakref

import pytest
from parse_garbage import DOCUMENTS

from vyrex.log.commands.parser import FILE2PARSER

SCENARIO = os.path.join(os.path.dirname(__file__), "parse_garbage.py")

# One reader per results file. The raw reader's result holds no records, only
# a handful of objects per parse, which the collector takes in its own time.
READERS = ["results.json", "results.yaml", "ResultsDetails.xml", "xunit.xml", "output.xml",
           "CleanResultsDetails.yaml"]

# The results of this many parses may wait for the collector at any time. A
# full collection waits until the young generations have been collected about
# a hundred times since the last one (some 70,000 objects made); a reader that
# makes fewer objects per parse than the twin (Robot reads lxml's nodes
# directly) leaves more parses' results waiting meanwhile, as any program
# making that few would.
KEPT = 15

def scenario(tmp_path, kind, rounds, threads=1, collector="on"):
    """Runs parse_garbage.py in an interpreter of its own; a hang fails the test."""
    proc = subprocess.run([sys.executable, SCENARIO, kind, str(tmp_path), str(rounds), str(threads), collector],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("kind", ["stdlib", *READERS])
def test_the_results_of_dropped_archives_are_given_back(tmp_path, kind):
    run = scenario(tmp_path, kind, rounds=30)
    readers = run["readers"]
    assert run["enabled"]
    assert run["full collections"] >= 1
    assert max(readers) <= KEPT, readers
    # A round in which a full collection ran leaves only its own reader, at most.
    collected = [n for previous, n, count in zip([0, *run["fulls"]], readers, run["fulls"]) if count > previous]
    assert collected and max(collected) <= 1, (readers, run["fulls"])
    assert max(run["views"]) <= KEPT * run["sections"], run["views"]


@pytest.mark.parametrize("kind", ["stdlib", "results.json", "xunit.xml"])
def test_threads_parsing_at_once_leave_no_more(tmp_path, kind):
    run = scenario(tmp_path, kind, rounds=10, threads=2)
    assert run["enabled"]
    assert max(run["readers"]) <= 2 * KEPT, run["readers"]


@pytest.mark.parametrize("kind", ["stdlib", "results.json", "ResultsDetails.xml"])
def test_a_program_that_keeps_the_collector_off_collects_nothing(tmp_path, kind):
    run = scenario(tmp_path, kind, rounds=8, collector="off")
    assert not run["enabled"]
    assert run["full collections"] == 0
    assert run["readers"] == list(range(1, 9))


@pytest.fixture
def collector_off():
    was = gc.isenabled()
    gc.disable()
    yield
    (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("name", [*READERS, "TaskLog.Task-1"])
def test_a_reader_dropped_with_a_plain_archive_is_freed_without_the_collector(archive_with, run, collector_off, name):
    """Only the archive's hold on its reader makes a cycle: no record keeps its
    parent, its reader or a bound method."""
    reader = FILE2PARSER[name](archive_with(name, DOCUMENTS[name]()))
    run(reader.parse())
    views = list(reader.sections_dict.values())
    assert views or name == "TaskLog.Task-1"
    refs = [weakref.ref(reader), *map(weakref.ref, views)]
    del reader, views
    assert [ref() for ref in refs if ref() is not None] == []


class Node:
    pass


@pytest.fixture
def young_garbage():
    """A weak reference to a cycle dropped just before the test's parse: garbage
    in the youngest generation, which no automatic collection takes meanwhile."""
    threshold, was = gc.get_threshold(), gc.isenabled()
    gc.collect()
    gc.enable()
    gc.set_threshold(1_000_000)
    node = Node()
    node.self = node
    ref = weakref.ref(node)
    del node
    yield ref
    gc.set_threshold(*threshold)
    (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("name", [*READERS, "TaskLog.Task-1"])
def test_garbage_made_before_a_parse_stays_young_until_the_program_collects(archive_with, run, young_garbage, name):
    """The parse collects nothing under a threshold it does not reach, and moves
    nothing to an older generation: a collection of the youngest one, which
    json.load's caller would run, gives the garbage back."""
    reader = FILE2PARSER[name](archive_with(name, DOCUMENTS[name]()))
    run(reader.parse())
    assert young_garbage() is not None
    gc.collect(0)
    assert young_garbage() is None
    assert reader.sections_dict or name == "TaskLog.Task-1"
