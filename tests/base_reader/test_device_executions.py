import asyncio
import uuid

import pytest

from vyrex.log.commands.parser._base_reader_core import LogExecute, LogSection

from section_helpers import task_line

HOST = "hostA"


def line(seq, time, message):
    return task_line(seq, HOST, time, message)


def banner(seq, time, text):
    return line(seq, time, f"+++ {text} +++")


def section_over(archive, text, host=HOST, **record):
    path = archive.dir / "TaskLog.Task-1"
    path.write_bytes(text.encode())
    record = {"id": "5", "section_id": "sec5", "log_file": path.name, **record}
    return LogSection(archive, record, host, "R1")


def executions(view):
    return asyncio.run(view.child_execute)


def only(view):
    found = list(executions(view).values())
    assert len(found) == 1
    return found[0]


def body(count, start=0):
    return "".join(f"output {i}\n" for i in range(start, start + count))


def test_a_command_execution(archive):
    text = (banner(5, "03:04:05", "R1: executing command 'show clock'")
            + "Thu Jan  2 03:04:07 UTC 2024\n"
            + line(6, "03:04:09", "done"))
    view = section_over(archive, text)
    execution = only(view)
    assert vars(execution) == {
        "archive": archive,
        "start_line": 0,
        "start_time": "03:04:05",
        "logfile": view.logfile,
        "parent_id": "sec5",
        "execute_id": str(uuid.uuid3(uuid.NAMESPACE_X500, view.logfile + "0")),
        "section_log_start": 0,
        "section_log_size": -1,
        "device": "R1",
        "execute_type": "execute",
        "title": "show clock",
        "end_line": 2,
        "stop_time": "03:04:09",
    }
    assert asyncio.run(view.all_executions()) == [{
        "execute_id": execution.execute_id, "title": "show clock", "execute_type": "execute",
        "device": "R1", "start_time": "03:04:05"}]
    page = asyncio.run(execution.read_logs())
    assert page["file_content"] == text.splitlines(keepends=True)[0] + "Thu Jan  2 03:04:07 UTC 2024\n"
    assert page["count"] == 3


def test_a_configuration_keeps_a_preview(archive):
    text = banner(5, "03:04:05", "R1: config") + "a\n b\nc  \n" + line(6, "03:04:09", "done")
    execution = only(section_over(archive, text))
    assert not hasattr(execution, "title")
    assert execution.logs == banner(5, "03:04:05", "R1: config") + "a\n b\nc"
    assert (execution.execute_type, execution.end_line) == ("config", 4)


@pytest.mark.parametrize("body_lines, expected_lines, truncated", [(9, 10, False), (10, 10, True)])
def test_preview_holds_ten_lines(archive, body_lines, expected_lines, truncated):
    head = banner(5, "03:04:05", "R1: config")
    text = head + body(body_lines) + line(6, "03:04:09", "done")
    execution = only(section_over(archive, text))
    preview = head + body(expected_lines - 1)
    assert execution.logs == (preview + "(truncate)" if truncated else preview.rstrip())


@pytest.mark.parametrize("message, fields", [
    ("R1: executing command 'show clock'", ("R1", "execute", "show clock")),
    ("R1: execute command 'show ip: route'", ("R1", "execute", "show ip: route")),
    ("R2 via console: configure command 'hostname x'", ("R2", "config", "hostname x")),
    ("R1: a: execute command 'x' then: executing command 'y'", ("R1:", "execute", "y")),
    ("R1: config", ("R1", "config", None)),
    ("R1: step: ping", ("R1:", "ping", None)),
    ("R1: reload", None),
    ("R1: execute command '' ", None),
])
def test_banner_table(archive, message, fields):
    text = banner(5, "03:04:05", message) + line(6, "03:04:06", "done")
    found = list(executions(section_over(archive, text)).values())
    if fields is None:
        assert found == []
        return
    [execution] = found
    assert (execution.device, execution.execute_type, getattr(execution, "title", None)) == fields


@pytest.mark.parametrize("lines, title", [
    (["Target IP address: 10.0.0.1\n"], "10.0.0.1"),
    (["  Target IP address: 10.0.0.1  \n", "Target IP address: 10.0.0.2\n"], "10.0.0.1"),
    (["Target IP address: ten\n"], None),
])
def test_a_ping_takes_its_target_as_title(archive, lines, title):
    text = banner(5, "03:04:05", "R1: ping") + "".join(lines) + line(6, "03:04:09", "done")
    execution = only(section_over(archive, text))
    assert getattr(execution, "title", None) == title
    assert hasattr(execution, "logs") is (title is None)


def test_a_target_written_as_a_log_line_closes_the_ping(archive):
    text = (banner(5, "03:04:05", "R1: ping") + line(6, "03:04:06", "Target IP address: 10.0.0.1")
            + line(7, "03:04:07", "done"))
    execution = only(section_over(archive, text))
    assert (execution.end_line, execution.stop_time) == (1, "03:04:06")
    assert not hasattr(execution, "title")
    assert execution.logs == banner(5, "03:04:05", "R1: ping").rstrip()


