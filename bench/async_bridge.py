"""Cost of awaiting from a C++ coroutine against the same loop in `async def`.

Runs N awaits of asyncio.sleep(0) both ways on one event loop and prints the
times and their ratio (target: C++ at most 1.3x Python).
"""
import asyncio
import sys
import time
import tracemalloc

import _vyrex_core_test as core_test

N = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000


async def python_loop(n):
    sleep = asyncio.sleep
    for _ in range(n):
        await sleep(0)


def timed(factory, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        loop = asyncio.new_event_loop()
        try:
            start = time.perf_counter()
            loop.run_until_complete(factory(N))
            best = min(best, time.perf_counter() - start)
        finally:
            loop.close()
    return best


def peak(factory):
    tracemalloc.start()
    asyncio.run(factory(N // 10))
    _, top = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return top


def main():
    py = timed(python_loop)
    cpp = timed(core_test.sleep_loop)
    print(f"{'awaits of sleep(0)':<22}{'time (s)':>10}{'peak KiB':>10}")
    print(f"{'async def':<22}{py:>10.3f}{peak(python_loop) / 1024:>10.1f}")
    print(f"{'C++ coroutine':<22}{cpp:>10.3f}{peak(core_test.sleep_loop) / 1024:>10.1f}")
    print(f"ratio C++/Python: {cpp / py:.2f} (N={N})")


if __name__ == "__main__":
    main()
