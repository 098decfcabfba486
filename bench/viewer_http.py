"""The viewer's HTTP server under load: the archive list and pages of a 1 GB section log.

Generates, in a temporary directory, a job archive whose task log is 1 GB (the
framework's line format, alternating kinds of lines, growing numbering) with
one section over the whole log, plus a few small archives for the list. The
server runs in a child process, as `vyrex logs view` runs it, on 127.0.0.1.
For each endpoint, 20 concurrent clients send requests for 10 seconds:

- the archive list, `GET /results` (every request parses the archives of the
  page again, as the catalog does);
- a section-log page, `GET /results/<id>/sections/<id>/log?offset=...&limit=65536`
  at random offsets over the 1 GB section.

Prints requests per second and latency percentiles per endpoint, and the
`RESULT` line of the section-log page: ratio = its 99th percentile / 100 ms.
Targets: no errors; 99th percentile of the section-log page under 100 ms.

    python bench/viewer_http.py [--size-mb 1024] [--seconds 10] [--clients 20]
"""
import argparse
import asyncio
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

import benchlib

HOST = "hostA"
TASK_LOG = "TaskLog.Task-1"
PAGE = 65536
LIST_ARCHIVES = 10


def generate_log(path, size):
    """A task log of about `size` bytes: log lines of a few kinds and raw device output."""
    kinds = ("INFO", "DEBUG", "WARNING")
    written, seq, chunk = 0, 0, []
    with open(path, "w", encoding="utf-8") as f:
        while written < size:
            for _ in range(2000):
                seq += 1
                second = seq % 60
                if seq % 50 == 0:
                    line = (f"{seq}: {HOST}: 2024-01-02T03:{seq // 60 % 60:02}:{second:02}: %SCRIPT-6-INFO: "
                            f"%[pid=7][pname=MainProcess]: +++ R{seq % 7}: executing command 'show interface "
                            f"Ethernet1/{seq % 48}' +++\n"
                            f"Ethernet1/{seq % 48} is up, line protocol is up, {seq * 17} packets input\n")
                else:
                    kind = kinds[seq % 3]
                    line = (f"{seq}: {HOST}: 2024-01-02T03:{seq // 60 % 60:02}:{second:02}: %SCRIPT-6-{kind}: "
                            f"%[pid=7][pname=MainProcess]: step {seq} checked route 10.{seq % 256}.{seq // 256 % 256}"
                            f".0/24 via {seq % 13} hops\n")
                chunk.append(line)
            block = "".join(chunk)
            chunk.clear()
            f.write(block)
            written += len(block)
    return os.path.getsize(path)


def results_document(name, log_size):
    times = {"starttime": "2024-01-02 03:04:05", "stoptime": "2024-01-02 04:04:05", "runtime": 3600.0}
    return {"report": {
        "name": name, "id": f"{name}-1", "submitter": "bench", "host": HOST, "summary": {"passed": 1}, **times,
        "tasks": [{"id": "Task-1", "name": "check", "type": "Task", "summary": {"passed": 1},
                   "logfile": TASK_LOG, **times,
                   "sections": [{"type": "Section", "name": "soak", "result": {"value": "passed"}, **times,
                                 "logs": {"file": TASK_LOG, "begin": 0, "size": log_size}}]}],
    }}


def prepare(work, size):
    """The big job (its log already in its unpack directory) and the small archives of the list."""
    unpacked = work / "unpacked"
    big_zip = work / "soak.zip"
    (unpacked / "soak").mkdir(parents=True)
    log_size = generate_log(unpacked / "soak" / TASK_LOG, size)
    document = json.dumps(results_document("soak", log_size))
    # An unpack directory that exists is taken as unpacked: the 1 GB log is
    # not copied through the zip.
    (unpacked / "soak" / "results.json").write_text(document)
    with zipfile.ZipFile(big_zip, "w") as zf:
        zf.writestr("results.json", document)
    archives = work / "home" / "archive"
    archives.mkdir(parents=True)
    for n in range(LIST_ARCHIVES):
        small_log = "".join(f"{i}: {HOST}: 2024-01-02T03:04:05: %SCRIPT-6-INFO: %[pid=7]: line {i}\n"
                            for i in range(200))
        with zipfile.ZipFile(archives / f"nightly-{n:02}.zip", "w") as zf:
            zf.writestr("results.json", json.dumps(results_document(f"nightly-{n:02}", len(small_log))))
            zf.writestr(TASK_LOG, small_log)
    return big_zip, unpacked, log_size


