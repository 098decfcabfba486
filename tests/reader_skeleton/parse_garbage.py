"""A viewer that opens job after job: each job archive parsed and dropped, in
an interpreter of its own with the cyclic collector on its default schedule.

    python parse_garbage.py KIND DIRECTORY ROUNDS THREADS on|off

KIND names a reader by the results file it reads (see DOCUMENTS), or is
"stdlib": the same job read with the standard library into plain Python
objects that keep the same references (the archive holds its reader, the
reader its archive and the records), the oracle of what the collector gives
back. The job is written into DIRECTORY; each round opens it as a new
`Archive`, parses it, drops it and counts, without collecting, the readers
and section views still in memory. THREADS threads do the rounds at once,
each with an event loop of its own (the first one counts); "off" turns the
collector off first, as a program may. Prints a JSON mapping: the number of
sections of one parse, per round the live readers and section views, whether
the collector is on at the end and how many full collections ran.
"""
import asyncio
import gc
import json
import sys
import threading
import zipfile
from pathlib import Path

import yaml

from vyrex.log.commands.archive import Archive
from vyrex.log.commands.parser import FILE2PARSER
from vyrex.log.commands.parser._base_reader_core import LogSection
from vyrex.log.commands.parser.xml_reader import VeltaXMLResultParser

TASKS, SECTIONS = 4, 1000
TIME = "2024-01-02 03:04:05"


def native(sections=None):
    sections = SECTIONS if sections is None else sections

    def section(t, s):
        return {"type": "Section", "name": f"s{t}.{s}", "id": f"s{t}.{s}", "starttime": TIME, "stoptime": TIME,
                "runtime": 1.0, "result": {"value": "passed"},
                "logs": {"file": f"TaskLog.T{t}", "begin": s * 64, "size": 64}}

    return {"report": {"name": "nightly", "id": "nightly-1", "submitter": "ada", "host": "hostA", "runtime": 1.0,
                       "starttime": TIME, "stoptime": TIME, "summary": {"passed": TASKS},
                       "tasks": [{"id": f"T{t}", "name": f"task{t}", "type": "Task", "summary": {"passed": 1},
                                  "starttime": TIME, "stoptime": TIME, "runtime": 1.0,
                                  "sections": [section(t, s) for s in range(sections)]}
                                 for t in range(TASKS)]}}


def legacy():
    times = ("<result>PASSED</result><starttime>2024-01-02 03:04:05</starttime>"
             "<stoptime>2024-01-02 03:04:06</stoptime><runtime>00:00:01</runtime>")
    scripts = "".join(
        f"<testscript><initinfo><taskid>T{t}</taskid><script><name>s{t}.py</name><path>/t</path></script>"
        f"<logfile>TaskLog.T{t}</logfile></initinfo>{times}"
        + "".join(f'<testcase>{times}<initinfo><name>case{c}</name><id name="case{c}"/><description>d</description>'
                  f'<logfile begin="{c * 64}" size="64">TaskLog.T{t}</logfile>'
                  "<xref><file>s.py</file><line>1</line></xref></initinfo></testcase>"
                  for c in range(SECTIONS))
        + "<summary><pass>1</pass><skip>0</skip></summary></testscript>"
        for t in range(TASKS))
    return (f'<?xml version="1.0"?>\n<report xmlns="{VeltaXMLResultParser.NS["x"]}"><testsuite><initinfo>'
            "<name>nightly</name><jobid>nightly-1</jobid><host>hostA</host></initinfo>"
            f"<summary><pass>{TASKS}</pass><skip>0</skip></summary><jobexecution>{scripts}</jobexecution>"
            "</testsuite></report>")


def xunit():
    suites = "".join(f'<testsuite name="suite{t}" tests="{SECTIONS}" timestamp="{TIME}" time="1.5">'
                     + "".join(f'<testcase classname="t.Case" name="test_{c}" time="0.01"/>' for c in range(SECTIONS))
                     + "</testsuite>" for t in range(TASKS))
    return f'<?xml version="1.0"?>\n<testsuites>{suites}</testsuites>'


def robot():
    status = '<status status="PASS" starttime="20240102 14:15:16.123" endtime="20240102 14:15:17.123"/>'
    tests = "".join(f'<test id="s1-t{c}" name="test {c}"><kw name="step"><doc>step</doc>{status}</kw>{status}</test>'
                    for c in range(SECTIONS))
    return (f'<?xml version="1.0"?>\n<robot><suite id="s1" name="S" source="/t/s.robot">{tests}{status}</suite>'
            '<statistics><total><stat pass="1" fail="0">All Tests</stat></total>'
            '<suite><stat id="s1" pass="1" fail="0">S</stat></suite></statistics></robot>')


