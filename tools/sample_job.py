"""Writes a small finished job archive for the log viewer.

The task log is written by the framework's own task-log handler: a job with
one task of three sections, the second of which runs a command on a device
(its banner is a log line, the device's output is written raw, as a device
connection writes it). The results are a native results document whose
sections point at the byte ranges the task log got.

    python tools/sample_job.py DIRECTORY    # prints the path of the zip
"""
import datetime
import json
import logging
import os
import sys
import zipfile
from pathlib import Path

from vyrex.log.norik import TaskLogHandler

TASK_LOG = "TaskLog.Task-1"
JOB = "sample-nightly"


def _time(t):
    return t.strftime("%Y-%m-%d %H:%M:%S.%f")


class TaskLog:
    """The job's task log and the byte range of each section written to it."""

    def __init__(self, path):
        self.path = path
        self.handler = TaskLogHandler(str(path))
        self.logger = logging.getLogger("vyrex.sample")
        self.logger.propagate = False
        self.logger.setLevel(logging.DEBUG)
        self.logger.addHandler(self.handler)

    def size(self):
        self.handler.flush()
        return os.path.getsize(self.path)

    def section(self, name, write, result="passed", children=()):
        """Writes one section; returns its native results element."""
        start, begin = datetime.datetime.now(), self.size()
        write(self)
        elements = [child(self) for child in children]
        stop, end = datetime.datetime.now(), self.size()
        return {"type": "Section" if not elements else "TestCase", "name": name,
                "result": {"value": result}, "starttime": _time(start), "stoptime": _time(stop),
                "runtime": round((stop - start).total_seconds(), 6),
                "logs": {"file": TASK_LOG, "begin": begin, "size": end - begin},
                "sections": elements}

    def raw(self, text):
        """Output a device wrote, not a log record."""
        self.handler.flush()
        self.handler.stream.write(text)
        self.handler.flush()

    def close(self):
        self.logger.removeHandler(self.handler)
        self.handler.close()


def _connect(log):
    log.logger.info("Connecting to device R1")
    log.logger.info("Connected to R1 (platform: router, release 7.3)")


def _show_version(log):
    log.logger.info("Checking the software release of R1")
    log.logger.info("+++ R1: executing command 'show version' +++")
    log.raw("show version\n"
            "Software release 7.3.2, build 1187\n"
            "Uptime: 12 days, 4 hours, 7 minutes\n"
            "Processor: 4 cores, 8 GB memory\n"
            "R1#\n")
    log.logger.info("Release 7.3.2 is the expected release")


def _interfaces(log):
    for number in range(1, 41):
        log.logger.info("Interface Ethernet1/%d is up, 10 Gb/s, %d packets in", number, number * 1013)
    log.logger.warning("Interface Ethernet1/41 is administratively down")


def _teardown(log):
    log.logger.info("Disconnecting from R1")


def write_sample(directory):
    directory = Path(directory)
    work = directory / "sample-job"
    work.mkdir(parents=True, exist_ok=True)
    log_path = work / TASK_LOG
    if log_path.exists():
        log_path.unlink()
    started = datetime.datetime.now()
    log = TaskLog(log_path)
    try:
        sections = [
            log.section("connect", _connect),
            log.section("verify_device", lambda log: log.logger.info("Verifying R1"), result="failed",
                        children=[lambda log: log.section("show_version", _show_version),
                                  lambda log: log.section("interfaces", _interfaces, result="failed")]),
            log.section("teardown", _teardown),
        ]
    finally:
        log.close()
    stopped = datetime.datetime.now()
    with open(log_path, encoding="utf-8") as f:
        host = f.readline().split(": ")[1]

    report = {"report": {
        "name": JOB, "id": f"{JOB}-{started:%Y%m%d%H%M%S}", "submitter": os.environ.get("USER", "vyrex"),
        "host": host, "starttime": _time(started), "stoptime": _time(stopped),
        "runtime": round((stopped - started).total_seconds(), 6),
        "summary": {"passed": 0, "failed": 1},
        "tasks": [{"id": "Task-1", "name": "check_device", "type": "Task", "logfile": TASK_LOG,
                   "starttime": _time(started), "stoptime": _time(stopped),
                   "runtime": round((stopped - started).total_seconds(), 6),
                   "result": {"value": "failed"}, "summary": {"passed": 0, "failed": 1},
                   "sections": sections}],
    }}
    archive = directory / f"{JOB}.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("results.json", json.dumps(report, indent=2))
        zf.write(log_path, TASK_LOG)
        zf.writestr("env.txt", f"host: {host}\njob: {JOB}\n")
    return archive


if __name__ == "__main__":
    print(write_sample(sys.argv[1] if len(sys.argv) > 1 else "."))
