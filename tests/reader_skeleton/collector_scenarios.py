"""A program that manages the cyclic collector itself, parsing job after job;
each scenario in an interpreter of its own.

    python collector_scenarios.py SCENARIO SIDE NAME DIRECTORY

NAME is a results file (see parse_garbage.DOCUMENTS), written into a small job
archive in DIRECTORY. SIDE "ours" parses the job the way a program does
(`Archive.parse_archive()` in a fresh event loop); "twin" loads the same file
with the standard library instead (json.load, ElementTree or PyYAML's
CSafeLoader), in a worker thread of a fresh event loop, as the program would
without the package. Prints one JSON mapping, the scenario's observations:

- schedule: the program keeps a live heap and makes cyclic garbage that lives
  a few rounds, then dies old; one parse a round. The full collections that
  ran, and the most rounds of the program's dead garbage ever left waiting.
- settings: one after the other, from the default setting each time:
  "heap", the traced peak of a parse beside a heap of the program's, less
  that of a parse beside none; "switched off" / "switched on", whether the
  collector is on after a parse during which another thread of the program
  turned it off (or, with it off, on); "collections under" a threshold, what
  each generation collected over a run of parses under gc.set_threshold(0)
  and (100, 10**6, 10**6); "thawed", how many of the objects the program
  froze before some parses are back in the collector's generations after.

Sizes are smaller under the sanitizer (VYREX_SANITIZER set).
"""
import asyncio
import collections
import gc
import json
import os
import sys
import threading
import tracemalloc
import weakref
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import yaml

import parse_garbage

SMALL = bool(os.environ.get("VYREX_SANITIZER"))
parse_garbage.SECTIONS = 20


class Parser:
    """One parse of the job by SIDE, and a hook that runs inside each parse."""

    def __init__(self, side, name, directory):
        self.side, self.name, self.directory = side, name, directory
        self.job = parse_garbage.write_job(directory, name)
        self.during = None
        if side == "ours":
            (directory / "unpacked").mkdir()
            from vyrex.log.commands.parser.base_parser import BaseResultsParser

            base_parse = BaseResultsParser.parse

            def parse(reader):  # inside every reader's build
                self.hook()
                return base_parse(reader)

            BaseResultsParser.parse = parse
        else:
            with zipfile.ZipFile(self.job) as zf:
                self.path = Path(zf.extract(name, directory / "twin"))

    def hook(self):
        if self.during:
            self.during()

    def parse(self):
        if self.side == "ours":
            from vyrex.log.commands.archive import Archive

            archive = Archive(self.job, self.directory / "unpacked")
            asyncio.run(archive.parse_archive())
            assert archive.results.results
            return
        asyncio.run(self.twin_parse())

    async def twin_parse(self):
        document = await asyncio.to_thread(self.load)
        self.hook()
        assert document is not None

    def load(self):
        if self.name.endswith(".json"):
            with open(self.path) as f:
                return json.load(f)
        if self.name.endswith(".yaml"):
            with open(self.path) as f:
                return yaml.load(f, Loader=yaml.CSafeLoader)
        return ET.parse(self.path)


def full_collections():
    return gc.get_stats()[2]["collections"]


class Garbage:
    pass


def schedule(parser):
    heap = [[] for _ in range(100_000)]
    rounds, per_round, life = 50 if SMALL else 100, 4_000, 10
    living = collections.deque()
    dead = []  # a weak reference into each round's garbage once the program dropped it
    full, waiting = full_collections(), []
    for _ in range(rounds):
        cycles = []
        for _ in range(per_round):
            node = Garbage()
            node.me = node
            cycles.append(node)
        living.append(cycles)
        if len(living) > life:
            dead.append(weakref.ref(living.popleft()[0]))
        del cycles, node
        parser.parse()
        waiting.append(sum(1 for ref in dead if ref() is not None))
    assert heap
    return {"full collections": full_collections() - full, "waiting": max(waiting)}


def default_collector():
    gc.enable()
    gc.set_threshold(700, 10, 10)
    gc.collect()


def switched(parser, to):
    """`to` False: the program has the collector on and another thread turns it
    off during the parse; True: the other way round."""
    (gc.disable if to else gc.enable)()

    def other_thread():
        thread = threading.Thread(target=gc.enable if to else gc.disable)
        thread.start()
        thread.join(30)
        assert not thread.is_alive()

    parser.during = other_thread
    parser.parse()
    parser.during = None
    return gc.isenabled()


def collections_under(parser, threshold):
    gc.set_threshold(*threshold)
    before = [generation["collections"] for generation in gc.get_stats()]
    for _ in range(10 if SMALL else 20):
        parser.parse()
    return [generation["collections"] - n for generation, n in zip(gc.get_stats(), before)]


def thawed_by(parser):
    """How many of the program's frozen objects the parses left in the collector's generations."""
    kept = [[] for _ in range(1_000)]
    gc.freeze()
    for _ in range(3):
        parser.parse()
    frozen = {id(o) for o in kept}
    return sum(1 for o in gc.get_objects() if id(o) in frozen)


def traced_peak(parser):
    """The traced peak of a parse that follows a full collection and a parse."""
    gc.collect()
    parser.parse()
    tracemalloc.start()
    parser.parse()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def heap_growth(parser):
    alone = traced_peak(parser)
    kept = [[] for _ in range(100_000 if SMALL else 500_000)]
    beside = traced_peak(parser)
    return {"objects": len(kept), "growth": beside - alone}


def settings(parser):
    parser.parse()  # first imports and caches
    observed = {"heap": heap_growth(parser)}
    for to in (False, True):
        default_collector()
        observed[f"switched {'on' if to else 'off'}, enabled after"] = switched(parser, to)
    for threshold in [(0,), (100, 10**6, 10**6)]:
        default_collector()
        observed[f"collections under {threshold}"] = collections_under(parser, threshold)
    default_collector()
    observed["thawed"] = thawed_by(parser)
    return observed


SCENARIOS = {"schedule": schedule, "settings": settings}


def main(scenario, side, name, directory):
    parser = Parser(side, name, Path(directory))
    print(json.dumps(SCENARIOS[scenario](parser)))


if __name__ == "__main__":
    main(*sys.argv[1:5])
