"""Two threads read Robot jobs at once, each with an event loop of its own. Time
stamps written with a one-digit hour are read by the interpreter's strptime,
Python code during which the interpreter passes from one walk to the other;
the shorter walk ends while the longer goes on. Each job is numbered and read
as when it is read alone."""
import asyncio
import sys
import threading
from pathlib import Path
from types import SimpleNamespace

from robot_docs import case, document, kw, status, suite
from vyrex.log.commands.parser.robot_reader import RobotReader

STAMPS = {"start": "20240102 4:15:16.123", "end": "20240102 4:15:18.5"}


def job(directory, tests):
    timed = status(**STAMPS)
    body = "".join(f'<test name="t{n}" id="s1-t{n}"><kw name="step"><doc>does {n}</doc>{timed}</kw>{timed}</test>'
                   for n in range(tests))
    Path(directory).mkdir()
    (Path(directory) / "output.xml").write_text(document(suite(body, stat=timed)), encoding="utf-8")
    return SimpleNamespace(dir=Path(directory), file=str(Path(directory) / "job.zip"))


def read(archive):
    reader = asyncio.run(RobotReader(archive).parse())
    return reader.results, reader._sequence_number


def test_walks_on_two_threads_keep_their_own_numbering(tmp_path):
    archives = [job(tmp_path / "short", 400), job(tmp_path / "long", 2000)]
    alone = [read(archive) for archive in archives]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for _ in range(5):
            read_together, errors = {}, []

            def reading(n):
                try:
                    read_together[n] = read(archives[n])
                except BaseException as e:
                    errors.append(e)

            threads = [threading.Thread(target=reading, args=(n,), daemon=True) for n in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(120)
            assert not any(thread.is_alive() for thread in threads)
            assert not errors, errors
            assert [read_together[n] for n in range(2)] == alone
    finally:
        sys.setswitchinterval(interval)
    assert alone[1][1] == 2 * 2000 + 1
    assert [s["sequence_number"] for s in alone[1][0]["scripts"][0]["sections"]] == list(range(1, 4002))
