import asyncio
import gc
import inspect
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from vyrex.log.commands import archive as archive_module
from vyrex.log.commands.archive import ESCAPE_STD, FileHandler, RunInfoFileHandler


def test_handler_knows_its_socket_and_touches_nothing(tmp_path):
    handler = RunInfoFileHandler(str(tmp_path / "r"))
    assert isinstance(handler, FileHandler)
    assert handler.dir == tmp_path / "r"
    assert handler.socketpath == str(tmp_path / "r" / "reporter.sock")
    assert not (tmp_path / "r").exists()
    assert inspect.isasyncgenfunction(RunInfoFileHandler.tailing_file)
    assert asyncio.iscoroutinefunction(RunInfoFileHandler.get_tail_start)


def test_escape_applies_the_table_at_call_time(tmp_path, monkeypatch):
    handler = RunInfoFileHandler(tmp_path)
    assert ESCAPE_STD == (("\n", "\n"),)
    assert handler._escape("a\nb<c>&\n") == "a\nb<c>&\n"
    monkeypatch.setattr(archive_module, "ESCAPE_STD", (("a", "b"), ("b", "c")))
    assert handler._escape("ab") == "cc"


# --- get_tail_start -------------------------------------------------------------------

def tail_start(run, directory, name, *args):
    return run(RunInfoFileHandler(directory).get_tail_start(name, *args))


@pytest.fixture
def thirty_lines(tmp_path):
    (tmp_path / "log").write_text("".join(f"line {i:04d}\n" for i in range(30)))  # 10 bytes each
    return tmp_path


@pytest.mark.parametrize("args, record", [
    ((), (9, 90, 0)),
    ((100,), (0, 100, 100)),
    ((100, 5), (14, 240, 100)),
    ((0, 0), (29, 290, 0)),
    ((0, 100), (0, 0, 0)),
    ((295,), (0, 295, 295)),  # a start inside a line counts from there
])
def test_tail_start_table(run, thirty_lines, args, record):
    answer = tail_start(run, thirty_lines, "log", *args)
    assert answer == dict(zip(("start_line", "start_bytes", "section_start_bytes"), record))
    assert list(answer) == ["start_line", "start_bytes", "section_start_bytes"]


@pytest.mark.parametrize("content, args, record", [
    (b"1\n2\n3\n4\n5\n", (), (0, 0, 0)),
    (b"a\nb", (0, 0), (1, 2, 0)),              # a last line without line feed counts
    (b"one\r\ntwo\r\n", (0, 0), (1, 5, 0)),    # both bytes of "\r\n" count
    ("é\nx\n".encode(), (0, 0), (1, 3, 0)),     # positions are bytes
])
def test_tail_start_positions(run, tmp_path, content, args, record):
    (tmp_path / "log").write_bytes(content)
    assert tail_start(run, tmp_path, "log", *args) == dict(zip(("start_line", "start_bytes", "section_start_bytes"), record))


@pytest.mark.parametrize("content, start", [
    (b"", 0),          # a section that has just started: nothing written yet
    (b"abc\n", 4),     # a start at the end of the file
    (b"abc\n", 40),    # and past it: a tail from there would take the file for truncated
])
def test_tail_start_fails_without_a_line_at_or_after_the_start(run, tmp_path, content, start):
    (tmp_path / "log").write_bytes(content)
    with pytest.raises(KeyError) as info:
        tail_start(run, tmp_path, "log", start)
    assert info.value.args == (0,)


def test_tail_start_failures(run, tmp_path):
    (tmp_path / "log").write_text("a\nb\n")
    with pytest.raises(FileNotFoundError):
        tail_start(run, tmp_path, "missing")
    with pytest.raises(KeyError):
        tail_start(run, tmp_path, "log", 0, -5)
    with pytest.raises(TypeError):
        tail_start(run, tmp_path, "log", "zero")
    (tmp_path / "bad").write_bytes(b"ok\n\xff\n")
    with pytest.raises(UnicodeDecodeError):
        tail_start(run, tmp_path, "bad")


