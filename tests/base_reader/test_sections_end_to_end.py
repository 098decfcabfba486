"""A job archive read through Archive and the native reader: sections, their
logs and the device executions in them."""
import asyncio
import json
import zipfile

from vyrex.log.commands.archive import Archive
from vyrex.log.commands.parser._base_reader_core import LogExecute, LogSection

from section_helpers import task_line


def banner(seq, time, text):
    return task_line(seq, "hostA", time, f"+++ {text} +++")


def times(**keys):
    return {"starttime": "2024-01-02 03:04:05", "stoptime": "2024-01-02 03:04:09", "runtime": 4.0, **keys}


def build_job(tmp_path):
    setup = (task_line(1, "hostA", "03:04:05", "setup starts")
             + banner(2, "03:04:06", "R1: executing command 'show version'")
             + "Version 1.0\n"
             + task_line(3, "hostA", "03:04:07", "setup ends"))
    check = (banner(4, "03:04:08", "R2: config")
             + "interface eth0\n shutdown\n"
             + banner(5, "03:04:09", "R2: ping")
             + "Target IP address: 10.1.1.1\n"
             + task_line(6, "hostA", "03:04:10", "done ✓"))
    log = setup + check
    start = len(setup.encode())
    doc = {
        "name": "nightly", "id": "nightly-1", "submitter": "ada", "host": "hostA",
        "summary": {"passed": 1}, **times(),
        "tasks": [{
            "id": "Task-1", "name": "check_bgp", "type": "Task", "summary": {"passed": 1},
            "logfile": "TaskLog.Task-1", **times(),
            "sections": [
                {"type": "Section", "name": "setup", **times(),
                 "logs": {"file": "TaskLog.Task-1", "begin": 0, "size": start}},
                {"type": "Section", "name": "check", **times(),
                 "logs": {"file": "TaskLog.Task-1", "begin": start, "size": len(check.encode())}},
            ],
        }],
    }
    path = tmp_path / "nightly.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("results.json", json.dumps({"report": doc}))
        zf.writestr("TaskLog.Task-1", log)
    return path, setup, check


def test_sections_and_executions_through_the_archive(tmp_path):
    path, setup, check = build_job(tmp_path)

    async def view():
        async with Archive(path, unzip_dir=tmp_path) as archive:
            reader = archive.results
            assert [t["task_id"] for t in reader.get_task_names()] == ["Task-1"]
            task, first, second = (reader.get_section(i) for i in ("1", "2", "3"))
            assert isinstance(first, LogSection) and first["section_name"] == "setup"
            assert task.log_size == -1 and second.log_start == len(setup.encode())

            assert (await first.read_logs())["file_content"] == setup
            lines = await second.read_log_lines(offset=1, limit=2)
            assert lines == {"count": 6, "file_content": "interface eth0\n shutdown\n"}

            records = await second.all_executions()
            assert [(r["device"], r["execute_type"], r.get("title")) for r in records] == [
                ("R2", "config", None), ("R2", "ping", "10.1.1.1")]
            assert records[0]["logs"] == banner(4, "03:04:08", "R2: config") + "interface eth0\n shutdown"
            ping = await second.get_execution(records[1]["execute_id"])
            assert isinstance(ping, LogExecute)
            assert await ping.read_logs() == {
                "count": 6, "file_content": banner(5, "03:04:09", "R2: ping") + "Target IP address: 10.1.1.1\n"}

            [command] = (await first.child_execute).values()
            assert (command.title, command.start_line, command.end_line) == ("show version", 1, 3)
            # The task's own record covers the whole log: every execution of it.
            assert [r["device"] for r in await task.all_executions()] == ["R1", "R2", "R2"]

    asyncio.run(view())
