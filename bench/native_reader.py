"""Native results reader against plain loading of the same document.

Generates a job archive whose results document holds 100,000 section records
(250 tasks with plug-ins, nested sections and processors), then times, in this
process, `Archive.parse_archive()` on the zip against `json.load` of the same
`results.json`, and the same for `results.yaml` against PyYAML's CSafeLoader.
A second row per document times the reader alone (`YamlResultParser.parse()`
on the unpacked document: no zip, no archive bookkeeping).

Our load pauses the collector while it builds the results, so each baseline is
timed both as a user calls it (collector running) and with the collector
paused around it; the ratio and the target are judged against the paused one.
The sides run interleaved, median of the rounds. Peak Python heap is measured
in a separate, untimed pass with tracemalloc.

The YAML document holds --yaml-scale of the JSON's records (default 0.2, 20,000
records: CSafeLoader takes minutes on the full size). Targets: parse_archive at
most 1.6x json.load and at most 1.2x CSafeLoader, both with the collector paused.

    python bench/native_reader.py [--yaml-scale 0.2] [--repeat 3] [--tasks 250]
"""
import argparse
import asyncio
import gc
import json
import statistics
import tempfile
import time
import tracemalloc
import zipfile
from pathlib import Path

import yaml

import benchlib

from vyrex.log.commands.archive import Archive
from vyrex.log.commands.parser.yaml_reader import YamlResultParser

TASKS = 250
LOG = "TaskLog.{}"
TIME = "2024-01-02 03:{:02d}:{:02d}.{:06d}"


