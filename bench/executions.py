"""Device executions of a section that covers a whole, big task log.

Generates a task log of about 500 MB in the framework's line format with a few
thousand device banners, then times `LogSection.all_executions()` over the
whole file against `wc -l` on the same file (both from the page cache), and
prints the times, their ratio and the peak memory of the scan beyond its
result. Targets: at most 3x `wc -l`; under 64 MB of peak memory.

    python bench/executions.py [size in MB]
"""
import asyncio
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

from vyrex.log.commands.parser._base_reader_core import LogSection

SIZE_MB = int(sys.argv[1]) if len(sys.argv) > 1 else 500
HOST = "testhost-01"
BANNER_EVERY = 1500  # log lines between two device executions


def line(seq, text):
    return f"{seq}: {HOST}: 2024-01-02T03:04:05: %SCRIPT-6-INFO: %[pid=4242][pname=MainProcess]: {text}\n"


def block(start):
    """About BANNER_EVERY lines holding one execution of each kind in turn."""
    kinds = ["+++ R1: executing command 'show ip route' +++", "+++ R2: config +++", "+++ R3: ping +++"]
    out = []
    for i in range(BANNER_EVERY):
        seq = start + i
        if i == BANNER_EVERY // 2:
            out.append(line(seq, kinds[(start // BANNER_EVERY) % 3]))
            out.append("Target IP address: 10.0.0.1\n" if "ping" in out[-1] else "device output line\n")
            out.append("more device output\n")
        else:
            out.append(line(seq, f"step {seq} of the job: checking neighbour state on all devices"))
    return "".join(out)


def generate(path):
    target = SIZE_MB * 1024 * 1024
    written, seq = 0, 1
    with open(path, "w") as f:
        chunk = block(seq)
        while written < target:
            f.write(chunk)
            written += len(chunk)
            seq += BANNER_EVERY
    return written


def clear_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def memory_kb(field):
    with open("/proc/self/status") as f:
        for row in f:
            if row.startswith(field):
                return int(row.split()[1])
    return 0


def time_wc(path, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(["wc", "-l", str(path)], check=True, capture_output=True)
        best = min(best, time.perf_counter() - start)
    return best


class Archive(SimpleNamespace):
    async def extract_archive(self):
        pass


def time_scan(path, repeat=3):
    archive = Archive(dir=path.parent, results=SimpleNamespace(results={"meta": {"exec_host": HOST}}))
    view = LogSection(archive, {"id": "1", "section_id": "Task-1", "log_file": path.name}, HOST)
    best, result, peak = float("inf"), None, 0
    for _ in range(repeat):
        result = None
        before = memory_kb("VmRSS")
        clear_peak()
        start = time.perf_counter()
        result = asyncio.run(view.all_executions())
        best = min(best, time.perf_counter() - start)
        peak = max(peak, memory_kb("VmHWM") - before)
    return best, len(result), peak


def main():
    with tempfile.TemporaryDirectory(prefix="vyrex-bench.") as tmp:
        path = Path(tmp) / "TaskLog.Task-1"
        size = generate(path)
        wc = time_wc(path)
        scan, executions, peak_kb = time_scan(path)
        print(f"task log: {size / 2**20:.0f} MB, {executions} executions")
        print(f"{'':<28}{'time (s)':>10}{'peak MB':>10}")
        print(f"{'wc -l':<28}{wc:>10.3f}{'':>10}")
        print(f"{'LogSection.all_executions':<28}{scan:>10.3f}{peak_kb / 1024:>10.1f}")
        print(f"ratio all_executions / wc -l: {scan / wc:.2f}")


if __name__ == "__main__":
    main()
