"""Paged reads of a large task log: the archive module against plain Python and `wc -l`.

Generates a task log (default 1024 MB, first argument in MB) in the framework's
line format with some non-ASCII text, then times, on the same warm file:

- `get_tail_start` from offset 0 (a scan of the whole file),
- one `read_lines` page of 100 lines at the end of the whole file,
- one `read_bytes` page of 64 KiB in the middle of the file,

each against plain Python doing the same reads in this process (open, seek,
read, line iteration) and against `wc -l` on the same file. Peak memory is the
growth of the process's resident set during the operation (VmHWM, reset before
each run), so it covers C++ allocations too.

The 64 KiB page is compared with what a Python implementation of the
asynchronous read would do: `await loop.run_in_executor(None, plain read)` of
the same page. Both sides are awaited the same way, each call one
`run_until_complete` of a coroutine on one warm loop, so entering the loop is
paid by both; 400 calls each, interleaved, best and median reported.

Targets: the two whole-file operations at most 2x `wc -l`; the 64 KiB page at
most 1.1x the executor read (best of the calls); peak memory under 64 MB.

    python bench/archive_reads.py [size in MB]
"""
import asyncio
import collections
import os
import statistics
import subprocess
import sys
import tempfile
import time

from vyrex.log.commands.archive import FileHandler, RunInfoFileHandler

import benchlib

SIZE_MB = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
REPEAT = 3


def generate(path, size):
    line_no = 0
    with open(path, "w", encoding="utf-8") as f:
        written = 0
        block = []
        while written < size:
            line_no += 1
            text = (f"{line_no}: bench-host: 2024-05-01T10:{line_no // 60 % 60:02d}:{line_no % 60:02d}: "
                    f"%VYREX-6-INFO: %[pid=4242][pname=Task-1]: step {line_no} "
                    f"{'résultat ✓ ' if line_no % 7 == 0 else 'result ok '}{'x' * (line_no % 80)}\n")
            block.append(text)
            written += len(text.encode())
            if len(block) == 10000:
                f.write("".join(block))
                block.clear()
        f.write("".join(block))


# --- plain Python baselines ---------------------------------------------------------

def py_tail_start(path, start=0, line_offset=20):
    starts = collections.deque(maxlen=line_offset + 1)
    pos, lines = start, 0
    with open(path, "rb") as f:
        f.seek(start)
        for line in f:
            line.decode("utf-8")
            starts.append(pos)
            pos += len(line)
            lines += 1
    start_line = max(lines - 1 - line_offset, 0)
    return {"start_line": start_line, "start_bytes": starts[0] if lines > line_offset else start,
            "section_start_bytes": start}


def py_read_lines(path, offset, limit, log_start=0):
    page, count = [], 0
    with open(path, encoding="utf-8", newline="\n") as f:
        f.seek(log_start)
        for line in f:
            if offset <= count < offset + limit:
                page.append(line)
            count += 1
    return {"count": count, "file_content": "".join(page)}


def py_read_bytes(path, log_start, size):
    """The same page as text: seek to a byte offset, read `size` bytes, decode them."""
    with open(path, "rb") as f:
        f.seek(log_start)
        return f.read(size).decode("utf-8", errors="ignore")


async def in_executor(fn, *args):
    """What a Python implementation of the asynchronous read awaits."""
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


def interleaved(fns, repeat):
    """(best, median) time of each function, one call of each per round."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - start)
    return [(min(t), statistics.median(t)) for t in times]


def wc_l(path):
    return int(subprocess.run(["wc", "-l", path], capture_output=True, text=True, check=True).stdout.split()[0])


# --- measuring ------------------------------------------------------------------------

def _vm(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def measure(fn, repeat=REPEAT):
    """Best time of `repeat` runs and the peak resident growth of one run."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current resident size
        before = _vm("VmRSS:")
        fn()
        peak = max(_vm("VmHWM:") - before, 0)
    except OSError:
        peak = float("nan")
    return best, peak, result