def stamp(n):
    return TIME.format(n // 60 % 60, n % 60, n % 1_000_000)


def timed(kind, name, n, **keys):
    return {"type": kind, "name": name, "id": name, "starttime": stamp(n), "stoptime": stamp(n + 1),
            "runtime": 1.25, "result": {"value": "passed"}, **keys}


def testcase(task_id, n, offset):
    return timed("TestCase", f"tc{n}", n, description="checks the neighbour table",
                 logs={"file": LOG.format(task_id), "begin": offset, "size": 512},
                 xref={"file": f"/suite/{task_id}.py", "line": n % 900 + 1})


def proc(kind, name, n):
    return {"type": kind, "name": name, "starttime": stamp(n), "stoptime": stamp(n + 1),
            "runtime": 0.5, "result": {"value": "passed"}, "returned": None,
            "logs": {"file": "TaskLog.processors", "begin": n, "size": 64}}


def make_task(t):
    """400 records: the task, a 13-record plug-in, 2 processors and 3 sections of 128."""
    task_id = f"T{t}"
    counter = iter(range(10**9))
    sections = []
    for s in range(3):
        subsections = []
        for sub in range(9):
            cases = [testcase(task_id, next(counter), next(counter) * 512) for _ in range(13)]
            subsections.append(timed("Section", f"sub{s}.{sub}", next(counter), sections=cases))
        sections.append(timed("Section", f"section{s}", next(counter), sections=subsections,
                              processors={"pre": [proc("PreProcessor", f"prep{s}", s)]}))
    plugin = timed("PreTaskPlugin", "snapshot", 0,
                   sections=[timed("Section", f"snap{i}", i) for i in range(12)])
    return {"id": task_id, "name": f"check_{t}", "type": "Task", "testscript": f"/suite/{task_id}.py",
            "logfile": LOG.format(task_id), "starttime": stamp(t), "stoptime": stamp(t + 5),
            "runtime": 5.0, "result": {"value": "passed"}, "summary": {"passed": 1, "total": 1},
            "plugins": {"pre": [plugin]},
            "processors": {"pre": [proc("PreProcessor", "setup", t)],
                           "post": [proc("PostProcessor", "teardown", t)]},
            "sections": sections}


def make_report(tasks):
    return {"name": "bench", "id": "bench-20240102030405-1", "submitter": "bench",
            "runtime": 3600.0, "starttime": stamp(0), "stoptime": stamp(3600),
            "host": "runner", "summary": {"passed": tasks, "total": tasks},
            "tasks": [make_task(t) for t in range(tasks)]}


def write_archive(directory, kind, tasks):
    doc = {"report": make_report(tasks)}
    name = f"results.{kind}"
    text = json.dumps(doc) if kind == "json" else yaml.dump(doc, Dumper=yaml.CSafeDumper)
    (directory / kind).mkdir()
    plain = directory / kind / name
    plain.write_text(text)
    zip_path = directory / f"job-{kind}.zip"
    with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(name, text)
        z.writestr("TaskLog.T0", "log line\n" * 10)
    return plain, zip_path, tasks * 400


def load_json(path):
    with open(path) as f:
        return json.load(f)


def load_yaml(path):
    with open(path) as f:
        return yaml.load(f, Loader=yaml.CSafeLoader)


async def parse_zip(zip_path, unzip_dir):
    archive = Archive(zip_path, unzip_dir=unzip_dir)
    await archive.parse_archive()
    return archive.results


def run_ours(zip_path, scratch):
    unzip_dir = Path(tempfile.mkdtemp(dir=scratch))
    return asyncio.run(parse_zip(zip_path, unzip_dir))


class UnpackedArchive:
    """What the reader reads of an archive whose document is already unpacked."""

    def __init__(self, directory, file):
        self.dir = directory
        self.file = file


def run_reader(plain, zip_path):
    return asyncio.run(YamlResultParser(UnpackedArchive(plain.parent, zip_path)).parse())


def paused(fn):
    """`fn` with the collector paused around it, as our load does."""

    def run():
        enabled = gc.isenabled()
        gc.disable()
        try:
            return fn()
        finally:
            if enabled:
                gc.enable()

    return run


def measure_interleaved(fns, repeat):
    """Median time of each function, one call of each per round."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            gc.collect()
            start = time.perf_counter()
            result = fn()
            times[i].append(time.perf_counter() - start)
            del result
    return [statistics.median(t) for t in times]


def peak(fn):
    gc.collect()
    tracemalloc.start()
    result = fn()
    _, top = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del result
    return top / 2**20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--yaml-scale", type=float, default=0.2,
                        help="fraction of the tasks for the YAML document (CSafeLoader is slow)")
    parser.add_argument("--tasks", type=int, default=TASKS, help="tasks of the JSON document, 400 records each")
    args = parser.parse_args()

    rows = []
    with tempfile.TemporaryDirectory(prefix="vyrex-bench.") as tmp:
        scratch = Path(tmp)
        for kind, baseline, name, target, tasks in [
            ("json", load_json, "json.load", 1.6, args.tasks),
            ("yaml", load_yaml, "yaml CSafeLoader", 1.2, max(1, int(args.tasks * args.yaml_scale))),
        ]:
            plain, zip_path, records = write_archive(scratch, kind, tasks)
            ours = [("Archive.parse_archive", lambda: run_ours(zip_path, scratch)),
                    ("YamlResultParser.parse", lambda: run_reader(plain, zip_path))]
            base_gc, base, *ours_times = measure_interleaved(
                [lambda: baseline(plain), paused(lambda: baseline(plain))] + [fn for _, fn in ours], args.repeat)
            base_peak = peak(lambda: baseline(plain))
            for (ours_name, ours_fn), ours_time in zip(ours, ours_times):
                rows.append((f"results.{kind}", records, name, base_gc, base, ours_name, ours_time, target,
                             base_peak, peak(ours_fn)))

    print(f"median of {args.repeat} interleaved rounds; ratio against the baseline with the collector paused")
    header = ("document", "records", "baseline", "baseline s (gc on)", "baseline s (gc paused)", "ours",
              "ours s", "ratio", "ratio vs gc on", "target", "baseline heap MiB", "ours heap MiB")
    print(" | ".join(header))
    for doc, records, name, base_gc, base, ours_name, ours, target, base_peak, our_peak in rows:
        print(f"{doc} | {records:,} | {name} | {base_gc:.3f} | {base:.3f} | {ours_name} | {ours:.3f} | "
              f"{ours / base:.2f}x | {ours / base_gc:.2f}x | <= {target}x | {base_peak:.0f} | {our_peak:.0f}")
    for doc, records, name, base_gc, base, ours_name, ours, target, base_peak, our_peak in rows:
        if ours_name == "Archive.parse_archive":
            benchlib.result(f"native_{doc.split('.')[1]}", f"{name} {records:,} records, collector paused",
                            ours / base, f"<= {target}x")

if __name__ == "__main__":
    main()