def clean_run():
    def logfile(begin):
        return {"name": "TaskLog.clean", "begin": begin, "size": 64, "begin_lines": 1, "size_lines": 1}

    def timed(**extra):
        return {"starttime": "s", "stoptime": "e", "runtime": "1s", "result": "passed", **extra}

    devices = {f"R{d}": timed(logfile=logfile(d), steps=[timed(name="reload", logfile=logfile(d))])
               for d in range(SECTIONS)}
    summary = {"pass": 1, "fail": 0, "total": 1}
    return yaml.safe_dump({"initinfo": {"resultid": "R", "submitter": "ada", "cli": "clean", "host": "hostA"},
                           "starttime": "s", "stoptime": "e", "runtime": "9s", "summary": summary,
                           "tasks": {"T1": timed(logfile=logfile(0), devices=devices, summary=summary)}})


# results file name -> its text (YAML loads slowly: smaller jobs)
DOCUMENTS = {
    "results.json": lambda: json.dumps(native()),
    "results.yaml": lambda: yaml.safe_dump(native(SECTIONS // 4)),
    "ResultsDetails.xml": legacy,
    "xunit.xml": xunit,
    "output.xml": robot,
    "CleanResultsDetails.yaml": clean_run,
    "TaskLog.Task-1": lambda: "a task log without results\n",
}


def write_job(directory, name):
    """A job archive in `directory` holding the results file `name` and its task logs."""
    job = directory / "job.zip"
    with zipfile.ZipFile(job, "w") as zf:
        zf.writestr(name, DOCUMENTS[name]())
        for t in range(TASKS):
            zf.writestr(f"TaskLog.T{t}", "0: hostA: 2024-01-02T03:04:05: %A-6-B: %[pid=1]: line\n" * SECTIONS)
    return job


class StdlibArchive:
    def __init__(self, path):
        self.file, self.results = path, None

    def parse_archive(self):
        reader = StdlibReader(self)
        with zipfile.ZipFile(self.file) as zf:
            reader.results = json.loads(zf.read("results.json"))
        reader.index()
        self.results = reader


class StdlibReader:
    def __init__(self, archive):
        self.archive = archive

    def index(self):
        self.sections_dict = {f"{t}.{s}": StdlibView(self.archive, section)
                              for t, task in enumerate(self.results["report"]["tasks"])
                              for s, section in enumerate(task["sections"])}


class StdlibView(dict):
    def __init__(self, archive, record):
        super().__init__(record)
        self.archive = archive

    __hash__ = object.__hash__


def live(cls):
    return sum(1 for o in gc.get_objects() if isinstance(o, cls))


def parse_and_drop(kind, job, unpacked, reader_class):
    """One round: the job opened, parsed and dropped; the number of its sections."""
    if kind == "stdlib":
        archive = StdlibArchive(job)
        archive.parse_archive()
    else:
        archive = Archive(job, unpacked)
        asyncio.run(archive.parse_archive())
    assert type(archive.results) is reader_class, archive.results
    # Every section opened, as a viewer may: its view made and kept by the index.
    return len(list(archive.results.sections_dict.values()))


def main(kind, directory, rounds, threads, collector):
    directory = Path(directory)
    job = write_job(directory, "results.json" if kind == "stdlib" else kind)
    reader_class = StdlibReader if kind == "stdlib" else FILE2PARSER[kind]
    view_class = StdlibView if kind == "stdlib" else LogSection
    if collector == "off":
        gc.disable()
    full_before = gc.get_stats()[2]["collections"]
    sections, readers, views, fulls, errors = [], [], [], [], []

    def loop(n):
        unpacked = directory / f"unpacked-{n}"
        unpacked.mkdir()
        try:
            for _ in range(rounds):
                sections.append(parse_and_drop(kind, job, unpacked, reader_class))
                if n == 0:
                    readers.append(live(reader_class))
                    views.append(live(view_class))
                    fulls.append(gc.get_stats()[2]["collections"] - full_before)
        except BaseException as e:
            errors.append(repr(e))
            raise

    others = [threading.Thread(target=loop, args=(n,), daemon=True) for n in range(1, threads)]
    for thread in others:
        thread.start()
    loop(0)
    for thread in others:
        thread.join()
    assert not errors, errors
    print(json.dumps({"sections": max(sections), "readers": readers, "views": views, "fulls": fulls,
                      "enabled": gc.isenabled(),
                      "full collections": gc.get_stats()[2]["collections"] - full_before}))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
