"""Robot Framework reader against a bare lxml parse of the same output.xml.

Generates an output.xml of 20,000 tests with 5 documented keywords each, then
times `lxml.etree.parse` of it and a whole `Archive.parse_archive()` of a zip
that holds it (the reader alone, on an object with `dir` and `file`, when the
archive module is not built). Every timed step runs in a fresh interpreter with
the cyclic collector on, as the program leaves it, the two sides alternating,
so neither inherits the other's heap; after one untimed run of each (which
also unpacks the document and warms the page cache) the best of the rounds
counts. Peak memory is the growth of the resident set of the step's
process and its workers while it runs. Targets: at most 2x the time of lxml,
and a peak no higher than lxml's own tree plus the mapping the reader returns
(in one more fresh process, untimed: the resident growth that the results
hold once the tree is gone and freed memory is handed back to the system,
the measure the tree gets too; the Python heap they hold, traced, is shown
beside it).

    python bench/robot_reader.py [--tests N] [--keywords K] [--rounds R]
"""
import argparse
import asyncio
import ctypes
import gc
import os
import tempfile
import time
import tracemalloc
import zipfile
from pathlib import Path
from types import SimpleNamespace

from lxml import etree

import benchlib


def generate(path, tests, keywords):
    stamp = "20240102 10:{:02d}:{:02d}.{:03d}"

    def at(n):
        return stamp.format(n // 60000 % 60, n // 1000 % 60, n % 1000)

    with open(path, "w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n')
        out.write('<robot generator="bench" generated="20240102 10:00:00.000" rpa="false" schemaversion="4">\n')
        out.write('<suite id="s1" name="Bench" source="/bench/bench.robot">\n')
        clock = 0
        for t in range(1, tests + 1):
            out.write(f'<test id="s1-t{t}" name="Test {t}" line="{t}">\n')
            test_start = clock
            for k in range(1, keywords + 1):
                out.write(f'<kw name="Keyword {k}" library="Bench">\n'
                          f'<msg timestamp="{at(clock)}" level="INFO">message {t}.{k}</msg>\n'
                          f'<arg>value {k}</arg>\n'
                          f'<doc>Does step {k}.</doc>\n'
                          f'<status status="PASS" starttime="{at(clock)}" endtime="{at(clock + 1)}"/>\n'
                          '</kw>\n')
                clock += 1
            status = "FAIL" if t % 10 == 0 else "PASS"
            out.write(f'<doc>Test number {t}.</doc>\n<tag>bench</tag>\n'
                      f'<status status="{status}" starttime="{at(test_start)}" endtime="{at(clock)}"/>\n'
                      '</test>\n')
        out.write(f'<status status="FAIL" starttime="{at(0)}" endtime="{at(clock)}"/>\n</suite>\n')
        failed = tests // 10
        out.write('<statistics>\n<total>\n'
                  f'<stat pass="{tests - failed}" fail="{failed}" skip="0">All Tests</stat>\n'
                  '</total>\n<tag>\n</tag>\n<suite>\n'
                  f'<stat name="Bench" id="s1" pass="{tests - failed}" fail="{failed}" skip="0">Bench</stat>\n'
                  '</suite>\n</statistics>\n<errors>\n</errors>\n</robot>\n')


def measure(step):
    """(seconds, peak resident growth in bytes of this process and its workers) of one call of `step`."""
    gc.collect()
    with benchlib.PeakRSS() as mem:
        start = time.perf_counter()
        result = step()
        elapsed = time.perf_counter() - start
    del result
    return elapsed, mem.growth


def ours(workdir, xml_path):
    """The whole archive parse, or the reader alone when there is no archive module."""
    try:
        from vyrex.log.commands.archive import Archive
    except ImportError:
        Archive = None
    if Archive is not None:
        zip_path = Path(workdir) / "bench-job.zip"
        if not zip_path.exists():
            with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_STORED) as zf:
                zf.write(xml_path, "output.xml")
        unzip = Path(workdir) / "unzipped"
        unzip.mkdir(exist_ok=True)

        def run():
            archive = Archive(zip_path, unzip_dir=unzip)
            asyncio.run(archive.parse_archive())
            return archive.results

        return "Archive.parse_archive()", run

    from vyrex.log.commands.parser.robot_reader import RobotReader

    archive = SimpleNamespace(dir=Path(workdir), file=str(Path(workdir) / "bench-job.zip"))

    def run():
        return asyncio.run(RobotReader(archive).parse())

    return "RobotReader.parse()", run


def child(side, workdir):
    xml_path = Path(workdir) / "output.xml"
    if side == "mapping":
        # What the results hold once the tree is gone: traced Python heap, and
        # the resident growth with the freed memory handed back to the system.
        _, step = ours(workdir, xml_path)
        gc.collect()
        before = benchlib.rss_of(os.getpid())
        tracemalloc.start()
        results = step()
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        ctypes.CDLL(None).malloc_trim(0)
        resident = benchlib.rss_of(os.getpid()) - before
        del results
        benchlib.report_child(held=traced, resident=resident)
        return
    if side == "lxml":
        name, step = "lxml.etree.parse", lambda: etree.parse(str(xml_path))
    else:
        name, step = ours(workdir, xml_path)
    elapsed, growth = measure(step)
    benchlib.report_child(name=name, time=elapsed, growth=growth)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tests", type=int, default=20000)
    parser.add_argument("--keywords", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--child", nargs=2, metavar=("SIDE", "WORKDIR"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return

    with tempfile.TemporaryDirectory() as workdir:
        xml_path = Path(workdir) / "output.xml"
        generate(xml_path, args.tests, args.keywords)
        size = xml_path.stat().st_size
        ours(workdir, xml_path)  # writes the job zip
        runs = {"lxml": [], "ours": []}
        for round_ in range(args.rounds + 1):
            for side in runs:
                got = benchlib.run_child(__file__, "--child", side, workdir)
                if round_:  # the first round only warms up
                    runs[side].append(got)
        baseline = min(runs["lxml"], key=lambda r: r["time"])
        mine = min(runs["ours"], key=lambda r: r["time"])
        held = benchlib.run_child(__file__, "--child", "mapping", workdir)
        mapping = held["resident"]
        tree = min(r["growth"] for r in runs["lxml"])
        peak = min(r["growth"] for r in runs["ours"])

    print(f"output.xml: {args.tests} tests x {args.keywords} keywords, {size / 1e6:.1f} MB; "
          f"best of {args.rounds}, each run in a fresh process")
    print(f"{'step':<28}{'time (s)':>10}{'ratio':>8}{'peak RSS growth (MB)':>22}")
    print(f"{baseline['name']:<28}{baseline['time']:>10.3f}{1:>8.2f}{baseline['growth'] / 1e6:>22.1f}")
    print(f"{mine['name']:<28}{mine['time']:>10.3f}{mine['time'] / baseline['time']:>8.2f}"
          f"{mine['growth'] / 1e6:>22.1f}")
    print(f"memory: lxml's tree {tree / 1e6:.1f} MB + the mapping {mapping / 1e6:.1f} MB resident "
          f"({held['held'] / 1e6:.1f} MB of Python heap traced) = "
          f"{(tree + mapping) / 1e6:.1f} MB; the reader's peak {peak / 1e6:.1f} MB "
          f"({peak / (tree + mapping):.2f}x, target <= 1.0x)")
    benchlib.result("robot_reader", f"lxml.etree.parse {args.tests:,} tests, fresh processes",
                    mine["time"] / baseline["time"], "<= 2.0x")
    benchlib.result("robot_reader_memory", "lxml tree + mapping, peak resident growth",
                    peak / (tree + mapping), "<= 1.0x")


if __name__ == "__main__":
    main()
