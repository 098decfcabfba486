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


def _status_bytes(pid, field):
    """A size field of /proc/<pid>/status (VmRSS, VmHWM) in bytes; 0 once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except (OSError, IndexError, ValueError):
        pass
    return 0


def _descendants(pid):
    found, todo = [], _children(pid)
    while todo:
        p = todo.pop()
        if p not in found:
            found.append(p)
            todo.extend(_children(p))
    return found


def _reset_peak():
    """Resets this process's high-water mark to its current resident size; False where the kernel cannot."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return False
    return _status_bytes("self", "VmHWM") > 0


class PeakRSS:
    """Peak growth of the resident memory of this process and its descendants while the block runs.

    This process: the kernel's own high-water mark (VmHWM), reset when the block
    starts, so that the peak counts even while native code holds the interpreter
    lock for long stretches (a sampling thread cannot run then, and would miss
    it). Descendants: a thread samples every `interval` seconds; a process
    started inside the block counts with its own high-water mark, whole, one
    that was already there with the growth of its resident size. The parts are
    added, an upper bound of the tree's peak. Where the high-water mark cannot
    be reset, this process is sampled too.
    """

    def __init__(self, interval=0.002):
        self.interval = interval
        self.start = self.peak = 0
        self._own_start = 0
        self._own_sampled = 0
        self._hwm = False
        self._old = {}  # pid -> resident size when the block started
        self._seen = {}  # pid -> largest growth seen
        self._done = threading.Event()
        self._thread = None

    def _sample(self):
        for pid in _descendants(os.getpid()):
            if pid in self._old:
                growth = rss_of(pid) - self._old[pid]
            else:
                growth = _status_bytes(pid, "VmHWM")
            self._seen[pid] = max(self._seen.get(pid, 0), growth)
        if not self._hwm:
            self._own_sampled = max(self._own_sampled, rss_of(os.getpid()))

    def _run(self):
        while not self._done.is_set():
            self._sample()
            time.sleep(self.interval)

    def __enter__(self):
        self._old = {pid: rss_of(pid) for pid in _descendants(os.getpid())}
        self.start = tree_rss()
        self._hwm = _reset_peak()
        self._own_start = self._own_sampled = rss_of(os.getpid())
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()
        self._sample()
        own_peak = _status_bytes("self", "VmHWM") if self._hwm else self._own_sampled
        growth = max(0, own_peak - self._own_start) + sum(max(0, g) for g in self._seen.values())
        self.peak = self.start + growth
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
