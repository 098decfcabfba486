"""Records per second through a logger into a task-log file.

Times N single-line and N three-line INFO records through one logger with
(a) `TaskLogHandler` writing a file and (b) the standard `logging.FileHandler`
with the standard `Formatter("%(asctime)s: %(name)s: %(levelname)s:
%(message)s")`, both in this process, where importing the module has made
every record a `NorikLogRecord`. For context, (c) is (b) with the standard
`LogRecord` factory put back, as in a process that never imported the module.
Prints records and output lines per second, the ratios and the peak memory of
each run.

Targets: (a) at least as fast as (b) for single-line records although it
writes more fields; for three-line records (a) writes a full header on every
line and should reach 1.5x (b) per output line.

    python bench/logging_throughput.py [N]
"""
import logging
import os
import sys
import tempfile
import time

from vyrex.log.norik import NorikLogRecord, TaskLogHandler

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
REPEAT = 3
CASES = [("single-line", "step %d of the job: checking neighbour state on all devices", 1),
         ("three-line", "step %d of the job\n  neighbour 10.0.0.1 is up\n  neighbour 10.0.0.2 is up", 3)]


def clear_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_mb():
    with open("/proc/self/status") as f:
        for row in f:
            if row.startswith("VmHWM"):
                return int(row.split()[1]) / 1024
    return 0.0


def standard_handler(path, factory=NorikLogRecord):
    handler = logging.FileHandler(path)
    handler.setFormatter(logging.Formatter("%(asctime)s: %(name)s: %(levelname)s: %(message)s"))
    return handler, factory


def standard_process(path):
    return standard_handler(path, logging.LogRecord)


def our_handler(path):
    return TaskLogHandler(path), NorikLogRecord


def run(make, path, message, n):
    """Best time of REPEAT runs of n records, and the peak memory."""
    handler, factory = make(path)
    logging.setLogRecordFactory(factory)
    logger = logging.getLogger("vyrex.quorra.bench")
    logger.handlers[:] = [handler]
    logger.propagate = False
    logger.setLevel(logging.INFO)
    for i in range(1000):  # warm up
        logger.info(message, i)
    best = float("inf")
    clear_peak()
    for _ in range(REPEAT):
        start = time.perf_counter()
        for i in range(n):
            logger.info(message, i)
        best = min(best, time.perf_counter() - start)
        handler.stream.truncate(0)
    peak = peak_mb()
    handler.close()
    logger.handlers[:] = []
    return best, peak


def main():
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for case, message, lines in CASES:
            ours, ours_peak = run(our_handler, os.path.join(tmp, "TaskLog.ours"), message, N)
            base, base_peak = run(standard_handler, os.path.join(tmp, "std.log"), message, N)
            plain, plain_peak = run(standard_process, os.path.join(tmp, "plain.log"), message, N)
            rows.append((case, "(a) TaskLogHandler", ours, lines, ours_peak))
            rows.append((case, "(b) stdlib handler", base, lines, base_peak))
            rows.append((case, "(c) (b), std records", plain, lines, plain_peak))
            rows.append((case, "ratio (a)/(b)", base / ours, None, None))
            rows.append((case, "ratio (a)/(c)", plain / ours, None, None))
    logging.setLogRecordFactory(NorikLogRecord)
    print(f"{N} records per run, best of {REPEAT}")
    print(f"{'case':<12} {'handler':<22} {'time s':>8} {'records/s':>11} {'lines/s':>11} {'peak MB':>8}")
    for case, name, value, lines, peak in rows:
        if lines is None:
            print(f"{case:<12} {name:<22} {'':>8} {value:>11.2f}x")
        else:
            print(f"{case:<12} {name:<22} {value:>8.3f} {N / value:>11,.0f} {N * lines / value:>11,.0f} "
                  f"{peak:>8.1f}")


if __name__ == "__main__":
    main()
