"""Native results reader against plain loading of the same document.

Generates a job archive whose results document holds 100,000 section records
(250 tasks with plug-ins, nested sections and processors), then times, in this
process, `Archive.parse_archive()` on the zip against `json.load` of the same
`results.json`, and the same for `results.yaml` against PyYAML's CSafeLoader.
A second row per document times the reader alone (`YamlResultParser.parse()`
on the unpacked document: no zip, no archive bookkeeping).

Both sides run with the cyclic collector as the program left it, on, as users
run both: the reader builds under the program's collector, and json.load and
CSafeLoader are timed as their callers call them (each spends about half its
time, or more, in the collector's sweeps of the growing heap, as the reader's
build does).
The sides run interleaved, median of the rounds, with the spread (fastest and
slowest round) beside it. Every round of parse_archive unpacks into a fresh
directory on tmpfs (/dev/shm where there is one), so the unzip is paid but the
disk's write-back does not swing the figures. Peak Python heap is measured in a
separate, untimed pass with tracemalloc.

The YAML document holds --yaml-scale of the JSON's records (default 0.2, 20,000
records: CSafeLoader takes minutes on the full size). The fixed cost of one
parse_archive (event loop, thread pool, unzip, archive bookkeeping), measured
on a one-task archive, is printed on its own line: it weighs on small documents
only.

Peak memory: with --memory-mb N (0 skips it), a results.json of about N MB of
each of three shapes is read by json.load alone, by the reader straight from
its bytes and by the reader the usual way (json.load, then the walk), each in a
fresh interpreter, and the peak resident size of each process (VmHWM) is
reported. The shapes: the timed document's (many tasks of 400 records), the
bulk of the document outside the tasks (a report-level `extra` of device
inventory beside ten such tasks), one giant task holding all the records, a
long run of small numbers in a task's `params` and in the report's `extra`
(beside ten tasks), and many small mappings in the report's `extra`. The
direct read weighs the trees of the second shape and of the last three too
heavy beside what the usual read holds, and reads them the usual way (the
table says which way each went); such a shape meets the target when its peak
is within 1 MB of the usual read's, the spread of fresh processes reading alike.
For the reader on the first shape the resident size it keeps is also split
into the interpreter, the records and the section index (measured by dropping
the index; memory the allocator keeps for reuse counts with the records, so the
index's share is a floor).

Targets: parse_archive at most 1.2x json.load at 100,000 records and at most
1.1x CSafeLoader at 20,000 records, the collector on;
peak resident memory of the reader at a 200 MB results.json of the timed shape
at most 0.7 GB; on every shape, the direct read's peak at most the usual read's.

    python bench/native_reader.py [--yaml-scale 0.2] [--repeat 3] [--tasks 250] [--memory-mb 200]
                                  [--memory-shapes usual,bulk-outside,one-task,numbers-in-task,...]
"""
import argparse
import asyncio
import gc
import json
import os
import shutil
import statistics
import sys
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


def make_task(t, sections_count=3):
    """400 records: the task, a 13-record plug-in, 2 processors and 3 sections of 128
    (each further section adds 128)."""
    task_id = f"T{t}"
    counter = iter(range(10**9))
    sections = []
    for s in range(sections_count):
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


def tmpfs():
    """A directory on tmpfs when the machine has one, else the default temporary one."""
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


def run_ours(zip_path, scratch):
    unzip_dir = Path(tempfile.mkdtemp(dir=scratch))
    try:
        return asyncio.run(parse_zip(zip_path, unzip_dir))
    finally:
        shutil.rmtree(unzip_dir, ignore_errors=True)


class UnpackedArchive:
    """What the reader reads of an archive whose document is already unpacked."""

    def __init__(self, directory, file):
        self.dir = directory
        self.file = file


def run_reader(plain, zip_path):
    return asyncio.run(YamlResultParser(UnpackedArchive(plain.parent, zip_path)).parse())


