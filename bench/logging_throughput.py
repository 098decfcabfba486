"""Records per second through a logger into a log file: the task-log handler against the standard library.

Times N single-line and N three-line INFO records through one logger with

  ours      `TaskLogHandler` writing a file, records made by the module's record factory;
  stdlib    `logging.FileHandler` with `Formatter("%(asctime)s: %(name)s: %(levelname)s: %(message)s")`
            and plain `logging.LogRecord` records, what a user of the standard library runs;
  pico      picologging's own logger, `FileHandler` and `Formatter` with the same format, a
            logging library written in C++ (a benchmark-only dependency; the row is left out
            when it is not installed: `make bench` installs it).

The three sides run interleaved in one process (each round runs every side once). The
ratio of each round is taken from that round's own runs, and the median of those ratios
counts: on a shared machine one quiet round can flatter either side, and best against
best then says more about the round than about the code. Best against best and the
spread of the rounds' ratios are printed beside it. Every side writes the same number of output lines; ours writes
a full header on each line of a three-line record, the others one header per record,
so the ratio per output line equals the ratio of the times. Memory is the growth of
the resident set of a fresh process from before the handler is made to after its N
records, measured per side in its own process.

The collector runs as the process has it (enabled on every side alike). Left out: the
logger's own path before the handler (level check, findCaller) is the same code on the
stdlib and our side; a file on tmpfs or disk cache, never a slow disk.

Targets: ours >= 1.6x stdlib for single-line records, >= 1.3x stdlib per output line
for three-line records (a full header on each line costs bytes the stdlib does not
write), >= 0.5x picologging.

    python bench/logging_throughput.py [--records N] [--rounds R]
"""
import argparse
import gc
import logging
import os
import statistics
import sys
import tempfile
import time

import benchlib

FORMAT = "%(asctime)s: %(name)s: %(levelname)s: %(message)s"
LOGGER = "vyrex.quorra.bench"
CASES = {
    "single-line": ("step %d of the job: checking neighbour state on all devices", 1),
    "three-line": ("step %d of the job\n  neighbour 10.0.0.1 is up\n  neighbour 10.0.0.2 is up", 3),
}


def have_picologging():
    try:
        import picologging  # noqa: F401
    except ImportError:
        return False
    return True


def make_side(side, path):
    """(logger, handler) of one side, ready to log INFO records into `path`."""
    if side == "pico":
        import picologging

        logger = picologging.getLogger(LOGGER + ".pico")
        handler = picologging.FileHandler(path)
        handler.setFormatter(picologging.Formatter(FORMAT))
        level = picologging.INFO
    else:
        from vyrex.log.norik import NorikLogRecord, TaskLogHandler

        if side == "ours":
            handler = TaskLogHandler(path)
            logging.setLogRecordFactory(NorikLogRecord)
        else:
            handler = logging.FileHandler(path)
            handler.setFormatter(logging.Formatter(FORMAT))
        logger = logging.getLogger(LOGGER + "." + side)
        level = logging.INFO
    logger.handlers[:] = [handler]
    logger.propagate = False
    logger.setLevel(level)
    return logger, handler


def select(side):
    """Puts the process-wide record factory in the state the side runs with."""
    if side == "stdlib":
        logging.setLogRecordFactory(logging.LogRecord)
    elif side == "ours":
        from vyrex.log.norik import NorikLogRecord

        logging.setLogRecordFactory(NorikLogRecord)


def log_n(logger, message, n):
    info = logger.info
    start = time.perf_counter()
    for i in range(n):
        info(message, i)
    return time.perf_counter() - start


def memory_child(side, case, n):
    """In a fresh process: resident growth of one side over n records."""
    message, _ = CASES[case]
    with tempfile.TemporaryDirectory() as tmp:
        import vyrex.log.norik  # noqa: F401  (the import every side pays)

        if side == "pico":
            import picologging  # noqa: F401
        gc.collect()
        before = benchlib.tree_rss()
        logger, handler = make_side(side, os.path.join(tmp, "log"))
        select(side)
        log_n(logger, message, n)
        gc.collect()
        growth = benchlib.tree_rss() - before
        handler.close()
    benchlib.report_child(growth=growth)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--memory", nargs=2, metavar=("SIDE", "CASE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory:
        memory_child(*args.memory, args.records)
        return

    sides = ["ours", "stdlib"] + (["pico"] if have_picologging() else [])
    n = args.records
    times = {}
    rounds = {}
    with tempfile.TemporaryDirectory() as tmp:
        for case, (message, _) in CASES.items():
            handlers = {side: make_side(side, os.path.join(tmp, f"{case}.{side}.log")) for side in sides}
            for side, (logger, _) in handlers.items():  # warm up
                select(side)
                log_n(logger, message, 2000)
            for _ in range(args.rounds):
                for side, (logger, handler) in handlers.items():
                    select(side)
                    gc.collect()
                    elapsed = log_n(logger, message, n)
                    times[case, side] = min(times.get((case, side), float("inf")), elapsed)
                    rounds.setdefault((case, side), []).append(elapsed)
                    handler.stream.seek(0)
                    handler.stream.truncate(0)
            for _, handler in handlers.values():
                handler.close()
    from vyrex.log.norik import NorikLogRecord

    logging.setLogRecordFactory(NorikLogRecord)
    growth = {(case, side): benchlib.run_child(__file__, "--records", n, "--memory", side, case)["growth"]
              for case in CASES for side in sides}

    names = {"ours": "TaskLogHandler", "stdlib": "stdlib FileHandler", "pico": "picologging FileHandler"}
    print(f"{n:,} records per run, best of {args.rounds} interleaved rounds; Python {sys.version.split()[0]}")
    print(f"{'case':<12} {'side':<24} {'time s':>8} {'records/s':>11} {'lines/s':>11} {'ours x':>7} "
          f"{'growth KiB':>11}")
    for case, (_, lines) in CASES.items():
        for side in sides:
            t = times[case, side]
            speedup = t / times[case, "ours"]
            print(f"{case:<12} {names[side]:<24} {t:>8.3f} {n / t:>11,.0f} {n * lines / t:>11,.0f} "
                  f"{speedup:>7.2f} {growth[case, side] / 1024:>11,.0f}")
    print("(ours x: how many times faster ours is than the side, best against best; growth: resident set of "
          "a fresh process from before the handler to after its records)")
    for case in CASES:
        for side in sides[1:]:
            ratios = sorted(a / b for a, b in zip(rounds[case, side], rounds[case, "ours"]))
            print(f"{case:<12} ours x {names[side]:<24} per round: min {ratios[0]:.2f}  "
                  f"median {statistics.median(ratios):.2f}  max {ratios[-1]:.2f}")
    def median_ratio(case, side):
        return statistics.median(a / b for a, b in zip(rounds[case, side], rounds[case, "ours"]))

    base = "stdlib FileHandler+Formatter, plain records, median of the rounds"
    benchlib.result("logging_single_line", base, median_ratio("single-line", "stdlib"), ">= 1.6x")
    benchlib.result("logging_three_line", base + ", per output line", median_ratio("three-line", "stdlib"),
                    ">= 1.3x")
    if "pico" in sides:
        benchlib.result("logging_single_line_pico", "picologging FileHandler, median of the rounds",
                        median_ratio("single-line", "pico"), ">= 0.5x")
        benchlib.result("logging_three_line_pico", "picologging FileHandler, per output line, median of the rounds",
                        median_ratio("three-line", "pico"), ">= 0.5x")


if __name__ == "__main__":
    main()
