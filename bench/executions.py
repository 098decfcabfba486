"""Device executions of a section that covers a whole, big task log.

Generates a task log of about 500 MB in the framework's line format, numbered
and time-stamped as a job writes it, with a device execution every 1,500
records (commands, configurations and pings in turn, on four devices), then
times `LogSection.all_executions()` over the whole file against `wc -l` on the
same file (both from the page cache), and prints the times, their ratio and
the peak memory of the scan beyond its result. Targets: at most 3x `wc -l`; under 64 MB of peak memory.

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

import benchlib

SIZE_MB = int(sys.argv[1]) if len(sys.argv) > 1 else 500
HOST = "testhost-01"
BANNER_EVERY = 1500  # log lines between two device executions
COMMANDS = ["show ip route", "show interfaces brief", "show bgp summary", "show version", "show clock"]


def line(seq, text):
    second = seq // 40  # a few dozen records a second, the clock moving on with the numbering
    stamp = f"2024-01-02T{second // 3600 % 24:02d}:{second // 60 % 60:02d}:{second % 60:02d}"
    return f"{seq}: {HOST}: {stamp}: %SCRIPT-6-INFO: %[pid=4242][pname=MainProcess]: {text}\n"


def execution(n, seq):
    """The banner and body lines of the n-th execution: command, configuration and ping in turn."""
    device = f"R{n % 4 + 1}"
    kind = n % 3
    if kind == 0:
        banner = f"+++ {device}: executing command '{COMMANDS[n % len(COMMANDS)]}' +++"
        body = [f"{device}#{COMMANDS[n % len(COMMANDS)]}\n"] + [f"  route 10.{n % 256}.{i}.0/24 via 192.0.2.{i}\n"
                                                                for i in range(6)]
    elif kind == 1:
        banner = f"+++ {device}: config +++"
        body = [f"{device}(config)#interface Ethernet{n % 48}\n", f"{device}(config-if)#description link {n}\n",
                f"{device}(config-if)#end\n"]
    else:
        banner = f"+++ {device}: ping +++"
        body = [f"Target IP address: 10.{n % 256}.{n // 256 % 256}.1\n", "Repeat count [5]: \n",
                "!!!!!\n", "Success rate is 100 percent (5/5)\n"]
    return [line(seq, banner)] + body


def generate(path):
    """Writes at least SIZE_MB of task log: numbered records with one execution every BANNER_EVERY records."""
    target = SIZE_MB * 1024 * 1024
    written, seq, n = 0, 1, 0
    with open(path, "w") as f:
        while written < target:
            out = []
            for i in range(BANNER_EVERY):
                if i == BANNER_EVERY // 2:
                    out.extend(execution(n, seq))
                    n += 1
                else:
                    out.append(line(seq, f"step {seq} of the job: checking neighbour state on all devices"))
                seq += 1
            chunk = "".join(out)
            f.write(chunk)
            written += len(chunk)
    return written, n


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
        size, written = generate(path)
        wc = time_wc(path)
        scan, executions, peak_kb = time_scan(path)
        assert executions == written, (executions, written)
        print(f"task log: {size / 2**20:.0f} MB, {executions} executions")
        print(f"{'':<28}{'time (s)':>10}{'peak MB':>10}")
        print(f"{'wc -l':<28}{wc:>10.3f}{'':>10}")
        print(f"{'LogSection.all_executions':<28}{scan:>10.3f}{peak_kb / 1024:>10.1f}")
        print(f"ratio all_executions / wc -l: {scan / wc:.2f}")
        benchlib.result("executions", f"wc -l of a {size / 2**20:.0f} MB task log", scan / wc, "<= 3.0x")
        benchlib.result("executions_memory", "64 MB of peak memory", peak_kb / 1024 / 64, "<= 1.0x")


if __name__ == "__main__":
    main()