def main():
    directory = tempfile.mkdtemp(prefix="vyrex-bench-")
    path = os.path.join(directory, "TaskLog.Task-1")
    print(f"generating {SIZE_MB} MB task log ...", file=sys.stderr)
    generate(path, SIZE_MB * 1024 * 1024)
    size = os.path.getsize(path)
    handler = RunInfoFileHandler(directory)
    files = FileHandler(directory)
    loop = asyncio.new_event_loop()
    ours = lambda coro_fn: (lambda: loop.run_until_complete(coro_fn()))

    wc_time, _, total_lines = measure(lambda: wc_l(path))
    with open(path, "rb") as f:  # the page starts at a line start in the middle of the file
        f.seek(size // 2)
        middle = size // 2 + len(f.readline())
    cases = [
        ("get_tail_start from 0", ours(lambda: handler.get_tail_start(path)), lambda: py_tail_start(path)),
        ("read_lines last 100", ours(lambda: files.read_lines(path, total_lines - 100, 100)),
         lambda: py_read_lines(path, total_lines - 100, 100)),
        ("read_bytes 64 KiB page", ours(lambda: files.read_bytes(path, middle, 65536)),
         ours(lambda: in_executor(py_read_bytes, path, middle, 65536))),
    ]
    header = (f"{'operation':<24}{'ours ms':>10}{'python ms':>11}{'ours/py':>9}{'wc -l ms':>10}"
              f"{'ours/wc':>9}{'ours peak MB':>14}{'py peak MB':>12}")
    print(f"task log: {size / 2**20:.0f} MB, {total_lines} lines")
    print(header)
    print("-" * len(header))
    peak, results = 0, []
    for name, ours_fn, py_fn in cases:
        if name.startswith("read_bytes"):
            for fn in (ours_fn, py_fn):  # the default executor's thread, the file's pages
                fn()
            (t_ours, med_ours), (t_py, med_py) = interleaved([ours_fn, py_fn], 400)
            _, m_ours, r_ours = measure(ours_fn, 1)
            _, m_py, r_py = measure(py_fn, 1)
            page_line = (f"read_bytes 64 KiB page, 400 interleaved calls: ours best {t_ours * 1e6:.0f} us, "
                         f"median {med_ours * 1e6:.0f} us; run_in_executor(plain read) best {t_py * 1e6:.0f} us, "
                         f"median {med_py * 1e6:.0f} us; ratio best {t_ours / t_py:.2f}x, median {med_ours / med_py:.2f}x")
        else:
            t_ours, m_ours, r_ours = measure(ours_fn, REPEAT)
            t_py, m_py, r_py = measure(py_fn, REPEAT)
        peak = max(peak, m_ours)
        if name.startswith("read_lines"):
            assert r_ours == r_py, "pages differ"
        if name.startswith("get_tail_start"):
            assert r_ours == r_py, (r_ours, r_py)
        print(f"{name:<24}{t_ours * 1e3:>10.2f}{t_py * 1e3:>11.2f}{t_ours / t_py:>9.2f}{wc_time * 1e3:>10.2f}"
              f"{t_ours / wc_time:>9.2f}{m_ours / 2**20:>14.1f}{m_py / 2**20:>12.1f}")
        if name.startswith("read_bytes"):
            assert r_ours["file_content"] == r_py, "pages differ"
            results.append(("archive_read_bytes", "await run_in_executor(plain read) of the same 64 KiB page",
                            t_ours / t_py, "<= 1.1x"))
        else:
            key = "archive_tail_start" if name.startswith("get_tail_start") else "archive_read_lines"
            results.append((key, f"wc -l of the {size / 2**20:.0f} MB file", t_ours / wc_time, "<= 2.0x"))
    print(page_line)
    results.append(("archive_reads_memory", "64 MB of peak memory", peak / 2**20 / 64, "<= 1.0x"))
    for row in results:
        benchlib.result(*row)
    loop.close()
    os.unlink(path)
    os.rmdir(directory)


if __name__ == "__main__":
    main()
