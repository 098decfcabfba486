"""Benchmark of the XML results readers against a plain ElementTree parse.

Generates an xunit.xml with 50,000 test cases and a ResultsDetails.xml with
50,000 sections, then times, in this one process, `Archive.parse_archive()` of
a job archive holding each file (already unpacked, so no extraction is timed)
against `xml.etree.ElementTree.parse` of the same file, the two sides
interleaved, both with the cyclic collector on, as the program left it. Prints
one table with the best of several runs (and the median and the worst, the
spread), the ratio reader / ElementTree of the best times, and the peak
resident memory of one run of each, measured in a fresh process: the growth of
the resident set of that process and of every process it starts (the xUnit
reader parses in a worker process), sampled while the run lasts. Targets:
the xUnit reader at most 1.6x ElementTree; the legacy reader has none of its
own and is reported.

The xUnit time is also split, from steps timed in the same rounds: the fixed
cost of the reader's process pool (a pool started, one trivial job, shut down),
the load the worker runs (parse and transfer form, timed here in this process),
and the rest (transfer, the records and the section index). Beside it, the
fixed cost of the pool the reader used before, multiprocessing's fork server
(its worker imports the main module again). The reader's pool forks its
workers from a server process that the first pool of a process starts; that
start is paid once per process and timed on its own line, in fresh processes,
since the rounds above run with the server already started.

With --stock-pool a third row times the xUnit reader with multiprocessing's
fork-server pool put back in place of its own, for a before/after in the same
rounds.

    python bench/xml_readers.py [--repeat N] [--stock-pool]
"""
import argparse
import asyncio
import concurrent.futures
import gc
import multiprocessing
import os
import shutil
import statistics
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

from vyrex.log.commands.archive import Archive
from vyrex.log.commands.parser import xunit_reader
from vyrex.log.commands.parser.xml_reader import VeltaXMLResultParser

import benchlib

CASES = 50_000
SECTIONS = 50_000


def xunit_document():
    suites, per_suite = 50, CASES // 50
    out = ['<?xml version="1.0" encoding="utf-8"?>\n<testsuites>']
    for s in range(suites):
        out.append(f'<testsuite name="suite_{s}" tests="{per_suite}" timestamp="2024-05-01T10:{s % 60:02d}:00" '
                   f'time="{12.5 + s}">\n<properties><property name="script" value="/work/tests/suite_{s}.py"/>'
                   f'<property name="log" value="TaskLog.suite_{s}"/></properties>\n')
        for c in range(per_suite):
            head = f'<testcase classname="tests.suite_{s}.TestThing" name="test_case_{c}" time="{(c % 97) / 1000:.3f}"'
            kind = c % 50
            if kind in (0, 1):
                trace = "".join(f"  File \"suite_{s}.py\", line {n}, in test_case_{c}\n    check(value)\n"
                                for n in range(8))
                out.append(f'{head}><failure type="AssertionError" message="expected 1, got {c}">'
                           f"Traceback (most recent call last):\n{trace}AssertionError</failure>"
                           f"<system-out>captured output of case {c}\n</system-out></testcase>\n")
            elif kind in (2, 3):
                out.append(f'{head}><skipped type="pytest.skip" message="not on this platform">'
                           f"suite_{s}.py:{c}: not on this platform</skipped></testcase>\n")
            elif kind == 4:
                out.append(f'{head}><error type="RuntimeError" message="fixture failed">setup failed</error>'
                           "</testcase>\n")
            else:
                out.append(f"{head}/>\n")
        out.append("</testsuite>\n")
    out.append("</testsuites>\n")
    return "".join(out)


