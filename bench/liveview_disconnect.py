"""The live view's cost of a browser's disconnect, by how many names were ever tailed.

Each viewer runs in a child process (a LiveViewSIO served by aiohttp on
127.0.0.1, as `vyrex logs view --liveview` serves it) over a run-info
directory of its own, with a fake reporter on its `reporter.sock`. Before it
serves, a session that has since left asked to follow `names` distinct files
and sections that do not exist (task logs, files and section logs in turn,
with growing numbers): each such ask is answered "Cannot tail" and leaves its
name's mapping in the tail registry for as long as the viewer runs. One
viewer is started per size of `--names`, the smallest being the baseline.

Each round, for every viewer in turn: `--clients` Socket.IO clients connect
and each asks to follow a file that does not exist (its record stays until it
disconnects); a probe client that stays connected is there throughout. Then
every client drops its connection at once, and the probe sends a command as
soon as they have: the time until its answer is what a browser of the viewer
waits meanwhile. The viewer times its own disconnect handler (the sum over
the clients, and the longest one).

Prints, per size, the medians over the rounds of the time the disconnects of
one round took in all, of the longest one and of the probe's wait, and the
viewer's resident memory. Target: a disconnect costs what its own session
registered, whatever the registry holds, so the time of the disconnects at
the largest size is at most twice that at the baseline (the `RESULT` ratio).

Then the tails that end with their sessions: per count of `--tails`, that
many clients connect to one more viewer and each follows the task log (its
`tail` child runs) or, for the baseline, asks to follow a file that does not
exist (the same churn without tails); then all of them drop their connection
at once. The viewer measures its event loop's longest stall (how late a
1 ms timer fires) from just before the drops until every disconnect has been
handled and no `tail` child is left. Prints the medians over `--tail-rounds`
rounds, interleaved. Target: the churn with tails stalls the loop no longer
than the same churn without them (the `RESULT` ratio of the largest count).

    python bench/liveview_disconnect.py [--names 100 1000 100000] [--clients 50] [--rounds 9]
                                        [--tails 400 800] [--tail-rounds 5]
"""
import argparse
import asyncio
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import benchlib

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "liveview"))

NAMESPACE = "/liveview"
EVENTS = ("tasklog", "readfile", "section_log")
TASK_LOG = "TaskLog.Task-1"


def allow_many_files():
    """Hundreds of sessions, each with a socket and a tail's two pipes: raise the soft limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def tail_children():
    return sum(1 for pid in benchlib._children(os.getpid()) if comm_of(pid) == "tail")


def comm_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


class StallMeter:
    """The event loop's longest stall: how late a 1 ms timer fires, since the last reset."""

    def __init__(self):
        self.longest = 0.0
        self.task = asyncio.ensure_future(self._run())

    async def _run(self):
        loop = asyncio.get_running_loop()
        while True:
            start = loop.time()
            await asyncio.sleep(0.001)
            self.longest = max(self.longest, loop.time() - start - 0.001)

    def reset(self):
        self.longest = 0.0


# --- the viewer, in its own process ------------------------------------------------------

