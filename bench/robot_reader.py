"""Robot Framework reader against a bare lxml parse of the same output.xml.

Generates an output.xml of 20,000 tests with 5 documented keywords each, then
times `lxml.etree.parse` of it and a whole `Archive.parse_archive()` of a zip
that holds it (the reader alone, on an object with `dir` and `file`, when the
archive module is not built), in one process. Each step starts with the freed
heap handed back to the system (unless --warm-heap); peak memory is the growth
of the resident set while it runs.

    python bench/robot_reader.py [--tests N] [--keywords K] [--rounds R] [--warm-heap]
"""
import argparse
import asyncio
import ctypes
import gc
import os
import tempfile
import threading
import time
import zipfile
from pathlib import Path
from types import SimpleNamespace

from lxml import etree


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


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def release_free_memory():
    """Hands freed heap memory back to the system, so that every step starts from the same heap."""
    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):  # not glibc
        pass


def measure(step, trim=True):
    """(seconds, peak resident growth in bytes) of one call of `step`."""
    if trim:
        release_free_memory()
    else:
        gc.collect()
    base = rss()
    peak = base
    done = threading.Event()

    def sample():
        nonlocal peak
        while not done.is_set():
            peak = max(peak, rss())
            time.sleep(0.002)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        start = time.perf_counter()
        result = step()
        elapsed = time.perf_counter() - start
    finally:
        done.set()
        sampler.join()
    peak = max(peak, rss())
    del result
    return elapsed, peak - base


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tests", type=int, default=20000)
    parser.add_argument("--keywords", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--warm-heap", action="store_true",
                        help="keep freed memory between steps (favours the baseline, which parses on this thread)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as workdir:
        xml_path = Path(workdir) / "output.xml"
        generate(xml_path, args.tests, args.keywords)
        size = xml_path.stat().st_size
        name, run_ours = ours(workdir, xml_path)
        trim = not args.warm_heap
        baseline = min((measure(lambda: etree.parse(str(xml_path)), trim) for _ in range(args.rounds)),
                       key=lambda r: r[0])
        mine = min((measure(run_ours, trim) for _ in range(args.rounds)), key=lambda r: r[0])

    print(f"output.xml: {args.tests} tests x {args.keywords} keywords, {size / 1e6:.1f} MB; "
          f"best of {args.rounds}, {'warm' if args.warm_heap else 'trimmed'} heap")
    print(f"{'step':<28}{'time (s)':>10}{'ratio':>8}{'peak RSS (MB)':>16}")
    print(f"{'lxml.etree.parse':<28}{baseline[0]:>10.3f}{1:>8.2f}{baseline[1] / 1e6:>16.1f}")
    print(f"{name:<28}{mine[0]:>10.3f}{mine[0] / baseline[0]:>8.2f}{mine[1] / 1e6:>16.1f}")


if __name__ == "__main__":
    main()