def legacy_document():
    ns = VeltaXMLResultParser.NS["x"]
    # 10 scripts of SECTIONS // 50 cases of 4 sections: 10 + 10,000 + 40,000 = 50,010 sections at 50,000
    scripts, sections_per_case = 10, 4
    cases_per_script = max(1, SECTIONS // (scripts * (1 + sections_per_case)))

    def info(name, n):
        return (f"<name>{name}</name><id name=\"{name}-id\"/><description>{name} checks the device</description>"
                f'<logfile begin="{n * 512}" size="512">TaskLog.main</logfile>'
                f"<xref><file>/work/tests/{name}.py</file><line>{n % 400 + 1}</line></xref>")

    def times(result):
        return (f"<result>{result}</result><starttime>2024-05-01 10:00:00</starttime>"
                "<stoptime>2024-05-01 10:00:01</stoptime><runtime>00:00:01</runtime>")

    out = [f'<?xml version="1.0"?>\n<report xmlns="{ns}"><testsuite><initinfo><name>nightly</name>'
           "<jobid>nightly-1234567-20240501</jobid><submitter>ann</submitter><user>ann</user><testbed>tb1</testbed>"
           "<kyl><path>/kyl</path></kyl><host>exec-host</host></initinfo><runtime>01:00:00</runtime>"
           "<starttime>2024-05-01 10:00:00</starttime><stoptime>2024-05-01 11:00:00</stoptime>"
           "<summary><pass>9000</pass><fail>1000</fail><skip>10</skip><total>10010</total>"
           "<success_rate>90.0</success_rate></summary><jobexecution>\n"]
    n = 0
    for s in range(scripts):
        out.append(f"<testscript><initinfo><taskid>Task-{s}</taskid><script><name>script_{s}.py</name>"
                   f"<path>/work/tests</path></script><logfile>TaskLog.Task-{s}</logfile></initinfo>"
                   f"{times('passed')}\n")
        for c in range(cases_per_script):
            n += 1
            step = (f"<step><id>{c}.1</id><name>configure</name>{times('PASSED')}"
                    f'<logfile begin="{n}" size="10">TaskLog.main</logfile><xref><file>f.py</file><line>1</line>'
                    "</xref></step>")
            out.append(f"<testcase>{times('PASSED' if c % 10 else 'FAILED')}<initinfo>{info(f'case_{c}', n)}"
                       f"{step}</initinfo>")
            for t in range(sections_per_case):
                n += 1
                out.append(f"<section_{t}>{times('PASSED')}{info(f'section_{t}', n)}</section_{t}>")
            out.append("</testcase>\n")
        out.append("<summary><pass>900</pass><fail>100</fail><skip>1</skip></summary></testscript>\n")
    out.append("</jobexecution></testsuite></report>\n")
    return "".join(out)


def unpacked_archive(root, name, text):
    """A job zip holding `name`, already unpacked into its directory."""
    zip_path = root / f"job_{Path(name).stem}.zip"
    with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr(name, text)
    unzip_root = root / f"unpacked_{Path(name).stem}"
    unzip_root.mkdir()
    target = unzip_root / zip_path.stem
    target.mkdir()
    (target / name).write_text(text)
    return zip_path, unzip_root, target / name


def parse_archive(zip_path, unzip_root):
    archive = Archive(zip_path, unzip_root)
    asyncio.run(archive.parse_archive())
    assert archive.results is not None
    return archive.results


def pool_fixed_cost():
    """The xUnit reader's pool through one trivial job: what the pool costs whatever it loads."""
    with xunit_reader._ProcessPool() as pool:
        return pool.submit(os.getpid).result()


def stock_context():
    method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
    return multiprocessing.get_context(method)


def stock_pool():
    """The pool the xUnit reader used before its own: one worker from multiprocessing's fork server."""
    return concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=stock_context())


def stock_pool_fixed_cost():
    with stock_pool() as pool:
        return pool.submit(os.getpid).result()


def load_in_process(path):
    """The load the worker runs, here: the file opened as the reader opens it, parsed into transfer form."""
    with open(path, "rb") as file:
        return xunit_reader._load_document(file)


class StockPoolByName(concurrent.futures.ProcessPoolExecutor):
    """The stock pool in the reader's place: it cannot carry an open file, so its worker opens the file by name."""

    def __init__(self):
        super().__init__(max_workers=1, mp_context=stock_context())

    def submit(self, fn, *args):
        if fn is xunit_reader._load_document:
            fn, args = load_in_process, [file.name for file in args]
        return super().submit(fn, *args)


def parse_with_stock_pool(zip_path, unzip_root):
    own = xunit_reader._ProcessPool
    xunit_reader._ProcessPool = StockPoolByName
    try:
        return parse_archive(zip_path, unzip_root)
    finally:
        xunit_reader._ProcessPool = own


class Times(list):
    """The times of one step over the rounds."""

    best = property(min)
    median = property(statistics.median)
    worst = property(max)

    def spread(self):
        return f"{self.best:.3f} ({self.median:.3f}, {self.worst:.3f})"


