"""Helpers shared by the benchmarks: resident memory of a process tree, child runs, result lines.

Every bench ends with one machine-readable line per row of the `make bench` table:

    RESULT bench=<name> baseline=<text> ratio=<x> target=<text>

`ratio` is ours against the baseline in the sense the target names: a time
ratio for targets written "<= 2x" (lower is better), a speed ratio for targets
written ">= 1.5x" (higher is better). bench/run_all.py collects these lines.
"""
import json
import os
import subprocess
import sys
import threading
import time

PAGE = os.sysconf("SC_PAGE_SIZE")


def result(bench, baseline, ratio, target):
    """Prints the row of one comparison for the bench table."""
    print(f"RESULT bench={bench} baseline={baseline} ratio={ratio:.2f} target={target}", flush=True)


def _children(pid):
    """Pids of the direct children of `pid` (every thread's children)."""
    found = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/children") as f:
                    found.extend(int(p) for p in f.read().split())
            except OSError:
                pass
    except OSError:
        pass
    return found


def rss_of(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE
    except (OSError, IndexError, ValueError):
        return 0


def tree_rss(pid=None):
    """Resident bytes of a process and all its descendants (worker processes included)."""
    pid = os.getpid() if pid is None else pid
    total, todo, seen = 0, [pid], set()
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        seen.add(p)
        total += rss_of(p)
        todo.extend(_children(p))
    return total


class PeakRSS:
    """Peak growth of the resident memory of this process tree while the block runs.

    A thread samples every `interval` seconds; the growth is measured from the
    tree's resident size when the block starts. Worker processes started inside
    the block count with their whole resident size.
    """

    def __init__(self, interval=0.002):
        self.interval = interval
        self.start = self.peak = 0
        self._done = threading.Event()
        self._thread = None

    def _sample(self):
        while not self._done.is_set():
            self.peak = max(self.peak, tree_rss())
            time.sleep(self.interval)

    def __enter__(self):
        self.start = self.peak = tree_rss()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.peak = max(self.peak, tree_rss())
        self._done.set()
        self._thread.join()
        return False

    @property
    def growth(self):
        return self.peak - self.start


def run_child(script, *args):
    """Runs `script` in a fresh interpreter and returns the JSON object of its last output line."""
    out = subprocess.run([sys.executable, script, *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def report_child(**values):
    """The last output line of a child run (see run_child)."""
    print(json.dumps(values), flush=True)