def test_chained_and_unclosed_executions(archive):
    text = (banner(1, "01:00:00", "R1: config") + "x\n"
            + banner(2, "02:00:00", "R2: config")
            + banner(3, "03:00:00", "R3: config") + "y\n")
    view = section_over(archive, text)
    found = list(executions(view).values())
    assert [(e.device, e.start_line, e.end_line, e.stop_time) for e in found] == [
        ("R1", 0, 2, "02:00:00"), ("R2", 2, 3, "03:00:00")]


def test_only_log_lines_close_and_open(archive):
    text = (banner(1, "01:00:00", "R1: config")
            + "a: b: c: d: e\n"                       # five pieces, no host: body
            + "+++ R9: config +++\n"                  # banner text, but no log line
            + line(2, "02:00:00", "+++ R2 bad +++")   # a log line that is no banner
            + line(3, "03:00:00", "done"))
    found = list(executions(section_over(archive, text)).values())
    assert [(e.device, e.end_line) for e in found] == [("R1", 3)]


def test_without_execution_host_five_pieces_close(archive):
    text = banner(1, "01:00:00", "R1: config") + "a: b: c: d: e\n" + "z\n"
    view = section_over(archive, text, host="")
    assert only(view).end_line == 1


def test_without_any_host_the_first_line_test_fails(archive):
    view = section_over(archive, banner(1, "01:00:00", "R1: config"), host=None)
    with pytest.raises(TypeError):
        executions(view)
    quiet = section_over(archive, line(1, "01:00:00", "nothing to see"), host=None)
    assert executions(quiet) == {}


def test_executions_of_a_section_slice(archive):
    before = line(1, "00:00:01", "earlier section") + banner(2, "00:00:02", "R0: config")
    inside = banner(3, "01:00:00", "R1: config") + "x\n" + banner(4, "02:00:00", "R2: config") + "y\n"
    after = line(5, "03:00:00", "next section") + banner(6, "04:00:00", "R3: config") + "z\n"
    start = len(before.encode())
    view = section_over(archive, before + inside + after, log_start=str(start), log_size=len(inside.encode()))
    found = list(executions(view).values())
    assert [(e.device, e.start_line, e.end_line) for e in found] == [("R1", 0, 2), ("R2", 2, 4)]
    assert found[1].section_log_start == start
    page = asyncio.run(found[1].read_logs())
    assert page == {"count": 5, "file_content": banner(4, "02:00:00", "R2: config") + "y\n"}


def test_a_slice_is_bounded_by_bytes(archive):
    # Two-byte characters: a bound counted in characters would stop earlier
    # and drop the closing line; in bytes it takes one line past the slice.
    inside = banner(1, "01:00:00", "R1: config") + "é" * 40 + "\n"
    text = inside + line(2, "02:00:00", "done") + line(3, "03:00:00", "later")
    view = section_over(archive, text, log_size=len(inside.encode()))
    execution = only(view)
    assert execution.end_line == 2
    assert execution.logs == inside.rstrip()
    page = asyncio.run(execution.read_logs())
    assert page == {"count": 3, "file_content": inside}


def test_a_slice_cut_inside_a_line_ends_with_that_line(archive):
    inside = banner(1, "01:00:00", "R1: config") + "body\n"
    text = inside + line(2, "02:00:00", "done")
    view = section_over(archive, text, log_size=len(inside.encode()) - 2)
    assert list(executions(view).values()) == []


def test_line_ends_and_white_space(archive):
    text = ("  " + banner(1, "01:00:00", "R1: config").replace("\n", "\r\n")
            + "out\r\n" + line(2, "02:00:00", "done").replace("\n", "\r\n"))
    execution = only(section_over(archive, text))
    assert execution.start_time == "01:00:00" and execution.stop_time == "02:00:00"
    assert execution.logs == "  " + banner(1, "01:00:00", "R1: config").rstrip() + "\r\nout"


def test_lookup_and_repeatability(archive):
    text = banner(1, "01:00:00", "R1: config") + banner(2, "02:00:00", "R2: ping") + line(3, "03:00:00", "x")
    view = section_over(archive, text)
    first_read, second_read = view.child_execute, view.child_execute
    assert asyncio.iscoroutine(first_read) and first_read is not second_read
    first_read.close()
    second_read.close()
    first = asyncio.run(view.all_executions())
    assert asyncio.run(view.all_executions()) == first
    assert [e["execute_id"] for e in first] == [
        str(uuid.uuid3(uuid.NAMESPACE_X500, view.logfile + n)) for n in ("0", "1")]
    found = asyncio.run(view.get_execution(first[1]["execute_id"]))
    assert isinstance(found, LogExecute) and found.device == "R2"
    assert asyncio.run(view.get_execution("no-such-id")) is None
    assert archive.extractions == 4


