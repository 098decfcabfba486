"""Memory and time of a program that parses job after job while the cyclic
collector runs on CPython's own schedule, beside the standard library's twin.

Three scenarios, each side in a fresh interpreter with the collector on its
default setting, as the program left it:

1. Dropped results. For each reader a job archive is generated once (xUnit
   40,000 cases, legacy XML 50,000 sections, Robot 5,000 tests, native JSON
   40,000 and YAML 10,000 section records; --scale multiplies them). The
   archive is opened as a new `Archive`, parsed with `parse_archive()` and
   dropped, --rounds times over; the resident size is read after every round.
   The archive keeps its reader and the reader its archive, so what a round
   leaves is cyclic garbage that only the collector gives back. The twin does
   the same with the standard library, in the same loop: the file parsed by
   ElementTree (json, PyYAML's CSafeLoader for the native documents), one
   Python record per section, a view per record that keeps the archive, and an
   archive object and a reader object that keep each other. Per side: the
   median time of a round, the resident size after the first round, the
   highest after any round, after the last one, and the growth per round.

2. The program's own old garbage. The program keeps a live heap of
   --heap objects and makes 4,000 cyclic objects a round that it keeps 30
   rounds, then drops (by then they are in the oldest generation); one small
   parse a round (a job of about 400 records), --program-rounds rounds. Per
   side: the full collections the collector ran, and the resident size after
   the first round, the highest and the last. A parse that hid its objects from
   the collector's count, or reset it, would leave the program's garbage
   uncollected and the size rising.

3. Beside a large heap. The program keeps --big-heap live objects; the same
   small job is parsed --big-heap-rounds times, and before every fifth parse
   the program runs a full collection of its own (untimed). Per side: the
   median and the slowest parse. A parse that walked or counted the heap would
   cost in proportion to it.

The RESULT rows: our highest resident size over the first one in scenario 1,
our highest over the twin's in scenario 2, our slowest parse over the twin's
in scenario 3; none has a target.

    python bench/parse_garbage.py [--rounds 16] [--scale 1.0] [--only xunit legacy robot json yaml]
                                  [--heap 2000000] [--program-rounds 300]
                                  [--big-heap 10000000] [--big-heap-rounds 20]
"""
import argparse
import asyncio
import collections
import gc
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import yaml

import benchlib
import native_reader
import robot_reader
import xml_readers

# kind -> (results file name, records at scale 1)
KINDS = {
    "xunit": ("xunit.xml", 40_000),
    "legacy": ("ResultsDetails.xml", 50_000),
    "robot": ("output.xml", 5_000),
    "json": ("results.json", 40_000),
    "yaml": ("results.yaml", 10_000),
}
# records of the small job of scenarios 2 and 3
SMALL_JOB = 400