def measure_interleaved(fns, repeat):
    """(median, fastest, slowest) time of each function, one call of each per round."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            gc.collect()
            start = time.perf_counter()
            result = fn()
            times[i].append(time.perf_counter() - start)
            del result
    return [(statistics.median(t), min(t), max(t)) for t in times]


def fixed_cost(scratch, repeat):
    """Median time of parse_archive on a one-task archive: loop, pool, unzip, bookkeeping."""
    directory = scratch / "fixed"
    directory.mkdir()
    _, zip_path, _ = write_archive(directory, "json", 1)
    run_ours(zip_path, scratch)  # warm
    (median, low, high), = measure_interleaved([lambda: run_ours(zip_path, scratch)], max(repeat, 5))
    return median, low, high


def child_peak(kind, path):
    """Runs one load of `path` in this (fresh) process and reports its peak resident size.

    For the reader also what stays resident: before the load (the interpreter
    and its modules), after it (records and section index), and once the index
    is dropped (the records alone)."""
    path = Path(path)
    start = benchlib._status_bytes("self", "VmRSS")
    held = {}
    if kind == "json.load":
        gc.disable()
        result = load_json(path)
    else:
        if kind == "usual":  # what the reader does where simdjson cannot be used
            json.load = lambda fp, _load=json.load: _load(fp)
        from vyrex.log.commands.parser import yaml_reader
        result = run_reader(path, path.with_suffix(".zip"))
        after = benchlib._status_bytes("self", "VmRSS")
        del result.sections_dict
        gc.collect()
        held = {"start": start, "after": after, "records": benchlib._status_bytes("self", "VmRSS"),
                "went_direct": getattr(yaml_reader, "_fast_json_reads", 0) > 0}
    peak = benchlib._status_bytes("self", "VmHWM")
    del result
    benchlib.report_child(peak=peak, **held)


TASK_BYTES = 31.0 * 2**20 / 250  # a task of the timed shape in results.json


def inventory(megabytes):
    """Device inventory of about `megabytes` MB as results.json holds it: many small
    mappings of texts, numbers and flags."""
    devices, size, i = [], 0, 0
    while size < megabytes * 2**20:
        device = {"name": f"R{i}", "os": "iosxe", "platform": "cat9k", "serial": f"FOC{i:08d}",
                  "interfaces": {f"Gi0/0/{j}": {"ipv4": f"10.{i % 256}.{j}.1/24", "mtu": 1500 + j % 2,
                                               "enabled": j % 3 != 0, "description": "uplink to core"}
                                 for j in range(16)}}
        devices.append(device)
        size += len(json.dumps(device)) + 2
        i += 1
    return {"testbed": "lab7", "devices": devices}


def shaped_report(shape, megabytes):
    """(report, records) of about `megabytes` MB of results.json in one of the memory shapes."""
    if shape == "usual":
        tasks = max(1, round(megabytes * 2**20 / TASK_BYTES))
        return make_report(tasks), tasks * 400
    if shape == "bulk-outside":
        report = make_report(10)
        report["extra"] = inventory(max(0.0, megabytes - 10 * TASK_BYTES / 2**20))
        return report, 10 * 400
    if shape == "one-task":
        sections = max(3, round(megabytes * 2**20 / TASK_BYTES * 3))
        report = make_report(0)
        report["tasks"] = [make_task(0, sections)]
        return report, 400 + (sections - 3) * 128
    if shape == "numbers-in-task":
        report = make_report(1)
        report["tasks"][0]["params"] = {"samples": samples(megabytes - TASK_BYTES / 2**20)}
        return report, 400
    if shape == "numbers-outside":
        report = make_report(10)
        report["extra"] = {"samples": samples(megabytes - 10 * TASK_BYTES / 2**20)}
        return report, 10 * 400
    if shape == "mappings-outside":
        report = make_report(10)
        report["extra"] = {"ports": ports(megabytes - 10 * TASK_BYTES / 2**20)}
        return report, 10 * 400
    raise ValueError(shape)


def samples(megabytes):
    """A long run of small numbers (counters sampled once a second), about `megabytes` MB of text."""
    count = max(0, int(megabytes * 2**20 / 4))  # "17, " on average
    return [(n * 7919) % 100 for n in range(count)]


def ports(megabytes):
    """Many small mappings (one per port and sample), about `megabytes` MB of text."""
    one = len(json.dumps({"port": 47, "up": True, "errors": 0})) + 2
    return [{"port": n % 48, "up": n % 5 != 0, "errors": n % 7} for n in range(max(0, int(megabytes * 2**20 / one)))]


MEMORY_SHAPES = {"usual": "the timed shape", "bulk-outside": "bulk outside the tasks", "one-task": "one giant task",
                 "numbers-in-task": "a long run of small numbers in a task",
                 "numbers-outside": "a long run of small numbers outside the tasks",
                 "mappings-outside": "many small mappings outside the tasks"}


def memory_rows(scratch, megabytes, shapes):
    """Peak resident size of json.load and of the reader both ways, per shape, on a
    results.json of about `megabytes` MB."""
    directory = scratch / "memory"
    directory.mkdir()
    rows = []
    for shape in shapes:
        report, records = shaped_report(shape, megabytes)
        path = directory / "results.json"
        path.write_text(json.dumps({"report": report}))
        del report
        size = path.stat().st_size
        peaks = {}
        for kind in ("json.load", "direct", "usual"):
            peaks[kind] = benchlib.run_child(__file__, "--child-peak", kind, path)
        path.unlink()
        rows.append((shape, size, records, peaks))
    return rows


# Two fresh processes reading one file the same way peak a few hundred KB apart.
SPREAD = 2**20


def memory_ratio(peaks):
    """The direct read's peak against the usual read's; a document it sent the usual
    way was read alike, and its peak within the spread of fresh processes counts as
    the same."""
    direct, usual = peaks["direct"]["peak"], peaks["usual"]["peak"]
    if not peaks["direct"]["went_direct"] and direct <= usual + SPREAD:
        return 1.0
    return direct / usual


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
    parser.add_argument("--memory-mb", type=float, default=200,
                        help="size of the results.json for the peak-memory rows (0: none)")
    parser.add_argument("--memory-shapes", default=",".join(MEMORY_SHAPES),
                        help="comma-separated shapes of the peak-memory rows: " + ", ".join(MEMORY_SHAPES))
    parser.add_argument("--child-peak", nargs=2, metavar=("KIND", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child_peak:
        child_peak(*args.child_peak)
        return

    rows = []
    with tempfile.TemporaryDirectory(prefix="vyrex-bench.", dir=tmpfs()) as tmp:
        scratch = Path(tmp)
        fixed = fixed_cost(scratch, args.repeat)
        for kind, baseline, name, target, tasks in [
            ("json", load_json, "json.load", 1.2, args.tasks),
            ("yaml", load_yaml, "yaml CSafeLoader", 1.1, max(1, int(args.tasks * args.yaml_scale))),
        ]:
            plain, zip_path, records = write_archive(scratch, kind, tasks)
            ours = [("Archive.parse_archive", lambda: run_ours(zip_path, scratch)),
                    ("YamlResultParser.parse", lambda: run_reader(plain, zip_path))]
            base, *ours_times = measure_interleaved([lambda: baseline(plain)] + [fn for _, fn in ours], args.repeat)
            base_peak = peak(lambda: baseline(plain))
            for (ours_name, ours_fn), ours_time in zip(ours, ours_times):
                rows.append((f"results.{kind}", records, name, base, ours_name, ours_time, target,
                             base_peak, peak(ours_fn)))
            os.unlink(plain)
            os.unlink(zip_path)
        shapes = [shape for shape in args.memory_shapes.split(",") if shape]
        memory = memory_rows(scratch, args.memory_mb, shapes) if args.memory_mb > 0 and shapes else None

    def spread(t):
        return f"{t[0]:.3f} ({t[1]:.3f}-{t[2]:.3f})"

    print(f"median (fastest-slowest) of {args.repeat} interleaved rounds, the collector on for both sides; the ratio "
          f"range comes from the fastest and slowest rounds")
    header = ("document", "records", "baseline", "baseline s", "ours", "ours s", "ratio", "range", "target",
              "baseline heap MiB", "ours heap MiB")
    print(" | ".join(header))
    for doc, records, name, base, ours_name, ours, target, base_peak, our_peak in rows:
        print(f"{doc} | {records:,} | {name} | {spread(base)} | {ours_name} | {spread(ours)} | "
              f"{ours[0] / base[0]:.2f}x | {ours[1] / base[2]:.2f}-{ours[2] / base[1]:.2f}x | "
              f"<= {target}x | {base_peak:.0f} | {our_peak:.0f}")
    print(f"fixed cost of one parse_archive (loop, pool, unzip; a one-task archive): {spread(fixed)} s")
    if memory:
        print("peak resident size, fresh process each (GB): shape | results.json MB | records | json.load | "
              "reader, direct read | reader, usual read (json.load and the walk) | direct / usual | "
              "the direct read went")
        for shape, size, records, peaks in memory:
            print(f"{MEMORY_SHAPES[shape]} | {size / 2**20:.0f} | {records:,} | {peaks['json.load']['peak'] / 1e9:.2f} | "
                  f"{peaks['direct']['peak'] / 1e9:.2f} | {peaks['usual']['peak'] / 1e9:.2f} | "
                  f"{peaks['direct']['peak'] / peaks['usual']['peak']:.2f}x | "
                  f"{'direct' if peaks['direct']['went_direct'] else 'the usual way'}")
        for shape, size, records, peaks in memory:
            if shape != "usual":
                continue
            ours = peaks["direct"]
            print(f"  held after the direct read of the timed shape: interpreter and modules {ours['start'] / 1e9:.2f} GB,"
                  f" records {(ours['records'] - ours['start']) / 1e9:.2f} GB, section index "
                  f"{(ours['after'] - ours['records']) / 1e9:.2f} GB; the peak is "
                  f"{max(0, ours['peak'] - ours['after']) / 1e9:.2f} GB above that (the load's own: the file's bytes "
                  f"and the index of its outline while the tasks are found, then one batch of tasks' tree at a time)")
    for doc, records, name, base, ours_name, ours, target, base_peak, our_peak in rows:
        if ours_name == "Archive.parse_archive":
            benchlib.result(f"native_{doc.split('.')[1]}", f"{name} {records:,} records, collector on",
                            ours[0] / base[0], f"<= {target}x")
    if memory:
        for shape, size, records, peaks in memory:
            if shape == "usual":
                benchlib.result("native_json_memory", f"0.7 GB peak resident at a {size / 2**20:.0f} MB results.json",
                                peaks["direct"]["peak"] / 0.7e9, "<= 1.0x")
            benchlib.result(f"native_json_memory_{shape}",
                            f"usual read's peak at a {size / 2**20:.0f} MB results.json, {MEMORY_SHAPES[shape]}",
                            memory_ratio(peaks), "<= 1.0x")

if __name__ == "__main__":
    main()
