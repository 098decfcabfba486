"""The device-execution scan of a section's lines, against a plain reading.

Input: the execution host on the first line, then the section's task log.
The executions found must be the ones a line-by-line reading with the
interpreter's string operations and Pattern's regular expressions finds.
"""
import os
import uuid

import common
from common import Fault, check_error, main, run
from section_helpers import StandInArchive

LOG_NAME = "TaskLog.Task-1"


def time_of(line):
    try:
        return line.split(": ")[2].split("T")[1]
    except IndexError:
        return None


def plain_scan(lines, host):
    """The executions as (start_line, end_line, fields) of a line-by-line reading."""
    from vyrex.log.commands.parser._base_reader_core import Pattern
    found, open_ = [], None

    def prefix(line):
        return host in line and len(line.split(": ")) >= 5

    for n, raw in enumerate(lines):
        line = raw.strip()
        if open_ and prefix(line):
            start = open_["start_line"]
            open_.update(end_line=n, stop_time=time_of(line))
            if "title" not in open_:
                preview = "".join(lines[start:n]) if n - start <= 10 else "".join(lines[start:start + 10])
                open_["logs"] = preview.rstrip() if n - start <= 10 else preview + "(truncate)"
            found.append(open_)
            open_ = None
        if open_:
            if open_["execute_type"] == "ping" and "title" not in open_:
                ip = Pattern.pattern_ping_ip.match(line)
                if ip:
                    open_["title"] = ip["ip"]
            continue
        if "+++" in line and prefix(line) and "]: " in line:
            message = line.split("]: ", 1)[1]
            match = Pattern.pattern_config_ping.match(message) or Pattern.pattern_command.match(message)
            if match:
                groups = match.groupdict()
                kind = {"executing": "execute", "configure": "config"}.get(groups["execute_type"],
                                                                           groups["execute_type"])
                open_ = {"start_line": n, "start_time": time_of(line), **groups, "execute_type": kind}
    return found


async def scan(host, text):
    from vyrex.log.commands.parser._base_reader_core import LogSection
    archive = StandInArchive(common.WORK)
    section = LogSection(archive, {"id": "5", "section_id": "sec5", "log_file": LOG_NAME}, host, "")
    try:
        executions = await section.child_execute
    except Exception as error:  # noqa: BLE001 - judged below
        check_error(error, "child_execute")
        return
    try:
        with open(os.path.join(common.WORK, LOG_NAME), newline="\n") as f:
            lines = f.readlines()
    except UnicodeDecodeError as error:
        raise Fault("the scan read text that does not decode") from error
    common.outcome(executions=len(executions), lines=len(lines))
    expected = plain_scan(lines, host)
    got = []
    for key, execution in executions.items():
        fields = {name: value for name, value in vars(execution).items()
                  if name in ("start_line", "end_line", "start_time", "stop_time", "device", "execute_type",
                              "title", "logs")}
        if key != str(uuid.uuid3(uuid.NAMESPACE_X500, section.logfile + str(execution.start_line))):
            raise Fault(f"execution id {key} of line {execution.start_line}")
        got.append(fields)
    if got != expected:
        raise Fault(f"scan of {lines!r} with host {host!r}: {got!r} != {expected!r}")


def test_one_input(data):
    head, _, text = data.partition(b"\n")
    try:
        host = head.decode()
    except UnicodeDecodeError:
        return
    with open(os.path.join(common.WORK, LOG_NAME), "wb") as f:
        f.write(text)
    run(scan(host, text))


if __name__ == "__main__":
    main(test_one_input)