def test_tail_start_of_an_absolute_path_inside_the_directory(run, thirty_lines):
    assert tail_start(run, thirty_lines, str(thirty_lines / "log"))["start_bytes"] == 90


@pytest.mark.parametrize("name", ["../log", "{outside}", "link"])
def test_paths_outside_the_directory_are_neither_scanned_nor_tailed(run, thirty_lines, name):
    root = thirty_lines / "runinfo"
    root.mkdir()
    (root / "link").symlink_to(thirty_lines / "log")
    name = name.format(outside=thirty_lines / "log")
    with pytest.raises(ValueError, match="is outside"):
        tail_start(run, root, name)

    async def first_chunk():
        return await RunInfoFileHandler(root).tailing_file(name).__anext__()

    with pytest.raises(ValueError, match="is outside"):
        run(first_chunk())
    assert tail_processes(thirty_lines / "log") == []


def test_tail_start_of_a_long_log(run, tmp_path):
    lines = [f"{i} {'x' * (i % 300)}\n" for i in range(200000)]
    (tmp_path / "log").write_text("".join(lines))
    offset = len("".join(lines[:-21]))
    assert tail_start(run, tmp_path, "log") == {"start_line": 199979, "start_bytes": offset, "section_start_bytes": 0}


# --- tailing_file ---------------------------------------------------------------------

