"""Seed inputs of every harness, built with the documents the tests write."""
import io
import json
import struct
import zipfile

import yaml

import common  # noqa: F401 - puts the tests' helper modules on the path


def native_reports():
    import native_docs as nd
    from test_archive_with_readers import job
    plain = nd.report(tasks=[nd.task(sections=[nd.section("setup", logs={"file": "TaskLog.Task-1", "begin": 0,
                                                                           "size": 40}),
                                               nd.section("body", sections=[nd.section("inner")],
                                                          processors={"pre": [nd.processor("p")]})])])
    plugins = nd.report(tasks=[nd.task()], plugins=[nd.plugin("cleanup", sections=[nd.section("s")])])
    # several tasks with report keys on both sides of them
    several = nd.report(tasks=[nd.task(id=f"T{i}", name=f"t{i}", sections=[nd.section(f"s{i}")]) for i in range(3)],
                        plugins={"post": [nd.plugin("collect", type="PostJobPlugin", sections=[nd.section("c")])]})
    # a task and plug-ins whose kinds give them a second record, made of the same values
    own = {"extra": {"k": [1]}, "result": {"value": "passed", "data": {"d": 1}}, "xref": {"git": {"sha": "1"}}}
    twice = nd.report(tasks=[nd.task(type="task", starttime="2024-01-02T03:04:05", stoptime="", runtime=1,
                                     plugins={"pre": [nd.plugin("snap", type="Snapshot", sections=[nd.section("s")],
                                                                **own)]}, **own)],
                      plugins={"pre": [nd.plugin(["clean"], type="Snapshot", sections=[nd.section("c")], **own)]})
    return [{"report": plain}, {"report": plugins}, {"report": several}, {"report": twice},
            job("TaskLog.Task-1", 3, 2**63), job("../x", 0, -1)]


MARK = "@DEPTH@"


def deep(document, *units):
    """Compact forms (common.nest) of `document` nested at its MARK with each pair of units."""
    text = document.encode().replace(json.dumps(MARK).encode(), common.DEPTH).replace(MARK.encode(), common.DEPTH)
    return [common.nest(text, open_unit, close_unit) for open_unit, close_unit in units]


def native_json():
    import native_docs as nd
    deep_section = b'{"type": "Section", "name": "n", "starttime": "", "stoptime": "", "runtime": 1, "sections": ['
    nested = [json.dumps({"report": nd.report(tasks=[nd.task(sections=[nd.section("s", sections=MARK)])])}),
              json.dumps({"report": nd.report(tasks=[nd.task(extra=MARK)])}),
              json.dumps({"report": nd.report(tasks=[nd.task()], plugins={"pre": [nd.plugin("p", sections=MARK)]})})]
    return ([json.dumps(doc).encode() for doc in native_reports()]
            + deep(nested[0], (b"[" + deep_section, b"]}]")) + deep(nested[1], (b"[", b"]"), (b'{"a": ', b"}"))
            + deep(nested[2], (b"[" + deep_section, b"]}]")))


def native_yaml():
    import native_docs as nd
    docs = [yaml.safe_dump(doc, sort_keys=False).encode() for doc in native_reports()]
    from test_crafted_documents import SELF_CONTAINED, native_alias_bomb
    nested = yaml.safe_dump({"report": nd.report(tasks=[nd.task(sections=MARK)])}, sort_keys=False)
    return (docs + [native_alias_bomb(levels=3, width=3).encode(), SELF_CONTAINED.encode()]
            + deep(nested, (b"[{type: Section, name: n, starttime: '', stoptime: '', runtime: 1, sections: ", b"}]"),
                   (b"[", b"]")))


def clean_run():
    import clean_docs as cd
    from test_crafted_documents import clean_run_alias_bomb
    docs = [cd.job({"t1": cd.task({"d1": cd.device({"s1": cd.step("a"), "s2": cd.step("b", result="failed")})}),
                    "t2": cd.task({"d2": cd.device()})}), cd.job([])]
    nested = yaml.safe_dump(cd.job({"t1": cd.task({"d1": cd.device({"s1": cd.step(MARK)})})}), sort_keys=False)
    return ([yaml.safe_dump(doc, sort_keys=False).encode() for doc in docs] + [clean_run_alias_bomb(5).encode()]
            + deep(nested, (b"[", b"]"), (b"{a: ", b"}")))