def round_times(fns, repeat):
    """The times of each function, one call of each per round."""
    times = [Times() for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            gc.collect()
            start = time.perf_counter()
            result = fn()
            times[i].append(time.perf_counter() - start)
            del result
    return times


def cold_pool_child():
    """In a fresh process: the first pool (which starts the server) and the second."""
    first = time.perf_counter()
    pool_fixed_cost()
    second = time.perf_counter()
    pool_fixed_cost()
    benchlib.report_child(first=second - first, second=time.perf_counter() - second)


def memory_child(side, zip_path, unzip_root, file_path):
    """In a fresh process: peak resident growth of one run, worker processes included."""
    step = (lambda: ET.parse(file_path)) if side == "ET" else (lambda: parse_archive(Path(zip_path), Path(unzip_root)))
    gc.collect()
    with benchlib.PeakRSS() as mem:
        result = step()
    del result
    benchlib.report_child(growth=mem.growth)


def peak_rss(side, zip_path, unzip_root, file_path):
    return benchlib.run_child(__file__, "--memory", side, zip_path, unzip_root, file_path)["growth"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--stock-pool", action="store_true",
                        help="also time the xUnit reader with multiprocessing's fork-server pool")
    parser.add_argument("--memory", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--cold-pool", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory:
        memory_child(*args.memory)
        return
    if args.cold_pool:
        cold_pool_child()
        return

    root = Path(tempfile.mkdtemp(prefix="xml_readers_bench."))
    try:
        rows = []
        for label, name, text, expected in [
            ("xunit.xml, 50,000 test cases", "xunit.xml", xunit_document(), "XunitReader"),
            ("ResultsDetails.xml, 50,000 sections", "ResultsDetails.xml", legacy_document(), "VeltaXMLResultParser"),
        ]:
            zip_path, unzip_root, file_path = unpacked_archive(root, name, text)
            reader = parse_archive(zip_path, unzip_root)  # warm-up, and a check of what was read
            assert type(reader).__name__ == expected, type(reader)
            sections = sum(len(t["sections"]) for t in reader.results["scripts"])
            del reader
            steps = [lambda: ET.parse(file_path), lambda: parse_archive(zip_path, unzip_root)]
            if name == "xunit.xml":
                steps += [pool_fixed_cost, lambda: load_in_process(file_path), stock_pool_fixed_cost]
                if args.stock_pool:
                    steps.append(lambda: parse_with_stock_pool(zip_path, unzip_root))
            baseline, ours, *split = round_times(steps, args.repeat)
            rows.append((label, os.path.getsize(file_path), sections, baseline, ours,
                         peak_rss("ET", zip_path, unzip_root, file_path),
                         peak_rss("ours", zip_path, unzip_root, file_path), split))
        cold = [benchlib.run_child(__file__, "--cold-pool") for _ in range(args.repeat)]

        print(f"Python {sys.version.split()[0]}, {args.repeat} interleaved runs; times in s: best (median, worst)")
        header = (f"{'file':38} {'size MB':>8} {'records':>8} {'ET.parse':>22} {'parse_archive':>22} "
                  f"{'ratio':>6} {'ET RSS MB':>10} {'reader RSS MB':>14}")
        print(header)
        print("-" * len(header))
        for label, size, sections, baseline, ours, base_mem, our_mem, _ in rows:
            print(f"{label:38} {size / 1e6:8.1f} {sections:8d} {baseline.spread():>22} {ours.spread():>22} "
                  f"{ours.best / baseline.best:6.2f} {base_mem / 1e6:10.1f} {our_mem / 1e6:14.1f}")
        print("(RSS: peak growth of the resident set of a fresh process and the processes it starts during one run)")
        for label, size, sections, baseline, ours, base_mem, our_mem, split in rows:
            if not split:
                continue
            pool, load, stock, *before = split
            rest = ours.best - pool.best - load.best
            print(f"xUnit split, best of each step: process pool fixed cost {pool.best:.3f} s "
                  f"({pool.best / baseline.best:.2f}x), load in the worker {load.best:.3f} s "
                  f"({load.best / baseline.best:.2f}x), transfer, records and section index {rest:.3f} s "
                  f"({rest / baseline.best:.2f}x)")
            print(f"  pool fixed cost {pool.spread()}; multiprocessing's fork-server pool {stock.spread()}")
            firsts = Times(c["first"] for c in cold)
            seconds = Times(c["second"] for c in cold)
            print(f"  in a fresh process: first pool, starting the server, {firsts.spread()}; "
                  f"second pool {seconds.spread()}")
            if before:
                [before] = before
                print(f"  xUnit reader with multiprocessing's fork-server pool (before): {before.spread()}, "
                      f"ratio {before.best / baseline.best:.2f} (median {before.median / baseline.median:.2f}); "
                      f"with its own pool: ratio {ours.best / baseline.best:.2f} "
                      f"(median {ours.median / baseline.median:.2f})")
        for label, size, sections, baseline, ours, base_mem, our_mem, _ in rows:
            if label.startswith("xunit"):
                benchlib.result("xunit_reader", f"ET.parse {sections:,} cases", ours.best / baseline.best, "<= 1.6x")
            else:
                benchlib.result("legacy_xml_reader", f"ET.parse {sections:,} sections", ours.best / baseline.best,
                                "none")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