def tail_processes(path):
    """Pids of `tail` processes following `path` (zombies included)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if argv and argv[0] == b"tail" and str(path).encode() in argv:
            found.append((int(pid), state))
    return found


def tails_left(path, timeout=10):
    """`tail_processes(path)` once the children of stopped tails have been reaped: they are
    reaped on their own once they have ended, so this waits up to `timeout` seconds for none."""
    deadline = time.monotonic() + timeout
    while (found := tail_processes(path)) and time.monotonic() < deadline:
        time.sleep(0.01)
    return found


async def take(agen, n, timeout=5.0):
    chunks = []
    async def collect():
        async for chunk in agen:
            chunks.append(chunk)
            if len(chunks) == n:
                return
    await asyncio.wait_for(collect(), timeout)
    return chunks


def test_calling_starts_nothing(tmp_path):
    (tmp_path / "log").write_text("x\n")
    agen = RunInfoFileHandler(tmp_path).tailing_file("log")
    assert tail_processes(tmp_path / "log") == []
    del agen


def test_first_chunk_holds_the_lines_written(run, tmp_path):
    (tmp_path / "log").write_text("one\ntwo\nthree\n")

    async def main():
        agen = RunInfoFileHandler(tmp_path).tailing_file("log")
        chunks = await take(agen, 1)
        await agen.aclose()
        return chunks

    assert run(main()) == ["one\ntwo\nthree\n"]
    assert tails_left(tmp_path / "log") == []


def test_start_bytes_begins_exactly_at_the_line(run, tmp_path):
    (tmp_path / "log").write_text("first\nsecond\n")

    async def main():
        agen = RunInfoFileHandler(tmp_path).tailing_file("log", 6)
        try:
            return await take(agen, 1)
        finally:
            await agen.aclose()

    assert run(main()) == ["second\n"]


def test_chunks_hold_whole_lines_just_past_1024_characters(run, tmp_path):
    (tmp_path / "log").write_text("".join(f"{i:099d}\n" for i in range(100)))

    async def main():
        agen = RunInfoFileHandler(tmp_path).tailing_file("log")
        try:
            return await take(agen, 10)
        finally:
            await agen.aclose()

    chunks = run(main())
    assert [c.count("\n") for c in chunks] == [11] * 9 + [1]
    assert "".join(chunks) == (tmp_path / "log").read_text()


def test_growing_file_with_split_lines_crlf_and_split_characters(run, tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"")

    async def main():
        agen = RunInfoFileHandler(tmp_path).tailing_file("log")
        received = []

        async def write(data):
            with open(log, "ab") as f:
                f.write(data)

        async def consume():
            async for chunk in agen:
                received.append(chunk)
                if "".join(received).endswith("end\n"):
                    return

        consumer = asyncio.ensure_future(consume())
        await asyncio.sleep(0.3)
        for piece in (b"half a li", b"ne\r", b"\nnext \xc3", b"\xa9t\xc3\xa9\r\n", b"end\n"):
            await write(piece)
            await asyncio.sleep(0.6)
        await asyncio.wait_for(consumer, 5)
        await agen.aclose()
        return received

    received = run(main())
    assert "".join(received) == "half a line\nnext été\nend\n"
    assert received[0] == "half a li"  # a chunk may end inside a line
    assert tails_left(log) == []


def test_dropping_the_generator_stops_the_child(run, tmp_path):
    (tmp_path / "log").write_text("x\n")

    async def main():
        agen = RunInfoFileHandler(tmp_path).tailing_file("log")
        await take(agen, 1)
        assert len(tail_processes(tmp_path / "log")) == 1
        del agen
        gc.collect()

    run(main())
    assert tails_left(tmp_path / "log") == []


def test_cancelling_the_consumer_stops_the_child(run, tmp_path):
    (tmp_path / "log").write_text("x\n")

    async def main():
        handler = RunInfoFileHandler(tmp_path)
        seen = []

        async def consume():
            async for chunk in handler.tailing_file("log"):
                seen.append(chunk)

        task = asyncio.ensure_future(consume())
        await asyncio.sleep(0.6)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return seen

    assert run(main()) == ["x\n"]
    assert tails_left(tmp_path / "log") == []


def test_missing_file_ends_without_a_chunk_or_an_error(run, tmp_path):
    async def main():
        return [c async for c in RunInfoFileHandler(tmp_path).tailing_file("missing")]

    assert run(main()) == []
    assert tail_processes(tmp_path / "missing") == []


def test_missing_tail_program_raises_at_the_first_request(run, tmp_path, monkeypatch):
    (tmp_path / "log").write_text("x\n")
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))

    async def main():
        agen = RunInfoFileHandler(tmp_path).tailing_file("log")
        with pytest.raises(FileNotFoundError):
            await agen.__anext__()
        with pytest.raises(StopAsyncIteration):
            await agen.__anext__()

    run(main())


@pytest.mark.parametrize("written_first, appended", [
    (b"ok\n\xff\xfe broken\n", None),
    (b"ok\n", b"\xff\xfe broken\n"),  # bytes that are not text appended while it is tailed
], ids=["in the file", "appended"])
def test_text_that_does_not_decode_ends_the_tail_and_is_printed(run, tmp_path, capsys, written_first, appended):
    log = tmp_path / "log"
    log.write_bytes(written_first)

    async def main():
        chunks = []
        async for chunk in RunInfoFileHandler(tmp_path).tailing_file("log"):
            chunks.append(chunk)
            if appended:
                with open(log, "ab") as f:
                    f.write(appended)
        return chunks

    chunks = run(asyncio.wait_for(main(), 5))
    assert "".join(chunks) in ("", "ok\n")  # what decoded before the bad bytes, at most
    assert capsys.readouterr().out == "'utf-8' codec can't decode byte 0xff in position %d: invalid start byte\n" % (
        3 if appended is None else 0)
    assert tails_left(log) == []


def test_an_error_handler_shows_what_does_not_decode_and_the_tail_goes_on(run, tmp_path, capsys):
    log = tmp_path / "log"
    log.write_bytes(b"caf\xe9\n" * 30)
    handler = RunInfoFileHandler(tmp_path)

    async def main():
        start = await handler.get_tail_start("log", line_offset=1, errors="replace")
        chunks = []
        async for chunk in handler.tailing_file("log", start["start_bytes"], errors="replace"):
            chunks.append(chunk)
            if chunk.endswith("end\n"):
                break
            with open(log, "ab") as f:  # a two-byte character cut between two writes
                f.write(b"\xff na\xc3")
                f.flush()
                await asyncio.sleep(0.3)
                f.write(b"\xafve end\n")
        return start, "".join(chunks)

    start, text = run(asyncio.wait_for(main(), 10))
    assert start == {"start_line": 28, "start_bytes": 5 * 28, "section_start_bytes": 0}
    assert text == "caf\ufffd\ncaf\ufffd\n\ufffd na\u00efve end\n"
    assert capsys.readouterr().out == ""
    assert tails_left(log) == []


def test_a_killed_child_ends_the_tail_that_a_task_reads(run, tmp_path, capsys):
    # The live view reads every chunk through a Task over __anext__().
    (tmp_path / "log").write_text("x\n")

    async def main():
        agen = RunInfoFileHandler(tmp_path).tailing_file("log")
        first = await asyncio.ensure_future(agen.__anext__())
        [(pid, _)] = tail_processes(tmp_path / "log")
        os.kill(pid, signal.SIGKILL)
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(asyncio.ensure_future(agen.__anext__()), 5)
        return first

    assert run(main()) == "x\n"
    assert capsys.readouterr().out == ""
    assert tails_left(tmp_path / "log") == []


def started_tail(tmp_path):
    """A live tail of a two-line log, not started yet."""
    (tmp_path / "log").write_text("line 1\nline 2\n")
    agen = RunInfoFileHandler(tmp_path).tailing_file("log")
    return agen


def test_aclose_at_the_yield_stops_the_child_without_waiting(run, tmp_path):
    async def main():
        agen = started_tail(tmp_path)
        assert await take(agen, 1) == ["line 1\nline 2\n"]
        # Completes in one step: the tail's poll pause is not waited out.
        with pytest.raises(StopIteration):
            agen.aclose().send(None)
        with pytest.raises(StopAsyncIteration):
            await agen.__anext__()

    run(main())
    assert tails_left(tmp_path / "log") == []


def test_athrow_at_the_yield_raises_the_thrown_error_and_stops_the_child(run, tmp_path, capsys):
    async def main():
        agen = started_tail(tmp_path)
        await take(agen, 1)
        with pytest.raises(ValueError, match="consumer gave up"):
            await agen.athrow(ValueError("consumer gave up"))

    run(main())
    assert tails_left(tmp_path / "log") == []
    assert capsys.readouterr().out == ""  # the consumer's error is not a failure of the tail


def test_loop_shutdown_closes_a_tail_left_open(tmp_path):
    kept = []

    async def main():
        agen = started_tail(tmp_path)
        await take(agen, 1)
        kept.append(agen)  # never closed by its consumer

    asyncio.run(main())
    assert tails_left(tmp_path / "log") == []


def test_a_failure_raised_without_a_traceback_is_printed_and_ends_the_tail(run, tmp_path, monkeypatch, capsys):
    (tmp_path / "log").write_text("x\n")
    children = []

    class ClosedPipe(subprocess.Popen):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.stdout.close()  # fileno() now fails in C code
            children.append(self)

    monkeypatch.setattr(archive_module, "Popen", ClosedPipe)

    async def main():
        return [c async for c in RunInfoFileHandler(tmp_path).tailing_file("log")]

    assert run(main()) == []
    assert capsys.readouterr().out == "I/O operation on closed file\n"
    assert children[0].poll() is not None


# --- stopping without waiting ---------------------------------------------------------------

def child_state(pid):
    """The state letter of this process's child `pid` ("Z" for a zombie), None once it is reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state, ppid = f.read().rsplit(")", 1)[1].split()[:2]
    except FileNotFoundError:
        return None
    return state if int(ppid) == os.getpid() else None


