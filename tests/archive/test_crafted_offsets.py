"""Offsets, sizes and page bounds from a crafted results file or a browser:
values near and past the 64-bit range read what the plain text-file reading
would read, never a wrong page and never a crash."""
import json
import os

import pytest

from vyrex.log.commands import archive as archive_module
from vyrex.log.commands.archive import Archive, FileHandler, RunInfoFileHandler


BIG = 2**63 - 1  # the largest 64-bit offset
LINES = "first\nsecond line\n3\nfourth line!\nfifth\nlast, without end"


@pytest.fixture
def log(tmp_path):
    path = tmp_path / "TaskLog.Task-1"
    path.write_text(LINES)
    return str(path)


def plain_read_bytes(path, log_start, log_size, offset, limit):
    """The byte page as a plain text-file reading makes it."""
    if log_size <= 0:
        log_size = os.stat(path).st_size
    if offset >= log_size:
        return {"count": log_size, "file_content": ""}
    with open(path, newline="\n") as f:
        f.seek(log_start + offset)
        if offset == 0 and limit == 0:
            return {"count": log_size, "file_content": f.read(log_size)}
        if offset + limit > log_size:
            limit = log_size - offset
        return {"count": log_size, "file_content": f.read(limit)}


def plain_read_lines(path, offset, limit, log_start, log_size):
    with open(path, newline="\n") as f:
        f.seek(log_start)
        lines, total = [], 0
        for line in f:
            lines.append(line)
            total += len(line)
            if 0 < log_size < total:
                break
    page = lines if offset is None and limit is None else lines[offset:offset + limit]
    return {"count": len(lines), "file_content": "".join(page)}


@pytest.mark.parametrize("log_start, log_size, offset, limit", [
    (0, 10, 1, BIG),             # offset + limit wraps: still the 9 characters of the slice
    (0, -1, 1, BIG),
    (3, 10, 2, BIG - 1),
    (5, BIG, 0, 0),              # log_start + log_size wraps
    (5, BIG, 3, BIG),
    (5, BIG, 3, -1),
    (0, 2**64, 1, 5),            # sizes past the 64-bit range
    (0, 10, 2, 2**70),
    (0, 12, 2**64, 3),
    (4, 20, -3, BIG),            # reads from byte 1
])
def test_huge_byte_page_bounds_read_the_plain_page(run, log, log_start, log_size, offset, limit):
    answer = run(FileHandler(os.path.dirname(log)).read_bytes(log, log_start, log_size, offset, limit))
    assert answer == plain_read_bytes(log, log_start, log_size, offset, limit)


@pytest.mark.parametrize("log_start, log_size, offset, limit, content", [
    (BIG, 10, 0, 0, ""),
    (BIG - 2, 10, 1, BIG, ""),
    (5, BIG, 2**62, 2**62, ""),
    (2, 2**70, 0, 0, LINES[2:]),
])
def test_pages_a_text_file_could_not_seek_to_or_read_at_once(run, log, log_start, log_size, offset, limit, content):
    answer = run(FileHandler(os.path.dirname(log)).read_bytes(log, log_start, log_size, offset, limit))
    assert answer == {"count": log_size, "file_content": content}


def test_lines_from_a_huge_start_are_none(run, log):
    answer = run(FileHandler(os.path.dirname(log)).read_lines(log, None, None, BIG, BIG))
    assert answer == {"count": 0, "file_content": ""}


@pytest.mark.parametrize("log_start, log_size, offset", [(3, 10, -2**63), (0, 10, -(2**70))])
def test_a_page_before_the_file_is_refused(run, log, log_start, log_size, offset):
    with pytest.raises(ValueError, match="negative seek position"):
        run(FileHandler(os.path.dirname(log)).read_bytes(log, log_start, log_size, offset, 5))


@pytest.mark.parametrize("offset, limit, log_start, log_size", [
    (None, None, 1, BIG),        # start + bound wrapped and the newline search ran off the block
    (None, None, 1, BIG - 1),
    (None, None, 7, 2**64),
    (1, 2, 3, BIG),
    (0, BIG, 1, BIG),
    (-2, BIG, 1, BIG),
    (2, 2**64, 0, 2**63),
])
def test_huge_line_bounds_read_the_plain_lines(run, log, offset, limit, log_start, log_size):
    answer = run(FileHandler(os.path.dirname(log)).read_lines(log, offset, limit, log_start, log_size))
    assert answer == plain_read_lines(log, offset, limit, log_start, log_size)


@pytest.mark.parametrize("line_offset, start_line", [(-(2**63), None), (2**63, 0), (2**70, 0), (1, 4)])
def test_tail_start_with_huge_line_offsets(run, log, line_offset, start_line):
    handler = RunInfoFileHandler(os.path.dirname(log))
    read = handler.get_tail_start(os.path.basename(log), 0, line_offset)
    if start_line is None:
        with pytest.raises(KeyError):
            run(read)
    else:
        assert run(read)["start_line"] == start_line


@pytest.mark.parametrize("begin, size", [(1, BIG), (1, 2**63), (6, 2**64 + 6)])
def test_section_with_a_huge_size_reads_to_the_end_of_its_log(make_zip, run, tmp_path, begin, size):
    times = {"starttime": "2024-01-02 03:04:05", "stoptime": "2024-01-02 03:04:09", "runtime": 4.0}
    results = {"report": {
        "name": "nightly", "id": "nightly-1", "submitter": "ada", "host": "hostA", "summary": {}, **times,
        "tasks": [{
            "id": "Task-1", "name": "check", "type": "Task", "summary": {}, "logfile": "TaskLog.Task-1", **times,
            "sections": [{"type": "Section", "name": "setup", **times,
                          "logs": {"file": "TaskLog.Task-1", "begin": begin, "size": size}}],
        }],
    }}
    path = make_zip(tmp_path / "crafted.zip", {"results.json": json.dumps(results), "TaskLog.Task-1": LINES})

    async def read_section():
        async with Archive(path) as archive:
            section = archive.results.get_section("2")
            lines = await section.read_log_lines()
            page = await section.read_logs(offset=1, limit=BIG)
            executions = await section.all_executions()
            return lines, page, executions

    lines, page, executions = run(read_section())
    rest = LINES[begin:]
    assert lines == {"count": rest.count("\n") + 1, "file_content": rest}
    assert page["file_content"] == rest[1:]
    assert executions == []