SERVE = """
import socket, sys
from pathlib import Path
from vyrex.log.commands.archive import Archive
try:
    from vyrex.log.commands.local_viewer import LocalViewer as Viewer
except ImportError:
    from vyrex.log.commands.server import LogViewerServer as Viewer
sock = socket.socket()
sock.bind(("127.0.0.1", 0))
sock.listen()
server = Viewer(archive=Archive(Path(sys.argv[1]), Path(sys.argv[2])), latest=True)
print(sock.getsockname()[1], server.res_uuid, flush=True)
server.serve(sock=sock)
"""


async def load(url, seconds, clients, next_path):
    import aiohttp

    latencies, errors = [], []
    deadline = time.perf_counter() + seconds
    connector = aiohttp.TCPConnector(limit=clients)
    async with aiohttp.ClientSession(connector=connector) as session:

        async def client():
            while time.perf_counter() < deadline:
                started = time.perf_counter()
                try:
                    async with session.get(url + next_path()) as response:
                        await response.read()
                        if response.status != 200:
                            errors.append(response.status)
                            continue
                except aiohttp.ClientError as error:
                    errors.append(repr(error))
                    continue
                latencies.append(time.perf_counter() - started)

        started = time.perf_counter()
        await asyncio.gather(*(client() for _ in range(clients)))
        elapsed = time.perf_counter() - started
    return latencies, errors, elapsed


def percentile(sorted_values, fraction):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


def report(name, latencies, errors, elapsed):
    values = sorted(latencies)
    row = {"endpoint": name, "requests": len(values), "errors": len(errors),
           "rps": len(values) / elapsed, "p50": percentile(values, 0.50) * 1000,
           "p90": percentile(values, 0.90) * 1000, "p99": percentile(values, 0.99) * 1000,
           "max": (values[-1] if values else float("nan")) * 1000}
    print(f"{name:<18} {row['requests']:>9} {row['errors']:>7} {row['rps']:>9.1f} {row['p50']:>8.1f} "
          f"{row['p90']:>8.1f} {row['p99']:>8.1f} {row['max']:>8.1f}", flush=True)
    if errors:
        print(f"  first errors: {errors[:3]}", flush=True)
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=int, default=1024)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--clients", type=int, default=20)
    options = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="viewer-http-"))
    server = None
    try:
        t0 = time.perf_counter()
        big_zip, unpacked, log_size = prepare(work, options.size_mb * 1024 * 1024)
        print(f"task log: {log_size / 2**20:.0f} MB written in {time.perf_counter() - t0:.1f} s", flush=True)
        environment = {**os.environ, "VYREX_VENV_PATH": str(work / "venv"),
                       "VYREX_USER_ARCHIVES_DIRECTORY": str(work / "home"), "TMPDIR": str(work)}
        server = subprocess.Popen([sys.executable, "-c", SERVE, str(big_zip), str(unpacked)],
                                  stdout=subprocess.PIPE, env=environment, text=True)
        port, result_id = server.stdout.readline().split()
        url = f"http://127.0.0.1:{port}"

        async def warm_up():
            import aiohttp
            async with aiohttp.ClientSession() as session:
                async with session.get(f"{url}/results/{result_id}/sections") as response:
                    scripts = (await response.json())["scripts"]
            return [s for s in scripts[0]["sections"] if s["section_name"] == "soak"][0]["id"]

        section_id = asyncio.run(warm_up())
        rng = random.Random(7)
        last = max(0, log_size - PAGE)

        def list_page():
            return "/results?offset=0&limit=10"

        def log_page():
            return f"/results/{result_id}/sections/{section_id}/log?offset={rng.randrange(last)}&limit={PAGE}"

        print(f"{options.clients} clients, {options.seconds:.0f} s per endpoint, 127.0.0.1", flush=True)
        print(f"{'endpoint':<18} {'requests':>9} {'errors':>7} {'req/s':>9} {'p50 ms':>8} {'p90 ms':>8} "
              f"{'p99 ms':>8} {'max ms':>8}", flush=True)
        rows = []
        for name, next_path in (("archive list", list_page), ("section-log page", log_page)):
            rows.append(report(name, *asyncio.run(load(url, options.seconds, options.clients, next_path))))
        page = rows[1]
        errors = sum(row["errors"] for row in rows)
        benchlib.result("viewer_http", f"p99_section_log_page_100ms(p99={page['p99']:.1f}ms,"
                                       f"rps={page['rps']:.0f},list_p99={rows[0]['p99']:.1f}ms,"
                                       f"list_rps={rows[0]['rps']:.0f},errors={errors})",
                        page["p99"] / 100.0, "<= 1x")
    finally:
        if server is not None:
            server.terminate()
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
