"""Runs every benchmark of this folder and prints one table of their results.

Each bench prints its own table and then one line per comparison:

    RESULT bench=<name> baseline=<text> ratio=<x> target=<text>

This runner runs the known benches at sizes that finish in a few minutes in
all (the sizes at which their targets are stated, where that is affordable),
every other script of the folder with its own defaults, and
prints the collected rows: bench, baseline, ratio, target, met or not. A
target "<= 2x" is met by a ratio at or below 2 (a time ratio), ">= 1.5x" by a
ratio at or above 1.5 (a speed ratio); "none" has nothing to meet.

    python bench/run_all.py [--only NAME ...] [--timeout SECONDS]
"""
import argparse
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Script and the arguments of its `make bench` size.
SIZES = {
    "logging_throughput.py": ["--records", "20000", "--rounds", "9"],
    "native_reader.py": ["--repeat", "3", "--yaml-scale", "0.2", "--memory-mb", "200"],
    "robot_reader.py": ["--tests", "20000", "--rounds", "3"],
    "xml_readers.py": ["--repeat", "3"],
    "parse_garbage.py": ["--rounds", "10"],
    "executions.py": ["200"],
    "archive_reads.py": ["512"],
    "async_bridge.py": [],
    "liveview_load.py": [],
    "liveview_disconnect.py": [],
    "viewer_http.py": [],
}
NOT_BENCHES = {"run_all.py", "benchlib.py"}
LINE = re.compile(r"^RESULT bench=(?P<bench>\S+) baseline=(?P<baseline>.*?) ratio=(?P<ratio>\S+) "
                  r"target=(?P<target>.*?)\s*$")
TARGET = re.compile(r"^(?P<op><=|>=)\s*(?P<value>[0-9.]+)\s*x?$")


def met(ratio, target):
    m = TARGET.match(target.strip())
    if not m:
        return "-"
    try:
        value = float(ratio)
    except ValueError:
        return "no"
    bound = float(m["value"])
    return "yes" if (value <= bound if m["op"] == "<=" else value >= bound) else "no"


def scripts(only):
    found = sorted(p.name for p in HERE.glob("*.py") if p.name not in NOT_BENCHES and not p.name.startswith("_"))
    known = [name for name in SIZES if name in found]
    order = known + [name for name in found if name not in SIZES]
    if only:
        order = [name for name in order if Path(name).stem in only or name in only]
    return order


def run(name, timeout):
    """(rows, seconds, error text or None) of one bench; its own output goes through to ours."""
    cmd = [sys.executable, str(HERE / name), *SIZES.get(name, [])]
    print(f"\n=== {' '.join(cmd[1:])}", flush=True)
    start = time.perf_counter()
    rows, error = [], None
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=HERE.parent)
        out = proc.stdout
        if proc.returncode:
            error = f"exit {proc.returncode}: " + (proc.stderr.strip().splitlines() or [""])[-1]
            print(proc.stderr, end="", file=sys.stderr)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        error = f"timed out after {timeout} s"
    print(out, end="", flush=True)
    for text in out.splitlines():
        m = LINE.match(text)
        if m:
            rows.append(m.groupdict())
    return rows, time.perf_counter() - start, error


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="*", default=[], help="bench names (file names or stems)")
    parser.add_argument("--timeout", type=float, default=900)
    args = parser.parse_args()

    table, failures, silent, total = [], [], [], 0.0
    for name in scripts(args.only):
        rows, seconds, error = run(name, args.timeout)
        total += seconds
        table.extend(rows)
        if error:
            failures.append((name, error))
        elif not rows:
            silent.append(name)

    headers = ("bench", "baseline", "ratio", "target", "met")
    cells = [(r["bench"], r["baseline"], r["ratio"], r["target"], met(r["ratio"], r["target"])) for r in table]
    widths = [max([len(h)] + [len(c[i]) for c in cells]) for i, h in enumerate(headers)]
    print(f"\nBench table (Python {sys.version.split()[0]}, {total:.0f} s in all)")
    print(" | ".join(h.ljust(w) for h, w in zip(headers, widths)))
    print("-+-".join("-" * w for w in widths))
    for c in cells:
        print(" | ".join(v.ljust(w) for v, w in zip(c, widths)))
    for name in silent:
        print(f"{name}: ran, printed no RESULT line (see its own table above)")
    for name, error in failures:
        print(f"{name}: FAILED, {error}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