def document(kind, records, scratch):
    if kind == "xunit":
        xml_readers.CASES = records
        return xml_readers.xunit_document()
    if kind == "legacy":
        xml_readers.SECTIONS = records
        return xml_readers.legacy_document()
    if kind == "robot":
        path = scratch / "generated-output.xml"
        robot_reader.generate(path, records, 3)
        return path.read_text()
    report = {"report": native_reader.make_report(max(1, records // 400))}
    return json.dumps(report) if kind == "json" else yaml.dump(report, Dumper=yaml.CSafeDumper)


class TwinArchive:
    def __init__(self, path):
        self.file, self.dir, self.results = path, path.parent, None


class TwinView(dict):
    """A section record's view: a mapping that keeps the archive, as LogSection does."""

    def __init__(self, archive, record):
        super().__init__(record)
        self.archive = archive

    __hash__ = object.__hash__


class TwinReader:
    def __init__(self, archive):
        self.archive = archive

    def parse(self, name):
        path = self.archive.dir / name
        if name.endswith(".xml"):
            records = [{"tag": e.tag, "text": e.text, **e.attrib} for e in ET.parse(path).iter()]
        else:
            with open(path) as f:
                doc = json.load(f) if name.endswith(".json") else yaml.load(f, Loader=yaml.CSafeLoader)
            records, todo = [], list(doc["report"]["tasks"])
            while todo:
                item = todo.pop()
                records.append({k: v for k, v in item.items() if k != "sections"})
                todo.extend(item.get("sections", ()))
        self.results = records
        self.sections_dict = {str(i): TwinView(self.archive, r) for i, r in enumerate(records)}
        self.archive.results = self


def parse_once(side, name, zip_path, unpacked):
    """One job opened, parsed and dropped."""
    from vyrex.log.commands.archive import Archive

    if side == "ours":
        archive = Archive(Path(zip_path), Path(unpacked))
        asyncio.run(archive.parse_archive())
    else:
        archive = TwinArchive(Path(unpacked) / Path(zip_path).stem / name)
        TwinReader(archive).parse(name)
    assert archive.results is not None


def dropped_results(side, name, zip_path, unpacked, rounds):
    sizes, times = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        parse_once(side, name, zip_path, unpacked)
        times.append(time.perf_counter() - start)
        sizes.append(benchlib.rss_of(os.getpid()))
    benchlib.report_child(sizes=sizes, times=times)


class Garbage:
    pass


def program_garbage(side, name, zip_path, unpacked, rounds, heap):
    kept = [[] for _ in range(heap)]
    living = collections.deque()
    full = gc.get_stats()[2]["collections"]
    sizes = []
    for _ in range(rounds):
        cycles = []
        for _ in range(4_000):
            node = Garbage()
            node.me = node
            cycles.append(node)
        living.append(cycles)
        if len(living) > 30:
            living.popleft()
        del cycles, node
        parse_once(side, name, zip_path, unpacked)
        sizes.append(benchlib.rss_of(os.getpid()))
    assert kept
    benchlib.report_child(full=gc.get_stats()[2]["collections"] - full, sizes=sizes)


def big_heap(side, name, zip_path, unpacked, rounds, heap):
    parse_once(side, name, zip_path, unpacked)  # first imports and caches
    kept = [[] for _ in range(heap)]
    times = []
    for n in range(rounds):
        if n % 5 == 0:
            gc.collect()
        start = time.perf_counter()
        parse_once(side, name, zip_path, unpacked)
        times.append(time.perf_counter() - start)
    assert kept
    benchlib.report_child(times=times)


def job_archive(scratch, kind, name, text):
    """A job zip holding `name`, already unpacked where Archive looks for it."""
    zip_path = scratch / f"job-{kind}.zip"
    with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_STORED) as zf:
        zf.writestr(name, text)
    unpacked = scratch / f"unpacked-{kind}"
    (unpacked / zip_path.stem).mkdir(parents=True)
    (unpacked / zip_path.stem / name).write_text(text)
    return zip_path, unpacked


SCENARIOS = {"dropped": dropped_results, "program": program_garbage, "big-heap": big_heap}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=16)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--only", nargs="*", default=list(KINDS), choices=list(KINDS))
    parser.add_argument("--heap", type=int, default=2_000_000)
    parser.add_argument("--program-rounds", type=int, default=300)
    parser.add_argument("--big-heap", type=int, default=10_000_000)
    parser.add_argument("--big-heap-rounds", type=int, default=20)
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        scenario, side, name, zip_path, unpacked, *numbers = args.child
        SCENARIOS[scenario](side, name, zip_path, unpacked, *map(int, numbers))
        return

    scratch = Path(tempfile.mkdtemp(prefix="parse_garbage_bench."))
    dropped, program, beside = [], [], []
    try:
        for kind in args.only:
            name, records = KINDS[kind]
            for size, runs in [(max(1, int(records * args.scale)), [("dropped", args.rounds, dropped)]),
                               (SMALL_JOB, [("program", (args.program_rounds, args.heap), program),
                                            ("big-heap", (args.big_heap_rounds, args.big_heap), beside)])]:
                text = document(kind, size, scratch)
                zip_path, unpacked = job_archive(scratch, kind, name, text)
                for scenario, numbers, rows in runs:
                    numbers = numbers if isinstance(numbers, tuple) else (numbers,)
                    for side in ("twin", "ours"):
                        run = benchlib.run_child(__file__, "--child", scenario, side, name, zip_path, unpacked,
                                                 *numbers)
                        rows.append((kind, side, run))
                shutil.rmtree(unpacked, ignore_errors=True)
                zip_path.unlink()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    mb = 1e6
    print(f"Python {sys.version.split()[0]}, each side in a fresh process with the collector on; resident size in MB")
    print(f"\n1. dropped results: {args.rounds} rounds")
    header = (f"{'reader':8} {'side':6} {'time s':>7} {'first':>8} {'highest':>8} {'last':>8} {'per round':>10}"
              "   curve")
    print(header)
    print("-" * len(header))
    for kind, side, run in dropped:
        sizes = run["sizes"]
        per_round = (sizes[-1] - sizes[0]) / max(1, len(sizes) - 1)
        curve = " ".join(f"{s / mb:.0f}" for s in sizes)
        print(f"{kind:8} {side:6} {statistics.median(run['times']):7.3f} {sizes[0] / mb:8.1f} {max(sizes) / mb:8.1f} "
              f"{sizes[-1] / mb:8.1f} {per_round / mb:10.1f}   {curve}")
    print(f"\n2. the program's own old garbage: {args.heap:,} live objects, 4,000 cyclic objects a round kept "
          f"30 rounds, a {SMALL_JOB}-record job parsed each round, {args.program_rounds} rounds")
    header = f"{'reader':8} {'side':6} {'full collections':>17} {'first':>8} {'highest':>8} {'last':>8}"
    print(header)
    print("-" * len(header))
    for kind, side, run in program:
        sizes = run["sizes"]
        print(f"{kind:8} {side:6} {run['full']:17d} {sizes[0] / mb:8.1f} {max(sizes) / mb:8.1f} {sizes[-1] / mb:8.1f}")
    print(f"\n3. beside {args.big_heap:,} live objects: a {SMALL_JOB}-record job parsed {args.big_heap_rounds} times, "
          "a full collection of the program's before every fifth; seconds per parse")
    header = f"{'reader':8} {'side':6} {'median':>8} {'slowest':>8}"
    print(header)
    print("-" * len(header))
    for kind, side, run in beside:
        print(f"{kind:8} {side:6} {statistics.median(run['times']):8.4f} {max(run['times']):8.4f}")

    def by_side(rows, value):
        return {(kind, side): value(run) for kind, side, run in rows}

    growth = by_side(dropped, lambda run: max(run["sizes"]) / run["sizes"][0])
    highest = by_side(program, lambda run: max(run["sizes"]))
    full = by_side(program, lambda run: run["full"])
    slowest = by_side(beside, lambda run: max(run["times"]))
    for kind in args.only:
        benchlib.result(f"parse_garbage_{kind}", f"stdlib twin {growth[kind, 'twin']:.2f}x over {args.rounds} parses",
                        growth[kind, "ours"], "none")
        benchlib.result(f"parse_garbage_program_{kind}",
                        f"stdlib twin's highest resident size ({full[kind, 'twin']} full collections; "
                        f"ours {full[kind, 'ours']})", highest[kind, "ours"] / highest[kind, "twin"], "none")
        benchlib.result(f"parse_big_heap_{kind}", f"stdlib twin's slowest parse beside {args.big_heap:,} objects",
                        slowest[kind, "ours"] / slowest[kind, "twin"], "none")


if __name__ == "__main__":
    main()