async def serve(runinfo_dir, names):
    import warnings

    from aiohttp import web

    from vyrex.log.commands.liveview import LiveViewSIO

    warnings.filterwarnings("ignore", "Inheritance class", DeprecationWarning)

    class TimedDisconnects(LiveViewSIO):
        """The live view, timing each run of its disconnect handler."""

        times = []

        def disconnect(self, sid, *reason):
            start = time.perf_counter()
            try:
                return super().disconnect(sid)
            finally:
                self.times.append(time.perf_counter() - start)

    allow_many_files()
    view = TimedDisconnects(Path(runinfo_dir))
    for n in range(names):
        event = EVENTS[n % 3]
        name = str(n) if event == "section_log" else f"missing/TaskLog.Task-{n}"
        view._start_tailing("left", name, event)
    view.disconnect("left")
    view.times.clear()

    runner = web.AppRunner(view)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    print(site._server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    stalls = StallMeter()
    # An empty line asks for the disconnect times since the last ask; "reset"
    # starts a new stall measure, "stall" asks for the longest stall since then
    # and the number of `tail` children.
    while line := await loop.run_in_executor(None, sys.stdin.readline):
        if line == "reset\n":
            stalls.reset()
            print("ok", flush=True)
        elif line == "stall\n":
            print(stalls.longest, tail_children(), flush=True)
        else:
            times, view.times[:] = list(view.times), []
            print(len(times), sum(times), max(times, default=0.0), flush=True)
    stalls.task.cancel()
    await runner.cleanup()


class Viewer:
    """One viewer process, its run-info directory and reporter."""

    def __init__(self, base, names):
        from fake_reporter import FakeReporter

        self.names = names
        self.directory = base / f"run-{names}"
        self.directory.mkdir()
        self.reporter = FakeReporter(self.directory / "reporter.sock")
        self.process = subprocess.Popen(
            [sys.executable, __file__, "--serve", str(self.directory), "--names", str(names)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{int(self.process.stdout.readline())}"

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().split()

    def disconnect_times(self):
        count, total, longest = self.ask("")
        return int(count), float(total), float(longest)

    def reset_stall(self):
        self.ask("reset")

    def stall(self):
        longest, tails = self.ask("stall")
        return float(longest), int(tails)

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reporter.close()


# --- the browsers ---------------------------------------------------------------------

class Browser:
    def __init__(self):
        import socketio

        self.sio = socketio.AsyncClient()
        self.answers = asyncio.Queue()
        self.sio.on("liveview", self.answers.put, namespace=NAMESPACE)

    async def connect(self, url):
        await self.sio.connect(url, namespaces=[NAMESPACE], transports=["websocket"])
        assert (await asyncio.wait_for(self.answers.get(), 30))["cmd"] == "connect_successfully"
        return self

    async def ask(self, cmd, **request):
        await self.sio.emit("liveview", {"cmd": cmd, **request}, namespace=NAMESPACE)
        return await asyncio.wait_for(self.answers.get(), 30)


async def one_round(viewer, probe, clients, number):
    browsers = await asyncio.gather(*(Browser().connect(viewer.url) for _ in range(clients)))
    answers = await asyncio.gather(*(b.ask("tasklog", data=f"absent/TaskLog.Task-{number}-{i}")
                                     for i, b in enumerate(browsers)))
    assert all(a["cmd"] == "error" for a in answers), answers[:1]
    viewer.disconnect_times()  # from here on
    start = time.perf_counter()
    await asyncio.gather(*(b.sio.disconnect() for b in browsers))
    answer = await probe.ask("nothing")
    waited = time.perf_counter() - start
    assert answer["cmd"] == "error"
    deadline = time.monotonic() + 30
    count, total, longest = viewer.disconnect_times()
    while count < clients and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
        more, extra, other = viewer.disconnect_times()
        count, total, longest = count + more, total + extra, max(longest, other)
    assert count == clients, f"{count} of {clients} disconnects seen"
    return total, longest, waited


async def tails_round(viewer, clients, with_tails, number):
    """One churn: `clients` sessions, each following the task log (or, without tails, asking
    for a file that does not exist), all dropped at once. Returns the loop's longest stall."""
    browsers = []
    for start in range(0, clients, 100):  # connecting hundreds at once would time out
        browsers += await asyncio.gather(*(Browser().connect(viewer.url)
                                           for _ in range(start, min(clients, start + 100))))
    if with_tails:
        await asyncio.gather(*(b.ask("tasklog", data=TASK_LOG) for b in browsers))  # the tail start
        await asyncio.gather(*(asyncio.wait_for(b.answers.get(), 30) for b in browsers))  # a chunk: it runs
    else:
        answers = await asyncio.gather(*(b.ask("tasklog", data=f"absent/TaskLog.Task-{number}-{i}")
                                         for i, b in enumerate(browsers)))
        assert all(a["cmd"] == "error" for a in answers), answers[:1]
    viewer.disconnect_times()
    viewer.reset_stall()
    await asyncio.gather(*(b.sio.disconnect() for b in browsers))
    seen, deadline = 0, time.monotonic() + 60
    while time.monotonic() < deadline:
        seen += viewer.disconnect_times()[0]
        longest, tails = viewer.stall()
        if seen >= clients and tails == 0:
            return longest
        await asyncio.sleep(0.02)
    raise AssertionError(f"{seen} of {clients} disconnects seen, {tails} tails left")


async def tails_load(args, viewer):
    figures = {(count, with_tails): [] for count in args.tails for with_tails in (False, True)}
    for number in range(args.tail_rounds):
        for count in args.tails:
            for with_tails in (False, True):
                stall = await tails_round(viewer, count, with_tails, number)
                figures[count, with_tails].append(stall)
    return figures


async def load(args, viewers):
    probes = [await Browser().connect(v.url) for v in viewers]
    figures = {v.names: [] for v in viewers}
    for number in range(args.rounds):
        for viewer, probe in zip(viewers, probes):
            figures[viewer.names].append(await one_round(viewer, probe, args.clients, number))
    for probe in probes:
        await probe.sio.disconnect()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--names", type=int, nargs="+", default=[100, 1000, 100_000],
                        help="names tailed before, one viewer per size; the smallest is the baseline")
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--tails", type=int, nargs="*", default=[400, 800],
                        help="sessions whose tails end at once, one row each (none: no tail rows)")
    parser.add_argument("--tail-rounds", type=int, default=5)
    parser.add_argument("--serve", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        asyncio.run(serve(args.serve, args.names[0]))
        return 0

    allow_many_files()
    base = Path(tempfile.mkdtemp(prefix="lvd-"))
    viewers = []
    tail_figures = {}
    try:
        for names in sorted(set(args.names)):
            viewers.append(Viewer(base, names))
        figures = asyncio.run(load(args, viewers))
        rss = {v.names: benchlib.rss_of(v.process.pid) for v in viewers}
        if args.tails:
            viewer = Viewer(base, 0)
            viewers.append(viewer)
            (viewer.directory / TASK_LOG).write_text("".join(f"line {i:04d} of the task log\n" for i in range(100)))
            tail_figures = asyncio.run(tails_load(args, viewer))
    finally:
        for viewer in viewers:
            viewer.close()
        shutil.rmtree(base, ignore_errors=True)

    print(f"{args.clients} browsers disconnecting, medians of {args.rounds} rounds")
    headers = ("names tailed before", "disconnects ms", "longest ms", "probe waited ms", "viewer RSS MB")
    print(" | ".join(headers))
    medians = {}
    for names, rounds in figures.items():
        total, longest, waited = (statistics.median(r[i] for r in rounds) * 1000 for i in range(3))
        medians[names] = total
        cells = (f"{names:,}", f"{total:.2f}", f"{longest:.3f}", f"{waited:.1f}", f"{rss[names] / 2**20:.1f}")
        print(" | ".join(c.rjust(len(h)) for c, h in zip(cells, headers)))
    smallest, largest = min(medians), max(medians)
    benchlib.result("liveview_disconnect", f"disconnects after {smallest:,} names (at {largest:,})",
                    medians[largest] / medians[smallest], "<= 2")
    if tail_figures:
        print()
        print(f"sessions dropped at once, longest event-loop stall, medians of {args.tail_rounds} rounds")
        headers = ("sessions", "without tails ms", "with tails ms", "ratio")
        print(" | ".join(headers))
        for count in args.tails:
            without, with_tails = (statistics.median(tail_figures[count, t]) * 1000 for t in (False, True))
            cells = (f"{count:,}", f"{without:.1f}", f"{with_tails:.1f}", f"{with_tails / without:.2f}")
            print(" | ".join(c.rjust(len(h)) for c, h in zip(cells, headers)))
        count = max(args.tails)
        without, with_tails = (statistics.median(tail_figures[count, t]) for t in (False, True))
        benchlib.result("liveview_disconnect", f"loop stall of {count:,} sessions dropped without tails",
                        with_tails / without, "<= 1")
    return 0


if __name__ == "__main__":
    sys.exit(main())
