"""Cost of the async bridge against the same code written as `async def`.

Two rows, each timed both ways on one event loop, the two sides interleaved
(one run of each in turn, best of the runs kept) under the same collector
setting:

- "await sleep(0)": a coroutine that awaits asyncio.sleep(0) N/4 times, so
  every await goes out to the event loop and back;
- "non-suspending await": N awaits of `await_it(ready)` (a wrapper that
  returns `await x`) on an awaitable that is already done, so nothing ever
  suspends and the time is the wrapper's own cost: creating the coroutine,
  binding its argument, running it to the end and freeing it. This is the
  bridge's overhead over `async def`; the target is at most 1.1x.

    python bench/async_bridge.py [N] [--runs RUNS]

The last line is machine-readable:
    RESULT bench=async_bridge baseline=<baseline> ratio=<x> target=<=1.1
"""
import argparse
import asyncio
import gc
import time
import tracemalloc

import _vyrex_core_test as core_test

TARGET = 1.1


async def python_sleep_loop(n):
    sleep = asyncio.sleep
    for _ in range(n):
        await sleep(0)


async def python_await_it(x):
    return await x


def awaiting_loop(await_it):
    """N non-suspending awaits of `await_it(ready)`, from an `async def` loop."""

    async def loop_body(n):
        ready = asyncio.get_running_loop().create_future()
        ready.set_result(1)
        total = 0
        for _ in range(n):
            total += await await_it(ready)
        assert total == n
    return loop_body


# name, Python side, bridge side, share of N
ROWS = [
    ("await sleep(0)", python_sleep_loop, core_test.sleep_loop, 4),
    ("non-suspending await", awaiting_loop(python_await_it), awaiting_loop(core_test.await_it), 1),
]


def run_once(factory, n):
    loop = asyncio.new_event_loop()
    try:
        start = time.perf_counter()
        loop.run_until_complete(factory(n))
        return time.perf_counter() - start
    finally:
        loop.close()


def interleaved(python, bridged, n, runs):
    """Best time of each side, the runs alternating so both see the same machine state."""
    best_py = best_cpp = float("inf")
    for _ in range(runs):
        best_py = min(best_py, run_once(python, n))
        best_cpp = min(best_cpp, run_once(bridged, n))
    return best_py, best_cpp


def peak_kib(factory, n):
    tracemalloc.start()
    asyncio.run(factory(n))
    _, top = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return top / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("n", nargs="?", type=int, default=200_000, help="awaits of the non-suspending row")
    parser.add_argument("--runs", type=int, default=7, help="runs of each side, interleaved; the best is kept")
    args = parser.parse_args()
    gc.collect()
    print(f"N={args.n}, best of {args.runs} interleaved runs per side")
    print(f"{'row':<22}{'async def (s)':>14}{'bridge (s)':>12}{'ratio':>8}{'peak KiB py/bridge':>22}")
    ratios = {}
    for name, python, bridged, share in ROWS:
        n = args.n // share
        py, cpp = interleaved(python, bridged, n, args.runs)
        ratios[name] = cpp / py
        peaks = f"{peak_kib(python, n // 10):.1f}/{peak_kib(bridged, n // 10):.1f}"
        print(f"{name:<22}{py:>14.3f}{cpp:>12.3f}{cpp / py:>8.2f}{peaks:>22}")
    ratio = ratios["non-suspending await"]
    print(f"RESULT bench=async_bridge baseline=async_def_non_suspending_await ratio={ratio:.2f} target=<={TARGET}")


if __name__ == "__main__":
    main()
