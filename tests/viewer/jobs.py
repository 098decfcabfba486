"""Job archives as a user brings them to the viewer: results written by pytest
and by Robot Framework, and jobs written by the package's own task-log handler
(coloured, with device output that is not UTF-8, with a long device output)."""
import json
import logging
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

TASK_LOG = "TaskLog.Task-1"
TIME = "2024-01-02 03:04:05.000000"

PYTEST_TESTS = textwrap.dedent("""
    def test_pass():
        pass

    def test_numbers():
        assert 1 == 2, "numbers differ"
""")

ROBOT_SUITE = textwrap.dedent("""\
    *** Test Cases ***
    Passing Test
        Log    all «good» here

    Failing Test
        Log    first line\\nsecond line
        Should Be Equal As Numbers    1    2    numbers «differ»
""")


def _zip(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, content in members.items():
            zf.writestr(name, content)
    return path


def pytest_job(directory):
    """A pytest `--junitxml` archive of two tests, one failing."""
    work = directory / "pytest-run"
    work.mkdir(parents=True)
    (work / "test_tiny.py").write_text(PYTEST_TESTS)
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(work),
                    "--junitxml=junit.xml", "test_tiny.py"], cwd=work, capture_output=True, check=False)
    return _zip(directory / "pytest-job.zip", {"xunit.xml": (work / "junit.xml").read_bytes()})


def robot_job(directory):
    """A Robot Framework `--legacyoutput` archive of two tests, one failing."""
    work = directory / "robot-run"
    work.mkdir(parents=True)
    (work / "tiny.robot").write_text(ROBOT_SUITE, encoding="utf-8")
    subprocess.run([sys.executable, "-m", "robot", "--legacyoutput", "--output", "output.xml", "--log", "NONE",
                    "--report", "NONE", "--console", "none", "tiny.robot"], cwd=work, capture_output=True, check=False)
    return _zip(directory / "robot-job.zip", {"output.xml": (work / "output.xml").read_bytes()})


class TaskLogJob:
    """A job of one task whose task log the package's task-log handler writes,
    coloured or plain, with device output written raw, as bytes."""

    def __init__(self, directory, coloured=False):
        from vyrex.log.norik import ColouredTaskLogFormatter, TaskLogHandler

        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.path = self.directory / TASK_LOG
        self.handler = TaskLogHandler(str(self.path))
        if coloured:
            self.handler.setFormatter(ColouredTaskLogFormatter())
        self.logger = logging.getLogger(f"vyrex.viewer-test.{id(self)}")
        self.logger.propagate = False
        self.logger.setLevel(logging.DEBUG)
        self.logger.addHandler(self.handler)
        self.sections = []

    def size(self):
        self.handler.flush()
        return self.path.stat().st_size

    def raw(self, data):
        """Bytes a device wrote, not a log record."""
        self.handler.flush()
        with open(self.path, "ab") as f:
            f.write(data)

    def section(self, name, write, result="passed"):
        begin = self.size()
        write(self)
        self.sections.append({"type": "Section", "name": name, "result": {"value": result},
                              "starttime": TIME, "stoptime": TIME, "runtime": 0.5,
                              "logs": {"file": TASK_LOG, "begin": begin, "size": self.size() - begin}})

    def archive(self, name):
        self.logger.removeHandler(self.handler)
        self.handler.close()
        with open(self.path, encoding="utf-8", errors="replace") as f:
            host = f.readline().split(": ")[1]
        report = {"report": {
            "name": name, "id": f"{name}-id", "submitter": "ada", "host": host,
            "starttime": TIME, "stoptime": TIME, "runtime": 1.0, "summary": {"passed": len(self.sections)},
            "tasks": [{"id": "Task-1", "name": "check", "type": "Task", "logfile": TASK_LOG,
                       "starttime": TIME, "stoptime": TIME, "runtime": 1.0, "result": {"value": "passed"},
                       "summary": {"passed": len(self.sections)}, "sections": self.sections}]}}
        return _zip(self.directory.parent / f"{name}.zip",
                    {"results.json": json.dumps(report), TASK_LOG: self.path.read_bytes()})


def latin1_job(directory):
    """Device output in Latin-1 inside a command's output, a section that
    logged nothing between two that did, and a last section."""
    job = TaskLogJob(directory / "latin1-work")

    def show_users(job):
        job.logger.info("+++ R1: executing command 'show users' +++")
        job.raw(b"user Jos\xe9 on vty 0\nuser Ana on vty 1\n")
        job.logger.info("two users")

    job.section("show_users", show_users)
    job.section("quiet", lambda job: None)
    job.section("teardown", lambda job: job.logger.info("disconnecting from R1"))
    return job.archive("latin1-job")


def coloured_job(directory):
    """A task log written with the coloured task-log formatter: a warning in
    yellow, an error in red, a critical record in bold red, one record painted
    green by its caller."""
    job = TaskLogJob(directory / "coloured-work", coloured=True)

    def colours(job):
        job.logger.info("plain words")
        job.logger.warning("watch out")
        job.logger.error("it broke")
        job.logger.critical("it is on fire")
        job.logger.info("all green", extra={"colour": "green"})

    job.section("colours", colours)
    return job.archive("coloured-job")


def long_execution_job(directory, lines=2500):
    """A section whose one device execution prints `lines` numbered lines."""
    job = TaskLogJob(directory / "long-work")

    def show_tech(job):
        job.logger.info("+++ R1: executing command 'show tech-support' +++")
        job.raw("".join(f"output {i:05d} {'x' * (i * 37 % 90)}\n" for i in range(1, lines + 1)).encode())
        job.logger.info("done")

    job.section("show_tech", show_tech)
    return job.archive("long-job")
