"""The live view under load: many browsers tailing growing task logs while sections stream.

The viewer runs in a child process (a LiveViewSIO served by aiohttp on
127.0.0.1, as `vyrex logs view --liveview` serves it) over a run-info
directory in a temporary folder. A fake reporter on the directory's
`reporter.sock` pushes section events at a fixed rate. Each of `--clients`
Socket.IO clients tails a task log of its own ("tasklog"); a writer appends a
numbered, time-stamped line to every log at `--rate` lines per second for
`--seconds` seconds. Then every client stops its tail.

Prints messages per second received by all clients, the latency from append to
receipt (median, 99th percentile), lines lost or received twice, the peak
number of `tail` children of the viewer and the number left after the stops,
and the viewer's resident memory (after the tails started, peak, at the end).
Targets: no line lost or duplicated; median latency under 0.5 s (the tails poll
every 0.25 s); `tail` children equal to the active tails, and none after the
stops; memory flat over the run. The `RESULT` line's ratio is the median
latency over 0.5 s; the bench exits with status 1 when lines are lost or
duplicated or `tail` children are left.

    python bench/liveview_load.py [--clients 50] [--seconds 10] [--rate 20] [--events 10]
"""
import argparse
import asyncio
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import benchlib

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "liveview"))

NAMESPACE = "/liveview"
PAD = "x" * 60  # task-log lines are some 80 bytes


# --- the viewer, in its own process ------------------------------------------------------

async def serve(runinfo_dir):
    from aiohttp import web

    from vyrex.log.commands.liveview import LiveViewSIO

    view = LiveViewSIO(Path(runinfo_dir))
    runner = web.AppRunner(view)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    print(site._server.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)  # until the bench closes our input
    await runner.cleanup()


def tail_children(pid):
    count = 0
    for child in benchlib._children(pid):
        try:
            with open(f"/proc/{child}/comm") as f:
                count += f.read().strip() == "tail"
        except OSError:
            pass
    return count


