"""A reader's parse with memory running out, run as a child process by
test_memory_limits.py (a crash must not take the test run with it).

    memory_limit_child.py READER sweep SMALL LARGE STEP_KIB
        Parses the results file in directory SMALL once without a limit
        (imports, pools and caches settle), then the one in LARGE under a
        limit STEP_KIB above the address space in use, and again with the
        limit a step higher each time, until a parse gives a result; then
        twice more without a limit.
    memory_limit_child.py READER cold SMALL LARGE EXTRA_KIB
        Parses LARGE once, under a limit EXTRA_KIB above the address space in
        use, before the reader has run at all in this process (so anything it
        starts, such as a worker pool, starts under the limit).
    memory_limit_child.py fail_each_allocation DIR STRIDE
        See fail_each_allocation().

Prints one JSON line per parse: {"extra": bytes above use, "outcome": ...},
where the outcome is "result", "MemoryError" or "Type: message"; the last
line of a sweep compares the results of the first and last parses.
"""
import asyncio
import gc
import json
import os
import resource
import sys
from types import SimpleNamespace

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for helpers in ("yaml_reader", "purgana_reader", "robot_reader", "xml_reader"):
    sys.path.insert(0, os.path.join(TESTS, helpers))


def native_report(tasks, sections):
    import native_docs as nd
    return {"report": nd.report(tasks=[
        nd.task(id=f"T{t}", name=f"task_{t}", sections=[
            nd.section(f"section_{t}_{s}", logs={"file": f"TaskLog.T{t}", "begin": s * 100, "size": 100},
                       sections=[nd.section(f"step_{s}")] if s % 4 == 0 else [])
            for s in range(sections)])
        for t in range(tasks)])}


def native_json(size):
    return json.dumps(native_report(10, 100 * size))


def native_yaml(size):
    import yaml
    return yaml.safe_dump(native_report(4, 25 * size), sort_keys=False)


def legacy_xml(size):
    import xml_reader_docs as xd

    def times(result):
        return (f"<result>{result}</result><starttime>2024-05-01 10:00:00</starttime>"
                "<stoptime>2024-05-01 10:00:01</stoptime><runtime>00:00:01</runtime>")

    def info(name, n):
        return (f'<name>{name}</name><id name="{name}-id"/><description>{name}</description>'
                f'<logfile begin="{n * 10}" size="10">TaskLog.main</logfile><xref><file>/t/{name}.py</file>'
                f"<line>{n % 400 + 1}</line></xref>")

    def case(n):
        sections = "".join(f"<section_{t}>{times('PASSED')}{info(f'section_{t}', n)}</section_{t}>" for t in range(3))
        return (f"<testcase>{times('PASSED' if n % 10 else 'FAILED')}<initinfo>{info(f'case_{n}', n)}</initinfo>"
                f"{sections}</testcase>")

    def script(s):
        return (f"<initinfo><taskid>Task-{s}</taskid><script><name>script_{s}.py</name><path>/tests</path></script>"
                f"<logfile>TaskLog.Task-{s}</logfile></initinfo>{times('passed')}"
                + "".join(case(s * 1_000 + c) for c in range(100 * size)))

    return xd.legacy_job(*(script(s) for s in range(4)))


def xunit(size):
    cases = []
    for c in range(2_000 * size):
        head = f'<testcase classname="tests.suite_{c // 1000}.TestThing" name="test_case_{c}" time="0.{c % 997:03d}"'
        if c % 20 == 0:
            cases.append(f'{head}><failure type="AssertionError" message="expected 1, got {c}">trace</failure>'
                         "</testcase>")
        elif c % 20 == 1:
            cases.append(f'{head}><skipped message="not here"/></testcase>')
        else:
            cases.append(f"{head}/>")
    suites = "".join(f'<testsuite name="suite_{s}" timestamp="2024-05-01T10:00:00" time="1.5"><properties>'
                     f'<property name="log" value="TaskLog.suite_{s}"/></properties>'
                     + "".join(cases[s * 100 * size:(s + 1) * 100 * size]) + "</testsuite>" for s in range(20))
    return f"<testsuites>{suites}</testsuites>"


def robot(size):
    import robot_docs as rd
    suites = "".join(
        rd.suite("".join(rd.case(f"case {c}", body=rd.kw("Log", body=f'<msg timestamp="20240102 14:15:17.000" '
                                                                     f'level="INFO">line {c}</msg>'),
                                 id=f"s1-s{s}-t{c}", word="FAIL" if c % 10 == 0 else "PASS")
                         for c in range(100 * size)),
                 id=f"s1-s{s}", name=f"Suite {s}", source=f"/tests/suite_{s}.robot")
        for s in range(5))
    return rd.document(rd.suite(suites, id="s1", name="Top", source="/tests"))