class StubbornTail(subprocess.Popen):
    """A `tail` child that ignores SIGTERM; it notes the waits asked of it."""

    made = []

    def __init__(self, args, **kwargs):
        super().__init__(["sh", "-c", 'trap "" TERM; exec "$@"', "sh", *args], **kwargs)
        self.waits = 0
        StubbornTail.made.append(self)

    def wait(self, timeout=None):
        self.waits += 1
        return super().wait(timeout)


def test_a_stop_never_waits_for_its_child_which_is_still_killed_and_reaped(run, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(archive_module, "Popen", StubbornTail)
    StubbornTail.made.clear()

    async def main():
        agen = started_tail(tmp_path)
        await take(agen, 1)
        await agen.aclose()
        [child] = StubbornTail.made
        return child

    child = run(main())
    assert child.waits == 0
    deadline = time.monotonic() + 10
    while child_state(child.pid) is not None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert child_state(child.pid) is None  # killed, and reaped though nobody waited for it
    assert capsys.readouterr().out == ""


# Twenty tails stopped in a child interpreter, then the event loop closed, left stopped, the
# process forked or the interpreter ended. The twin stops the same `tail` children the standard
# library's way, a kill and a wait, which leaves no zombie: the tails must come to the same
# without the wait. (The event loop's own subprocess support is no twin: killed children it
# has not reaped when the loop closes, or the interpreter ends, stay zombies.)
STOPS = r'''
import asyncio, json, os, subprocess, sys, time

from vyrex.log.commands.archive import RunInfoFileHandler

directory, side, scenario = sys.argv[1:4]


def tail_children():
    found = {}
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except (OSError, ValueError):
            continue
        state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
        if stat[stat.index("(") + 1:stat.rindex(")")] == "tail" and int(ppid) == os.getpid():
            found[pid] = state
    return found


def left():
    deadline = time.monotonic() + 10
    while (found := tail_children()) and time.monotonic() < deadline:
        time.sleep(0.01)
    return found


async def start_and_stop():
    if side == "ours":
        tails = [RunInfoFileHandler(directory).tailing_file("log") for _ in range(20)]
        await asyncio.gather(*(t.__anext__() for t in tails))
        pids = list(tail_children())
        await asyncio.gather(*(t.aclose() for t in tails))
    else:
        children = [subprocess.Popen(["tail", "-f", os.path.join(directory, "log")], stdout=subprocess.DEVNULL)
                    for _ in range(20)]
        await asyncio.sleep(0.1)
        pids = [str(c.pid) for c in children]
        for c in children:
            c.kill()
            c.wait()
    return pids


if scenario == "loop closed":
    asyncio.run(start_and_stop())
    print(json.dumps({"left": left()}))
elif scenario == "loop stopped":
    loop = asyncio.new_event_loop()
    loop.run_until_complete(start_and_stop())
    found = left()
    loop.close()
    print(json.dumps({"left": found}))
elif scenario == "fork":
    asyncio.run(start_and_stop())
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        asyncio.run(start_and_stop())
        os.write(write_end, json.dumps(left()).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        in_child = json.loads(f.read() or "null")
    os.waitpid(child, 0)
    asyncio.run(start_and_stop())
    print(json.dumps({"left": left(), "left in the forked child": in_child}))
elif scenario == "interpreter exit":
    print(json.dumps({"stopped": asyncio.run(start_and_stop())}))
'''


def stops_in_a_child_interpreter(directory, side, scenario):
    done = subprocess.run([sys.executable, "-W", "default", "-c", STOPS, str(directory), side, scenario],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    if scenario == "interpreter exit":
        # Whatever adopts orphans need not reap them: none may be left to it.
        outcome = {"zombies": [pid for pid in outcome["stopped"] if process_state(pid) == "Z"]}
    return outcome, done.stderr


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


@pytest.mark.parametrize("scenario, expected", [
    ("loop closed", {"left": {}}),
    ("loop stopped", {"left": {}}),
    ("fork", {"left": {}, "left in the forked child": {}}),
    ("interpreter exit", {"zombies": []}),
])
def test_stopped_children_are_reaped_whatever_becomes_of_the_loop(tmp_path, scenario, expected):
    (tmp_path / "log").write_text("line\n")
    ours, printed = stops_in_a_child_interpreter(tmp_path, "ours", scenario)
    twin, printed_by_twin = stops_in_a_child_interpreter(tmp_path, "twin", scenario)
    assert ours == twin == expected
    assert printed == printed_by_twin == ""


# No thread can take the child (no descriptor left for its pipe): the stop says why, stops the
# child itself, still without waiting, and the interpreter collects it as it collects every
# process object dropped while its child ran, at the next start of a process.
NO_THREAD = r'''
import asyncio, os, resource, subprocess, sys, time

from vyrex.log.commands.archive import RunInfoFileHandler


async def main():
    agen = RunInfoFileHandler(sys.argv[1]).tailing_file("log")
    await agen.__anext__()
    lowest_free = os.dup(0)
    os.close(lowest_free)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free, hard))
    try:
        await agen.aclose()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def children():
    with open(f"/proc/self/task/{os.getpid()}/children") as f:
        return f.read().split()


asyncio.run(main())
deadline = time.monotonic() + 10
while children() and time.monotonic() < deadline:
    subprocess.run(["true"])
    time.sleep(0.01)
print(children())
'''


# The sanitizer runtime probes memory through a pipe of its own when it checks
# a C++ exception's type, and there is no descriptor left for one here.
@pytest.mark.no_sanitizer("a C++ exception's checks need a free descriptor")
def test_a_stop_that_no_thread_can_take_stops_the_child_itself(tmp_path):
    (tmp_path / "log").write_text("line\n")
    done = subprocess.run([sys.executable, "-c", NO_THREAD, str(tmp_path)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    printed, children = done.stdout.splitlines()
    assert printed == "[Errno 24] Too many open files: 'child reaper'"
    assert children == "[]"


# A process that stopped a tail forks. The child holds none of the reaper's descriptors from the
# start; it closes everything it inherited, as daemon code does, so its own files, pipes and
# children take the numbers that the parent's descriptors had. Its first stop must leave all of them
# alone: its files stay its files (the four bytes written to each spell the pid of its `sleep`
# child, which a pipe to a reaper would take for a child to kill), the tail still running goes on,
# and the `sleep` child is the program's to wait for. The twin is the event loop's own subprocess
# support in the same scenario; a hang fails the test.
FORKED_CHILD = r'''
import asyncio, json, os, subprocess, sys, threading

from vyrex.log.commands.archive import RunInfoFileHandler

directory, side, fork_from = sys.argv[1:4]
log = os.path.join(directory, "log")


class OurTail:
    def __init__(self):
        self.agen = RunInfoFileHandler(directory).tailing_file("log")

    async def chunk(self):
        return await asyncio.wait_for(self.agen.__anext__(), 10)

    async def stop(self):
        await self.agen.aclose()


class TwinTail:
    process = None

    async def chunk(self):
        if self.process is None:
            self.process = await asyncio.create_subprocess_exec(
                "tail", "-c", "+1", "-f", log, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return (await asyncio.wait_for(self.process.stdout.read(1024), 10)).decode()

    async def stop(self):
        self.process.terminate()
        await self.process.wait()


Tail = OurTail if side == "ours" else TwinTail


async def one_tail():
    tail = Tail()
    await tail.chunk()
    await tail.stop()


async def in_child(outcome):
    first, second = Tail(), Tail()
    await first.chunk()
    await second.chunk()
    files = [open(os.path.join(directory, f"{side}{n}"), "wb") for n in range(6)]
    inodes = [os.fstat(f.fileno()).st_ino for f in files]
    sleeper = subprocess.Popen(["sleep", "60"])
    await first.stop()
    outcome["files"] = []
    for f, inode in zip(files, inodes):
        try:
            f.write(sleeper.pid.to_bytes(4, sys.byteorder))
            f.flush()
            outcome["files"].append("its own" if os.fstat(f.fileno()).st_ino == inode else "another")
        except OSError as e:
            outcome["files"].append(e.strerror)
        f.close()
    with open(log, "a") as out:
        out.write("more\n")
    outcome["second tail"] = await second.chunk()
    await second.stop()
    await asyncio.sleep(0.3)
    outcome["sleep child"] = sleeper.poll()
    sleeper.kill()
    outcome["sleep child waited for"] = sleeper.wait()


def fork():
    pid = os.fork()
    if pid:
        os.waitpid(pid, 0)
        return
    try:
        outcome = {"descriptors at the fork": sorted(os.listdir("/proc/self/fd"))}
        os.closerange(3, 1 << 16)
        asyncio.run(in_child(outcome))
        with open(os.path.join(directory, f"{side}.json"), "w") as out:
            json.dump(outcome, out)
    finally:
        os._exit(0)


asyncio.run(one_tail())
if fork_from == "main thread":
    fork()
else:
    thread = threading.Thread(target=fork)
    thread.start()
    thread.join()
with open(os.path.join(directory, f"{side}.json")) as f:
    print(f.read())
'''


@pytest.mark.parametrize("fork_from", ["main thread", "another thread"])
def test_a_forked_child_keeps_its_descriptors_and_children_through_its_first_stop(tmp_path, fork_from):
    outcomes = {}
    for side in ("ours", "twin"):
        (tmp_path / "log").write_text("line\n")
        program = subprocess.Popen([sys.executable, "-c", FORKED_CHILD, str(tmp_path), side, fork_from],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
        try:
            out, err = program.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(program.pid, signal.SIGKILL)  # the forked child and its children too
            program.communicate()
            pytest.fail(f"the forked child hung ({side})")
        assert (program.returncode, err) == (0, ""), side
        outcomes[side] = json.loads(out)
    assert outcomes["ours"] == outcomes["twin"] == {
        # The listing's own descriptor is the fourth.
        "descriptors at the fork": ["0", "1", "2", "3"],
        "files": ["its own"] * 6,
        "second tail": "more\n",
        "sleep child": None,
        "sleep child waited for": -signal.SIGKILL,
    }


# The reaper's fork handlers, met the ways a program meets them: forks already
# under way in other threads while the module is imported (the handlers are
# registered then), a SIGALRM handler that forks while tails start and stop on
# the same thread, and the interpreter exiting while threads still fork. Each
# child checks that its descriptors are those it was born with and exits.
FORK_HOOKS = r'''
import asyncio, os, signal, sys, threading, time

directory = sys.argv[1]
log = os.path.join(directory, "log")
results = []


def forked_child_ok():
    pid = os.fork()
    if pid == 0:
        fds = set(os.listdir("/proc/self/fd"))
        os._exit(0 if fds else 3)
    results.append(os.waitpid(pid, 0)[1])


stop = threading.Event()


def forker():
    while not stop.is_set():
        forked_child_ok()
        time.sleep(0.001)


threads = [threading.Thread(target=forker, daemon=True) for _ in range(3)]
for t in threads:
    t.start()
from vyrex.log.commands.archive import RunInfoFileHandler  # registers the handlers while threads fork

in_handler = []


def fork_in_handler(*_):
    if not in_handler:  # the next alarm may come while this one's child is waited for
        in_handler.append(1)
        forked_child_ok()
        in_handler.clear()


signal.signal(signal.SIGALRM, fork_in_handler)
signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)


async def tails():
    for _ in range(20):
        agen = RunInfoFileHandler(directory).tailing_file("log")
        await asyncio.wait_for(agen.__anext__(), 10)
        await agen.aclose()


asyncio.run(tails())
signal.setitimer(signal.ITIMER_REAL, 0)
stop.set()
for t in threads:
    t.join(10)
assert results and all(status == 0 for status in results), results
stop.clear()
threads = [threading.Thread(target=forker, daemon=True) for _ in range(3)]  # still forking at exit
for t in threads:
    t.start()
print("done")
'''


def test_the_reapers_fork_handlers_beside_forking_threads_signal_handlers_and_exit(tmp_path):
    (tmp_path / "log").write_text("line\n")
    program = subprocess.Popen([sys.executable, "-c", FORK_HOOKS, str(tmp_path)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = program.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(program.pid, signal.SIGKILL)
        pytest.fail("the program hung")
    assert (program.returncode, out) == (0, "done\n"), err