def robot():
    import robot_docs as rd
    body = rd.case("one", body=rd.kw("Log", body='<msg timestamp="20240102 14:15:17.000" level="INFO">'
                                             "+++ R1: executing command 'show' +++\nout</msg>"), id="s1-t1")
    return ([rd.document(rd.suite(body)).encode(), rd.document(rd.suite(rd.suite(rd.case("x"), id="s1-s1"))).encode()]
            + deep(rd.document(rd.suite(rd.case("one", body=MARK, id="s1-t1"))), (b'<kw name="k">', b"</kw>"))
            + deep(rd.document(rd.suite(MARK)), (b'<suite id="s1-s1" name="S">', b"</suite>")))


def legacy_xml():
    import xml_reader_docs as xd
    steps = xd.legacy_job(f"<testcase><initinfo><name>tc</name><logfile/><xref/>{MARK}</initinfo></testcase>")
    return ([xd.legacy_job("<name>t1</name>", "<name>t2</name>").encode(), xd.legacy_suite().encode()]
            + deep(steps, (b"<step><id>s</id>", b"</step>"), (b"<a>", b"</a>")))


def xunit():
    from test_xunit_reader import MIXED
    return ([MIXED.encode(), b"<testsuites><testsuite><testcase/></testsuite></testsuites>"]
            + deep(f"<testsuites>{MARK}</testsuites>", (b'<testsuite name="s">', b"</testsuite>"))
            + deep(f'<testsuites><testsuite name="s"><testcase name="c">{MARK}</testcase></testsuite></testsuites>',
                   (b"<failure>", b"</failure>")))


def raw():
    return [common.TASK_LOG.encode(), b"\xff\xfe broken\n"]


def zip_archives():
    out = []
    for members in ({"results.json": native_json()[0], "TaskLog.Task-1": common.TASK_LOG},
                    {"logs/TaskLog.Task-1": common.TASK_LOG, "../escape.txt": "x", "/abs.txt": "y", "d/": ""},
                    {"CleanResultsDetails.yaml": clean_run()[0]},
                    {"TaskLog.Task-1": common.TASK_LOG, "d/" * 900 + "f": "deep"}):  # a listing 900 folders deep
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w") as zf:
            for name, content in members.items():
                zf.writestr(name, content)
        out.append(buffer.getvalue())
    # a deflated member whose compressed bytes are damaged
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("TaskLog.Task-1", common.TASK_LOG * 4)
    damaged = bytearray(buffer.getvalue())
    start = 30 + len("TaskLog.Task-1")
    damaged[start + 2:start + 12] = b"\xff" * 10
    out.append(bytes(damaged))
    return out


def task_log():
    # Layout of a task-log read input: five 64-bit numbers, then the text.
    numbers = [(0, -1, 0, 0, 20), (3, 10, 1, 2**63 - 1, 1), (5, 2**63 - 1, 2, 4, -5)]
    return [struct.pack("<5q", *n) + common.TASK_LOG.encode() for n in numbers]


def child_execute():
    from section_helpers import task_line
    text = (task_line(1, "hostA", "03:04:05", "+++ R1: executing command 'show clock' +++") + "out\n"
            + task_line(2, "hostA", "03:04:06", "+++ R1: ping +++") + "Target IP address: 1.2.3.4\n"
            + task_line(3, "hostA", "03:04:07", "+++ R2: config +++") + "a\nb\n"
            + task_line(4, "hostA", "03:04:08", "done"))
    return [b"hostA\n" + text.encode(), b"\n" + text.encode()]


def logging_side():
    return [b"\x14hello %s\x00world", b"\x28multi\nline\n\x00a\x00b", b"\x32%(x)s %d\x00\xff"]


SEEDS = {
    "native_json": native_json, "native_yaml": native_yaml, "clean_run": clean_run, "robot": robot,
    "legacy_xml": legacy_xml, "xunit": xunit, "raw": raw, "zip": zip_archives, "task_log": task_log,
    "child_execute": child_execute, "logging": logging_side,
}