def test_a_section_without_log_or_file(archive):
    view = LogSection(archive, {"id": "5", "log_file": ""}, HOST)
    with pytest.raises(FileNotFoundError):
        executions(view)
    missing = LogSection(archive, {"id": "5", "log_file": "missing.log"}, HOST)
    with pytest.raises(FileNotFoundError) as raised:
        executions(missing)
    assert raised.value.filename == missing.logfile


def test_text_that_does_not_decode(archive):
    view = section_over(archive, "")
    (archive.dir / "TaskLog.Task-1").write_bytes(banner(1, "01:00:00", "R1: config").encode() + b"\xff\xfe\n")
    with pytest.raises(UnicodeDecodeError):
        executions(view)


def test_an_error_handler_finds_the_executions_strict_decoding_refuses(archive):
    # Device output in Latin-1: the same executions, at the same lines, as in
    # the same log whose bytes all decode; only the preview shows the difference.
    latin1 = (banner(1, "01:00:00", "R1: config") + "user Jos\udce9\n" + line(2, "01:00:01", "next")
              + banner(3, "01:00:02", "R2: executing command 'show users'") + "Jos\udce9 on vty 0\n"
              + line(4, "01:00:03", "done"))
    view = section_over(archive, "")
    path = archive.dir / "TaskLog.Task-1"
    path.write_bytes(latin1.encode("utf-8", "surrogateescape"))
    with pytest.raises(UnicodeDecodeError):
        asyncio.run(view.all_executions())
    records = asyncio.run(view.all_executions(errors="replace"))
    found = asyncio.run(view.get_execution(records[1]["execute_id"], errors="replace"))
    path.write_bytes(latin1.replace("\udce9", "e").encode())
    assert records == [{**r, "logs": r["logs"].replace("user Jose", "user Jos\ufffd")} if "logs" in r else r
                       for r in asyncio.run(view.all_executions())]
    assert (found.start_line, found.end_line, found.title) == (3, 5, "show users")
    path.write_bytes(latin1.encode("utf-8", "surrogateescape"))
    assert asyncio.run(found.read_logs(errors="replace"))["file_content"].endswith("Jos\ufffd on vty 0\n")
    with pytest.raises(UnicodeDecodeError):
        asyncio.run(found.read_logs())


@pytest.mark.parametrize("offset, limit, lines", [
    (None, None, [0, 1, 2, 3, 4]),  # the whole execution: its banner and its output
    (0, 2, [0, 1]),
    (3, 100, [3, 4]),
    (5, 1, []),
    (-2, 2, []),  # as lines[-2:0] of a list
    (-2, 1, [3]),
])
def test_an_execution_is_read_a_page_at_a_time(archive, offset, limit, lines):
    text = line(1, "00:00:00", "before") + banner(2, "01:00:00", "R1: config") + body(4) + line(3, "02:00:00", "end")
    execution = only(section_over(archive, text))
    page = asyncio.run(execution.read_logs(offset, limit))
    whole = text.splitlines(True)[1:6]
    assert page == {"count": 7, "file_content": "".join(whole[i] for i in lines)}


@pytest.mark.parametrize("offset, limit", [(1, None), (None, 1)])
def test_an_execution_page_needs_both_bounds(archive, offset, limit):
    execution = only(section_over(archive, banner(2, "01:00:00", "R1: config") + body(4) + line(3, "02:00:00", "end")))
    with pytest.raises(TypeError):
        asyncio.run(execution.read_logs(offset, limit))


def test_a_long_quiet_log_with_a_late_banner(archive):
    quiet = "".join(line(i, "00:00:00", f"step {i} of a long run") for i in range(40000))
    text = quiet + banner(1, "01:00:00", "R1: config") + "x\n" + line(2, "02:00:00", "done")
    execution = only(section_over(archive, text))
    assert (execution.start_line, execution.end_line) == (40000, 40002)


@pytest.mark.parametrize("given, expected", [
    ("executing", "execute"), ("configure", "config"), ("ping", "ping"), ("execute", "execute")])
def test_execute_type_words(given, expected):
    assert LogExecute(None, execute_type=given).execute_type == expected


def test_log_execute_fields_and_record():
    execution = LogExecute("archive", device="R1", start_time=None, execute_id="E", extra=1)
    assert vars(execution) == {"archive": "archive", "device": "R1", "start_time": None,
                               "execute_id": "E", "extra": 1}
    assert execution.to_json() == {"execute_id": "E", "device": "R1", "start_time": None}
    assert LogExecute(archive="a").to_json() == {}
    assert asyncio.iscoroutinefunction(LogExecute.read_logs)


def test_plus_signs_that_are_no_banner(archive):
    text = (line(1, "00:00:01", "1+1=2") + "c++ and ++i\n" + line(2, "00:00:02", "a ++ b +")
            + banner(3, "01:00:00", "R1: config") + "x+\n" + line(4, "02:00:00", "done"))
    execution = only(section_over(archive, text))
    assert (execution.start_line, execution.end_line) == (3, 5)
    assert execution.logs == banner(3, "01:00:00", "R1: config") + "x+"
