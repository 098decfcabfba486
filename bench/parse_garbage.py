"""Memory of a viewer that opens job after job: each reader's archive parsed
again and again, each result dropped, beside the standard library's twin.

For each reader a job archive is generated once (xUnit 40,000 cases, legacy
XML 50,000 sections, Robot 5,000 tests, native JSON 40,000 and YAML 10,000
section records; --scale multiplies them). Then, in a fresh interpreter with
the cyclic collector on its default schedule, the archive is opened as a new
`Archive`, parsed with `parse_archive()` and dropped, --rounds times over; the
resident size of the process is read after every round. The archive keeps its
reader and the reader its archive, so what a round leaves is cyclic garbage
that only the collector gives back.

The twin does the same with the standard library, in the same loop: the file
parsed by ElementTree (json, PyYAML's CSafeLoader for the native documents),
one Python record per section, a view per record that keeps the archive, and
an archive object and a reader object that keep each other.

The table gives, per side, the median time of a round, the resident size
after the first round, the highest after any round, after the last one, and
the growth per round from the first to the last. A process whose memory stays flat once each result is
dropped grows by about nothing per round. The RESULT rows give our highest
resident size over the first one (the twin's beside it as the baseline);
there is no target.

    python bench/parse_garbage.py [--rounds 16] [--scale 1.0] [--only xunit legacy robot json yaml]
"""
import argparse
import asyncio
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


def document(kind, records, scratch):
    if kind == "xunit":
        xml_readers.CASES = records
        return xml_readers.xunit_document()
    if kind == "legacy":
        return xml_readers.legacy_document()  # its size is fixed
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


def child(side, name, zip_path, unpacked, rounds):
    from vyrex.log.commands.archive import Archive

    sizes, times = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        if side == "ours":
            archive = Archive(Path(zip_path), Path(unpacked))
            asyncio.run(archive.parse_archive())
        else:
            archive = TwinArchive(Path(unpacked) / Path(zip_path).stem / name)
            TwinReader(archive).parse(name)
        assert archive.results is not None
        del archive
        times.append(time.perf_counter() - start)
        sizes.append(benchlib.rss_of(os.getpid()))
    benchlib.report_child(sizes=sizes, times=times)


def job_archive(scratch, kind, name, text):
    """A job zip holding `name`, already unpacked where Archive looks for it."""
    zip_path = scratch / f"job-{kind}.zip"
    with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_STORED) as zf:
        zf.writestr(name, text)
    unpacked = scratch / f"unpacked-{kind}"
    (unpacked / zip_path.stem).mkdir(parents=True)
    (unpacked / zip_path.stem / name).write_text(text)
    return zip_path, unpacked


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=16)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--only", nargs="*", default=list(KINDS), choices=list(KINDS))
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        side, name, zip_path, unpacked, rounds = args.child
        child(side, name, zip_path, unpacked, int(rounds))
        return

    scratch = Path(tempfile.mkdtemp(prefix="parse_garbage_bench."))
    rows = []
    try:
        for kind in args.only:
            name, records = KINDS[kind]
            text = document(kind, max(1, int(records * args.scale)), scratch)
            zip_path, unpacked = job_archive(scratch, kind, name, text)
            for side in ("twin", "ours"):
                run = benchlib.run_child(__file__, "--child", side, name, zip_path, unpacked, args.rounds)
                rows.append((kind, side, run["sizes"], run["times"]))
            shutil.rmtree(unpacked, ignore_errors=True)
            zip_path.unlink()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"Python {sys.version.split()[0]}, {args.rounds} rounds, each in a fresh process; resident size in MB")
    header = (f"{'reader':8} {'side':6} {'time s':>7} {'first':>8} {'highest':>8} {'last':>8} {'per round':>10}"
              "   curve")
    print(header)
    print("-" * len(header))
    mb = 1e6
    for kind, side, sizes, times in rows:
        per_round = (sizes[-1] - sizes[0]) / max(1, len(sizes) - 1)
        curve = " ".join(f"{s / mb:.0f}" for s in sizes)
        print(f"{kind:8} {side:6} {statistics.median(times):7.3f} {sizes[0] / mb:8.1f} {max(sizes) / mb:8.1f} "
              f"{sizes[-1] / mb:8.1f} {per_round / mb:10.1f}   {curve}")
    growth = {(kind, side): max(sizes) / sizes[0] for kind, side, sizes, _ in rows}
    for kind in args.only:
        benchlib.result(f"parse_garbage_{kind}", f"stdlib twin {growth[kind, 'twin']:.2f}x over {args.rounds} parses",
                        growth[kind, "ours"], "none")


if __name__ == "__main__":
    main()