class Sampler:
    """Samples the viewer's resident memory and its `tail` children in a thread."""

    def __init__(self, pid, interval=0.05):
        self.pid, self.interval = pid, interval
        self.rss = []  # (time, bytes)
        self.peak_tails = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._done.is_set():
            self.rss.append((time.monotonic(), benchlib.rss_of(self.pid)))
            self.peak_tails = max(self.peak_tails, tail_children(self.pid))
            time.sleep(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()


# --- the browsers ---------------------------------------------------------------------

class Browser:
    def __init__(self, number):
        import socketio

        self.number = number
        self.log = f"TaskLog.Task-{number}"
        self.sio = socketio.AsyncClient()
        self.sio.on("liveview", self.received, namespace=NAMESPACE)
        self.started = asyncio.Event()
        self.pending = ""
        self.seqs = []
        self.latencies = []
        self.messages = 0
        self.sections = 0

    async def received(self, message):
        self.messages += 1
        cmd = message.get("cmd")
        if cmd == "tail_start":
            self.started.set()
        elif cmd == "section":
            self.sections += 1
        elif cmd == "tasklog":
            now = time.time()
            text = self.pending + message["data"]
            *lines, self.pending = text.split("\n")
            for line in lines:
                fields = line.split()
                if len(fields) == 4 and fields[0] == "seq":
                    self.seqs.append(int(fields[1]))
                    self.latencies.append(now - float(fields[2]))

    async def start(self, url):
        await self.sio.connect(url, namespaces=[NAMESPACE], transports=["websocket"])
        await self.sio.emit("liveview", {"cmd": "tasklog", "data": self.log}, namespace=NAMESPACE)
        await asyncio.wait_for(self.started.wait(), 30)

    async def stop(self):
        await self.sio.emit("liveview", {"cmd": "stop_tailing", "data": {"event_name": "tasklog", "name": self.log}},
                            namespace=NAMESPACE)


def write_lines(directory, clients, rate, seconds, written):
    """Appends one line per second-fraction to every log; `written[0]` counts the lines of each log."""
    files = [open(directory / f"TaskLog.Task-{n}", "a") for n in range(clients)]
    period = 1.0 / rate
    next_time = time.monotonic()
    end = next_time + seconds
    seq = 0
    try:
        while time.monotonic() < end:
            for f in files:
                f.write(f"seq {seq} {time.time():.6f} {PAD}\n")
                f.flush()
            seq += 1
            written[0] = seq
            next_time += period
            time.sleep(max(0.0, next_time - time.monotonic()))
    finally:
        for f in files:
            f.close()


def push_events(reporter, rate, stop):
    """Section events at `rate` per second: starts and stops of numbered sections."""
    n = 0
    while not stop.is_set():
        n += 1
        now = datetime.datetime.now()
        kind = "start_section" if n % 2 else "stop_section"
        event = {"event": kind, "seq_num": 1000 + n // 2, "parent_seq_num": 1, "type": "Section",
                 "name": f"section {n // 2}", "fullid": f"job.task.section{n // 2}", "starttime": now,
                 "logs": {"file": "TaskLog.Task-0", "begin": 0, "size": -1}}
        if kind == "stop_section":
            event.update(stoptime=now, runtime=0.5, result={"value": "passed", "reason": "", "data": None})
        reporter.push(event)
        stop.wait(1.0 / rate)


async def load(args, directory, url, server_pid, reporter):
    browsers = [Browser(n) for n in range(args.clients)]
    await asyncio.gather(*(b.start(url) for b in browsers))
    await asyncio.sleep(0.5)  # the first chunks (the logs' existing lines) arrive
    for b in browsers:
        b.messages = b.sections = 0

    written = [0]
    stop_events = threading.Event()
    with Sampler(server_pid) as sampler:
        steady_rss = benchlib.rss_of(server_pid)
        pusher = threading.Thread(target=push_events, args=(reporter, args.events, stop_events), daemon=True)
        pusher.start()
        started = time.monotonic()
        await asyncio.to_thread(write_lines, directory, args.clients, args.rate, args.seconds, written)
        # Let the last lines arrive (bounded), then stop every tail.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and any(len(b.seqs) < written[0] for b in browsers):
            await asyncio.sleep(0.05)
        elapsed = time.monotonic() - started
        stop_events.set()
        pusher.join()
        active_tails = tail_children(server_pid)
        await asyncio.gather(*(b.stop() for b in browsers))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and tail_children(server_pid):
            await asyncio.sleep(0.05)
        left = tail_children(server_pid)
    end_rss = benchlib.rss_of(server_pid)
    for b in browsers:
        await b.sio.disconnect()

    lines = written[0]
    lost = sum(len(set(range(lines)) - set(b.seqs)) for b in browsers)
    duplicated = sum(len(b.seqs) - len(set(b.seqs)) for b in browsers)
    latencies = sorted(x for b in browsers for x in b.latencies)
    messages = sum(b.messages for b in browsers)
    return {
        "clients": args.clients, "lines per log": lines, "seconds": elapsed,
        "messages/s": messages / elapsed, "sections received": sum(b.sections for b in browsers),
        "median latency s": statistics.median(latencies) if latencies else float("inf"),
        "p99 latency s": latencies[int(0.99 * (len(latencies) - 1))] if latencies else float("inf"),
        "lost": lost, "duplicated": duplicated,
        "tail children, active": active_tails, "tail children, peak": sampler.peak_tails,
        "tail children, after stops": left,
        "viewer RSS MB, tails started": steady_rss / 2**20,
        "viewer RSS MB, peak": max(r for _, r in sampler.rss) / 2**20,
        "viewer RSS MB, end": end_rss / 2**20,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rate", type=float, default=20, help="lines per second appended to each log")
    parser.add_argument("--events", type=float, default=10, help="section events per second")
    parser.add_argument("--serve", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        asyncio.run(serve(args.serve))
        return 0

    from fake_reporter import FakeReporter

    base = Path(tempfile.mkdtemp(prefix="lvb-"))
    directory = base / "run"
    directory.mkdir()
    for n in range(args.clients):
        (directory / f"TaskLog.Task-{n}").write_text("".join(f"header {i} {PAD}\n" for i in range(30)))
    reporter = FakeReporter(directory / "reporter.sock")
    server = subprocess.Popen([sys.executable, __file__, "--serve", str(directory)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        figures = asyncio.run(asyncio.wait_for(
            load(args, directory, f"http://127.0.0.1:{port}", server.pid, reporter), args.seconds + 90))
    finally:
        server.stdin.close()
        try:
            server.wait(15)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        reporter.close()
        shutil.rmtree(base, ignore_errors=True)

    width = max(map(len, figures))
    for name, value in figures.items():
        print(f"{name:<{width}}  {value:.3f}" if isinstance(value, float) else f"{name:<{width}}  {value}")
    ok = (figures["lost"] == 0 and figures["duplicated"] == 0 and figures["tail children, after stops"] == 0
          and figures["tail children, active"] == args.clients)
    print(f"FIGURES bench=liveview_load messages_per_s={figures['messages/s']:.0f} "
          f"median_s={figures['median latency s']:.3f} p99_s={figures['p99 latency s']:.3f} "
          f"lost={figures['lost']} duplicated={figures['duplicated']} "
          f"tails_peak={figures['tail children, peak']} tails_after={figures['tail children, after stops']} "
          f"rss_mb={figures['viewer RSS MB, tails started']:.1f}->{figures['viewer RSS MB, end']:.1f}")
    benchlib.result("liveview_load", "0.5 s median latency", figures["median latency s"] / 0.5, "<= 1")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