def clean_run(size):
    import clean_docs as cd
    import yaml
    tasks = {f"task{t}": cd.task({f"dev{d}": cd.device({f"step{s}": cd.step(f"s{s}") for s in range(20)})
                                  for d in range(size)}) for t in range(8)}
    return yaml.safe_dump(cd.job(tasks), sort_keys=False)


def raw(size):
    return None  # the raw reader reads no file


SIZE = 10  # the size of the document parsed under the limits; 1 is the warm-up

READERS = {
    "native_json": ("results.json", native_json, "yaml_reader", "YamlResultParser"),
    "native_yaml": ("results.yaml", native_yaml, "yaml_reader", "YamlResultParser"),
    "legacy_xml": ("ResultsDetails.xml", legacy_xml, "xml_reader", "VeltaXMLResultParser"),
    "xunit": ("xunit.xml", xunit, "xunit_reader", "XunitReader"),
    "robot": ("output.xml", robot, "robot_reader", "RobotReader"),
    "clean_run": ("CleanResultsDetails.yaml", clean_run, "purgana_reader", "PurganaReader"),
    "raw": ("TaskLog.Task-1", raw, "raw_reader", "RawReader"),
}


def address_space(field="VmSize"):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise LookupError(field)


def outcome(error):
    if error is None:
        return "result"
    if isinstance(error, MemoryError):
        return "MemoryError"
    return f"{type(error).__name__}: {error}"


def write(name, directory, size):
    """Writes the results file of `name`'s reader, of `size`, into `directory`."""
    file_name, document = READERS[name][:2]
    text = document(size)
    if text is not None:
        with open(os.path.join(directory, file_name), "w") as f:
            f.write(text)


def fail_each_allocation(directory, stride):
    """The xUnit reader's build, called as a subclass would call it, with one
    allocation of this thread failing at a time: every `stride`-th of them
    from the first on, until a build makes no more."""
    import _vyrex_core_test as memory
    from vyrex.log.commands.parser.xunit_reader import XunitReader

    reader = XunitReader(SimpleNamespace(dir=directory, file=os.path.join(directory, "job.zip")))
    root = reader.get_root().getroot()

    def build():
        reader.organize_result(root, reader.parse_root(root), "xunit")
        return json.dumps(reader.results, sort_keys=True, default=str)

    expected = build()
    memory.fail_allocations(0, 0)
    build()
    total = memory.restore_allocations()
    counts = {}
    for n in range(0, total, stride):
        memory.fail_allocations(n, 1)
        error = None
        try:
            built = build()
        except BaseException as e:  # noqa: B902 - every way out is reported
            error = e
        finally:
            memory.restore_allocations()
        said = outcome(error)
        if said == "result" and built != expected:
            said = "a different result"
        counts[said] = counts.get(said, 0) + 1
        del error
    print(json.dumps({"allocations": total, "outcomes": counts}), flush=True)


def main():
    if sys.argv[1] == "fail_each_allocation":
        fail_each_allocation(sys.argv[2], int(sys.argv[3]))
        return
    name, mode, small, large, step = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    module_name, class_name = READERS[name][2:]
    import importlib
    reader_class = getattr(importlib.import_module(f"vyrex.log.commands.parser.{module_name}"), class_name)

    def parse(directory=large):
        reader = reader_class(SimpleNamespace(dir=directory, file=os.path.join(directory, "job.zip")))
        asyncio.run(reader.parse())
        return reader.results

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)

    def parse_limited(extra):
        gc.collect()
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + extra, hard))
        error = None
        try:
            parse()
        except BaseException as e:  # noqa: B902 - every way out is reported
            error = e
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        said = outcome(error)
        del error
        print(json.dumps({"extra": extra, "outcome": said}), flush=True)
        return said

    if mode == "cold":
        parse_limited(step << 10)
        return
    parse(small)
    extra = step << 10
    while parse_limited(extra) != "result":
        extra += step << 10
    first = json.dumps(parse(), sort_keys=True, default=str)
    last = json.dumps(parse(), sort_keys=True, default=str)
    print(json.dumps({"same_result": first == last}), flush=True)


if __name__ == "__main__":
    main()
