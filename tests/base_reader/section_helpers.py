"""Helpers of the results section model tests: task-log lines, results
mappings and a small stand-in for the job archive."""
from pathlib import Path
from types import SimpleNamespace

TAGS = "%[pid=7][pname=MainProcess]: "


def task_line(seq, host, time, message, tags=TAGS, date="2024-01-02"):
    """One line as the task-log formatter writes it."""
    return f"{seq}: {host}: {date}T{time}: %SCRIPT-6-INFO: {tags}{message}\n"


def section(number, parents=(), **fields):
    """A section record numbered like the readers number them."""
    record = {
        "sequence_number": number,
        "id": str(number),
        "parent_id": str(parents[-1]) if parents else None,
        "parents": list(parents),
        "section_id": f"sec{number}",
        "section_name": f"Section {number}",
        "section_type": "testscript" if not parents else "testsection",
        "result": "passed",
    }
    record.update(fields)
    return record


def two_tasks():
    """Two task entries of three records each, numbered 1-3 and 4-6."""
    scripts = []
    for first in (1, 4):
        scripts.append({
            "meta": {"task_id": f"Task-{first}", "name": f"task{first}", "path": ""},
            "sections": [
                section(first),
                section(first + 1, parents=[first]),
                section(first + 2, parents=[first, first + 1]),
            ],
            "summary": {"total_tasks": 1, "applicable_tasks": 1},
        })
    return {
        "meta": {"suite_name": "suite", "exec_host": "hostA", "result_format": "native"},
        "scripts": scripts,
        "summary": {"pass": 2, "total_tasks": 2, "applicable_tasks": 2},
    }


class StandInArchive:
    """What the section model uses of a job archive: its unpacked directory,
    the reader it parsed, extraction, and paged reads of a log slice (by
    bytes; a slice ends with the line during which its size is passed)."""

    def __init__(self, directory, results=None):
        self.dir = Path(directory)
        self.results = SimpleNamespace(results=results if results is not None else {})
        self.extractions = 0
        self.calls = []

    async def extract_archive(self):
        self.extractions += 1

    async def read_bytes(self, logfile, log_start=0, log_size=-1, offset=0, limit=0):
        self.calls.append(("read_bytes", logfile, log_start, log_size, offset, limit))
        return {"count": log_size, "file_content": "page"}

    async def read_lines(self, logfile, offset=None, limit=None, log_start=0, log_size=-1, **errors):
        self.calls.append(("read_lines", logfile, offset, limit, log_start, log_size, *errors.values()))
        with open(logfile, "rb") as f:
            f.seek(log_start)
            lines, total = [], 0
            for line in f:
                lines.append(line.decode("utf-8", **errors))
                total += len(line)
                if 0 < log_size < total:
                    break
        page = lines if offset is None and limit is None else lines[offset:offset + limit]
        return {"count": len(lines), "file_content": "".join(page)}
