"""XunitReader: reading xunit.xml into suites and cases, and the results mapping made of them."""
import asyncio
import pathlib
import xml.etree.ElementTree as ET

import pytest

from vyrex.log.commands.parser import xunit_reader as xr
from vyrex.log.commands.parser.xunit_reader import XunitReader


META_KEYS = ["suite_name", "result_id", "result_format", "submitter", "testbed", "run_time", "start_time",
             "stop_time", "kyl_tree", "exec_host", "archive_location", "job", "related_id", "component",
             "branch", "created_by", "meta_info"]
SUMMARY_KEYS = ["error", "fail", "skip", "pass", "never_ran", "block", "passx", "unknown", "total_tasks",
                "applicable_tasks"]
SUITE_RECORD_KEYS = ["start_time", "stop_time", "run_time", "section_name", "log_file", "section_id",
                     "section_type", "log_start", "log_size", "result", "description", "parent_id", "parents",
                     "source_file", "source_line", "sequence_number", "id", "steps"]
CASE_RECORD_KEYS = ["start_time", "stop_time", "run_time", "section_name", "section_id", "section_type",
                    "log_file", "log_start", "log_size", "result", "description", "parent_id", "parents",
                    "source_file", "source_line", "sequence_number", "id", "steps"]

MIXED = """<testsuites>
<testsuite name="alpha" timestamp="2024-05-01T10:00:00" time="65.7">
  <properties>
    <property name="script" value="  /work/tests/alpha.py --fast"/>
    <property name="log" value="TaskLog.alpha"/>
    <property name="stop_time" value="2024-05-01T10:01:05"/>
    <property name="submitter" value=""/>
  </properties>
  <testcase classname="alpha.T" name="passes" time="1.2"/>
  <testcase classname="alpha.T" name="fails" time="65"><failure type="AssertionError" message="1 != 2">trace</failure></testcase>
  <testcase name="errs"><error type="OSError"/></testcase>
  <testcase name="skips" time="0.4"><skipped message="later"/></testcase>
</testsuite>
<testsuite name="beta" timestamp="2024-05-01T11:00:00">
  <properties><property name="submitter" value="kim"/><property name="stop_time" value="late"/></properties>
  <testcase classname="beta.T" name="one"/>
</testsuite>
</testsuites>"""


def section(reader, task, index):
    return reader.results["scripts"][task]["sections"][index]


def test_results_mapping_of_a_mixed_job(read_xunit):
    reader = read_xunit(MIXED, result_id="LOG0000007", related_id="R1", meta_info={"k": 1})
    assert list(reader.results) == ["summary", "meta", "scripts"]
    assert reader.results["summary"] == dict(zip(SUMMARY_KEYS, [1, 1, 1, 2, 0, 0, 0, 0, 5, 5]))
    meta = reader.results["meta"]
    assert list(meta) == META_KEYS
    assert meta == {
        "suite_name": "", "result_id": "LOG0000007", "result_format": "xunit", "submitter": "kim",
        "testbed": "", "run_time": "00:00:00", "start_time": "2024-05-01T10:00:00", "stop_time": "late",
        "kyl_tree": "", "exec_host": "", "archive_location": "job.zip", "job": "", "related_id": "R1",
        "component": "N/A", "branch": "N/A", "created_by": "", "meta_info": {"k": 1}}
    assert meta["meta_info"] is reader.meta_info

    first, second = reader.results["scripts"]
    assert first["meta"] == {"task_id": "alpha", "name": "alpha.py", "path": "/work/tests"}
    assert list(first["meta"]) == ["task_id", "name", "path"]
    assert list(second["meta"]) == ["task_id", "path", "name"]
    assert second["meta"] == {"task_id": "beta", "path": "", "name": ""}
    assert first["summary"] == dict(zip(SUMMARY_KEYS, [1, 1, 1, 1, 0, 0, 0, 0, 4, 4]))
    assert second["summary"] == dict(zip(SUMMARY_KEYS, [0, 0, 0, 1, 0, 0, 0, 0, 1, 1]))

    suite_record = first["sections"][0]
    assert list(suite_record) == SUITE_RECORD_KEYS
    assert suite_record == {
        "start_time": "2024-05-01T10:00:00", "stop_time": "2024-05-01T10:01:05", "run_time": "0:01:05",
        "section_name": "alpha.py", "log_file": "TaskLog.alpha", "section_id": "alpha",
        "section_type": "testscript", "log_start": 0, "log_size": -1, "result": "",
        "description": "Test Suite Section", "parent_id": None, "parents": [],
        "source_file": "/work/tests/alpha.py", "source_line": 0, "sequence_number": 1, "id": "1", "steps": ""}
    cases = first["sections"][1:]
    assert all(list(c) == CASE_RECORD_KEYS for c in cases)
    assert [(c["section_name"], c["result"], c["run_time"]) for c in cases] == [
        ("passes", "passed", "0:00:01"), ("fails", "fail", "0:01:05"), ("errs", "error", "00:00:00"),
        ("skips", "skip", "00:00:00")]
    assert cases[0] == {
        "start_time": None, "stop_time": None, "run_time": "0:00:01", "section_name": "passes",
        "section_id": "passes", "section_type": "testcase", "log_file": "TaskLog.alpha", "log_start": 0,
        "log_size": -1, "result": "passed", "description": "Test Case Section", "parent_id": "1",
        "parents": [1], "source_file": "/work/tests/alpha.py", "source_line": 0, "sequence_number": 2,
        "id": "2", "steps": ""}
    beta_suite, beta_case = second["sections"]
    assert (beta_suite["sequence_number"], beta_suite["id"], beta_suite["stop_time"]) == (6, "6", "late")
    assert (beta_suite["section_name"], beta_suite["log_file"], beta_suite["source_file"]) == ("", "", "")
    assert (beta_case["parent_id"], beta_case["parents"], beta_case["id"]) == ("6", [6], "7")
    assert sorted(reader.sections_dict) == [str(n) for n in range(1, 8)]


def test_numbering_restarts_with_each_reader(read_xunit):
    one = "<testsuite name='s'><testcase name='a'/></testsuite>"
    assert [s["id"] for s in read_xunit(one).results["scripts"][0]["sections"]] == ["1", "2"]
    assert [s["id"] for s in read_xunit(one).results["scripts"][0]["sections"]] == ["1", "2"]


@pytest.mark.parametrize("root_attrs, expected", [
    ('tests="5" failures="2" errors="1" skip="1"', {"total_tasks": 5, "fail": 2, "error": 1, "skip": 1, "pass": 1}),
    # no counter is negative
    ('tests="2" failures="3" errors="0" skip="0"', {"total_tasks": 2, "fail": 3, "error": 0, "skip": 0, "pass": 0}),
    ('tests="-2" failures="-1" errors="0" skip="0"', {"total_tasks": 0, "fail": 0, "error": 0, "pass": 0}),
    # the JUnit spelling of the skip count
    ('tests="4" failures="0" errors="0" skipped="2"', {"total_tasks": 4, "fail": 0, "error": 0, "skip": 2, "pass": 2}),
    ('tests="4" failures="0" errors="0" skip="3" skipped="2"', {"total_tasks": 4, "skip": 3, "pass": 1}),
    # a root that leaves a counter out: every counter comes from the cases
    # (one pass, one failure, one error, one skip here), none from the root
    ('tests="4"', {"total_tasks": 4, "fail": 1, "error": 1, "skip": 1, "pass": 1}),
    ('tests="9" failures="0"', {"total_tasks": 4, "fail": 1, "error": 1, "skip": 1, "pass": 1}),
    ('tests="9" failures="0" errors="0"', {"total_tasks": 4, "fail": 1, "error": 1, "skip": 1, "pass": 1}),
    (' errors="7"', {"total_tasks": 4, "fail": 1, "error": 1, "skip": 1, "pass": 1}),
    ('tests=" 6 " failures="+1" errors="0" skip="0"', {"total_tasks": 6, "fail": 1, "pass": 5}),
])
def test_job_summary_from_root_counters(read_xunit, root_attrs, expected):
    doc = f"""<testsuites {root_attrs}><testsuite name="s">
      <testcase name="a"/><testcase name="b"><failure/></testcase>
      <testcase name="c"><error/></testcase><testcase name="d"><skipped/></testcase>
    </testsuite></testsuites>"""
    reader = read_xunit(doc)
    summary = reader.results["summary"]
    assert {k: summary[k] for k in expected} == expected
    assert summary["applicable_tasks"] == summary["total_tasks"]
    # the task summary always counts the cases
    assert reader.results["scripts"][0]["summary"] == dict(zip(SUMMARY_KEYS, [1, 1, 1, 1, 0, 0, 0, 0, 4, 4]))


@pytest.mark.parametrize("root_attrs, error", [
    ('tests="3.0" failures="0" errors="0" skip="0"', ValueError),
    ('tests="3" failures="" errors="0" skipped="0"', ValueError),
    ('tests="3" failures="0" errors="0" skip="1.5"', ValueError),
    ('time="abc"', ValueError),
    ('time="inf"', OverflowError),
])
def test_unreadable_root_counters_fail_the_parse(read_xunit, root_attrs, error):
    with pytest.raises(error):
        read_xunit(f'<testsuites {root_attrs}><testsuite name="s"/></testsuites>')


@pytest.mark.parametrize("time, run_time", [
    (None, "00:00:00"),
    ("0", "0:00:00"),
    ("65.9", "0:01:05"),
    ("90000", "1 day, 1:00:00"),
    ("-1", "-1 day, 23:59:59"),
    ("nan", "None"),
    ("", "00:00:00"),
    ("  ", "00:00:00"),
])
def test_job_run_time_from_root_time(read_xunit, time, run_time):
    attr = "" if time is None else f' time="{time}"'
    assert read_xunit(f"<testsuites{attr}/>").results["meta"]["run_time"] == run_time


def test_empty_times_count_as_no_time(read_xunit):
    reader = read_xunit('<testsuite name="s" time=""><testcase name="a" time=""/></testsuite>')
    assert [s["run_time"] for s in reader.results["scripts"][0]["sections"]] == ["00:00:00", "00:00:00"]


def test_empty_suite_list(read_xunit):
    reader = read_xunit("<testsuites/>")
    assert reader.results["scripts"] == []
    assert reader.results["summary"] == dict.fromkeys(SUMMARY_KEYS, 0)
    meta = reader.results["meta"]
    assert (meta["start_time"], meta["stop_time"], meta["submitter"]) == (None, None, "")


@pytest.mark.parametrize("value, meta, source_file", [
    ("run.py", {"task_id": "s", "name": "run.py", "path": ""}, "run.py"),
    ("\t /a/b/c.py  extra", {"task_id": "s", "name": "c.py", "path": "/a/b"}, "/a/b/c.py"),
    ("/top.py", {"task_id": "s", "name": "top.py", "path": "/"}, "/top.py"),
    ("a//b.py", {"task_id": "s", "name": "b.py", "path": "a"}, "a//b.py"),
    # a blank property names no script
    ("   ", {"task_id": "s", "path": "", "name": ""}, ""),
    ("", {"task_id": "s", "path": "", "name": ""}, ""),
])
def test_script_property(read_xunit, value, meta, source_file):
    doc = f"""<testsuite name="s"><properties><property name="script" value="{value}"/></properties>
      <testcase name="a"/></testsuite>"""
    task = read_xunit(doc).results["scripts"][0]
    assert task["meta"] == meta and list(task["meta"]) == list(meta)
    assert [s["source_file"] for s in task["sections"]] == [source_file, source_file]
    assert task["sections"][0]["section_name"] == meta["name"]


def test_job_times_and_submitter_across_suites(read_xunit):
    doc = """<testsuites>
      <testsuite name="a"><properties><property name="submitter" value=""/></properties></testsuite>
      <testsuite name="b" timestamp=""><properties><property name="stop_time" value="t1"/></properties></testsuite>
      <testsuite name="c" timestamp="ts-c"><properties><property name="submitter" value="ann"/></properties></testsuite>
      <testsuite name="d" timestamp="ts-d"><properties><property name="submitter" value="bob"/>
        <property name="stop_time" value=""/></properties></testsuite>
    </testsuites>"""
    meta = read_xunit(doc).results["meta"]
    assert (meta["start_time"], meta["submitter"], meta["stop_time"]) == ("ts-c", "ann", "")


def test_archive_location_is_text_for_a_path(run, archive_with):
    archive = archive_with("xunit.xml", "<testsuites/>", file=pathlib.Path("/jobs/run.zip"))
    assert run(XunitReader(archive).parse()).results["meta"]["archive_location"] == "/jobs/run.zip"


# --- suites and cases --------------------------------------------------------------


def suites_of(text):
    reader = XunitReader(None)
    return reader.parse_root(ET.fromstring(text))


def only_case(text):
    [(suite, tr)] = suites_of(f'<testsuite name="S">{text}</testsuite>')
    [case] = list(suite)
    return case


@pytest.mark.parametrize("text, count", [
    ('<testsuite name="one"/>', 1),
    ('<testsuites><testsuite name="a"/><testsuite name="b"/><testsuite name="c"/></testsuites>', 3),
    ("<testsuites/>", 0),
])
def test_suite_list(text, count):
    suites = suites_of(text)
    assert len(suites) == count
    assert all(type(s) is xr.TestSuite and type(r) is xr.TestResult for s, r in suites)


@pytest.mark.parametrize("text", [
    "<testsuites><properties/></testsuites>",
    '<testsuites xmlns="urn:x"><testsuite name="a"/></testsuites>',
    "<results/>",
])
def test_a_suite_element_must_be_a_testsuite(text):
    with pytest.raises(AssertionError):
        suites_of(text)


def test_suite_fields_and_replay():
    [(suite, tr)] = suites_of("""<testsuite name="S" package="pkg" timestamp="" time="12.5">
      <system-err>first</system-err><system-out>  out  </system-out><system-err> second </system-err>
      <properties><property name="a" value="1"/><other/><property name="b" value="2"/></properties>
      <testcase name="t1"/><testcase name="t2"><failure/></testcase>
      <testsuite name="nested"><testcase name="hidden"/></testsuite>
    </testsuite>""")
    assert (suite.name, suite.package, suite.timestamp) == ("S", "pkg", None)
    assert (suite.stdout, suite.stderr) == ("out", "second")
    assert suite.properties == {"a": "1", "b": "2"}
    assert [c.methodname for c in suite] == ["t1", "t2"]
    assert (tr.testsRun, len(tr.failures), tr.time) == (2, 1, xr.to_timedelta(12))
    [(bare, bare_tr)] = suites_of("<testsuite/>")
    assert (bare.name, bare.package, bare.timestamp, bare_tr.time) == (None, None, None, None)


def test_case_without_children_keeps_its_own_text_as_trace():
    case = only_case('<testcase classname="m.C" name="t" time="3.9">\n   </testcase>')
    assert (case.classname, case.methodname, case.result) == ("m.C", "t", "success")
    assert (case.typename, case.message, case.trace) == (None, None, "\n   ")
    assert case.time == xr.to_timedelta(3)
    assert only_case('<testcase name="t"/>').trace is None


def test_failure_replaces_the_passing_case():
    case = only_case('<testcase name="t" time="2"><failure type="T" message="M">B</failure></testcase>')
    assert (case.result, case.typename, case.message, case.trace) == ("fail", "T", "M", "B")
    assert case.time == xr.to_timedelta(2)


@pytest.mark.parametrize("child, word", [("error", "error"), ("skipped", "skip"), ("failure", "fail")])
def test_outcome_word_of_each_child(child, word):
    assert only_case(f'<testcase name="t"><{child}/></testcase>').result == word


def test_later_outcome_carries_message_and_text_but_not_type():
    case = only_case('<testcase name="t"><failure type="T" message="M">B</failure><error/></testcase>')
    assert (case.result, case.typename, case.message, case.trace) == ("error", None, "M", "B")


@pytest.mark.parametrize("text, stdout", [
    ('<system-out>early</system-out><failure/>', None),
    ('<failure/><system-out> late </system-out>', "late"),
    ('<system-out>   </system-out>', ""),
    ('<system-out/>', None),
])
def test_case_output_belongs_to_the_current_case(text, stdout):
    assert only_case(f'<testcase name="t">{text}</testcase>').stdout == stdout


@pytest.mark.parametrize("suite_attrs, case_attrs, classname", [
    ('name="S"', 'classname="m.C"', "m.C"),
    ('name="S"', 'classname=""', "S"),
    ('name="S"', "", "S"),
    ("", "", None),
])
def test_case_class_name_falls_back_to_the_suite(suite_attrs, case_attrs, classname):
    [(suite, _)] = suites_of(f'<testsuite {suite_attrs}><testcase name="t" {case_attrs}/></testsuite>')
    assert next(iter(suite)).classname == classname


@pytest.mark.parametrize("text, error", [
    ('<testcase classname="C"/>', KeyError),
    ('<properties><property name="a" value="1"/><property name="a" value="2"/></properties>', AssertionError),
    ('<properties><property name="a"/></properties>', KeyError),
    ('<properties><property value="1"/></properties>', KeyError),
    ('<testcase name="t" time="soon"/>', ValueError),
])
def test_malformed_suite_content_fails(text, error):
    with pytest.raises(error):
        suites_of(f'<testsuite name="S">{text}</testsuite>')


def test_model_classes_are_taken_from_the_reader():
    class Case(xr.TestCase):
        pass

    class Suite(xr.TestSuite):
        pass

    class Result(xr.TestResult):
        pass

    class Reader(XunitReader):
        TC_CLASS, TS_CLASS, TR_CLASS = Case, Suite, Result

    [(suite, tr)] = Reader(None).parse_root(ET.fromstring('<testsuite><testcase name="t"><error/></testcase></testsuite>'))
    assert (type(suite), type(tr), type(next(iter(suite)))) == (Suite, Result, Case)


def test_methods_take_elements_of_the_reader_own_tree(archive_with):
    reader = XunitReader(archive_with("xunit.xml", '<testsuite name="S"><testcase name="t"/></testsuite>'))
    root = reader.get_root().getroot()
    assert (root.tag, root.get("name"), len(root)) == ("testsuite", "S", 1)
    suite = xr.TestSuite()
    suite.name = "S"
    reader.parse_testcase(root[0], suite)
    assert [c.id() for c in suite] == ["S.t"]


# --- loading -------------------------------------------------------------------------


class RecordingPool(xr._ProcessPool):
    made = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.jobs, self.shut = [], []
        RecordingPool.made.append(self)

    def submit(self, fn, *args, **kwargs):
        self.jobs.append((fn, args))
        return super().submit(fn, *args, **kwargs)

    def shutdown(self, wait=True, **kwargs):
        self.shut.append(wait)
        return super().shutdown(wait=wait, **kwargs)


@pytest.fixture
def recording_pool(monkeypatch):
    RecordingPool.made = []
    monkeypatch.setattr(xr, "_ProcessPool", RecordingPool)
    return RecordingPool.made


def test_document_is_parsed_in_a_process_pool_of_its_own(run, archive_with, recording_pool):
    archive = archive_with("xunit.xml", '<testsuite name="S"><testcase name="t"/></testsuite>')
    reader = run(XunitReader(archive).parse())
    assert reader.results["summary"]["pass"] == 1
    [pool] = recording_pool
    [(fn, (file,))] = pool.jobs
    # The reader opened the file and closed it once the job had it.
    assert fn is xr._load_document and (file.name, file.closed) == (str(archive.dir / "xunit.xml"), True)
    assert pool.shut == [True]


@pytest.mark.parametrize("name, text, error", [
    ("other.xml", "<testsuites/>", FileNotFoundError),
    ("xunit.xml", "<testsuites><testsuite>", ET.ParseError),
])
def test_unreadable_document_fails_after_the_pool_shut_down(run, archive_with, recording_pool, name, text, error):
    with pytest.raises(error):
        run(XunitReader(archive_with(name, text)).parse())
    assert recording_pool[0].shut == [True]


# --- reading without test objects --------------------------------------------------


class ReplayingReader(XunitReader):
    """Classes of its own make the reader build its test objects and replay them."""

    TC_CLASS = type("Case", (xr.TestCase,), {})
    TS_CLASS = type("Suite", (xr.TestSuite,), {})
    TR_CLASS = type("Result", (xr.TestResult,), {})


def outcome(reader_class, archive):
    try:
        return asyncio.run(reader_class(archive, result_id="R").parse()).results
    except Exception as e:
        return type(e), e.args


@pytest.mark.parametrize("text", [
    MIXED,
    '<testsuite name="S" tests="9" failures="1" time="2"><testcase name="a"><skipped/><failure/></testcase>'
    '<testcase name="b" time=" "><error/><skipped/></testcase><testcase name="c" time="nan"/></testsuite>',
    '<testsuites><testsuite name="S"><properties><property name="p" value="1"/></properties></testsuite>'
    '<testsuite/></testsuites>',
    '<testsuites><testsuite name="S"/><other/></testsuites>',
    '<testsuite name="S"><testcase name="t"/><testcase time="1"/></testsuite>',
    '<testsuite name="S"><testcase name="t" time="soon"/><testcase/></testsuite>',
    '<testsuite name="S"><testcase time="soon"/></testsuite>',
    '<testsuite name="S" time="never"><testcase name="t"/></testsuite>',
    '<testsuite><properties><property name="a" value="1"/><property name="a" value="2"/></properties></testsuite>',
    '<testsuite><properties><property name="a"/></properties><testcase/></testsuite>',
])
def test_reading_the_document_directly_gives_what_the_replay_gives(archive_with, text):
    archive = archive_with("xunit.xml", text)
    assert outcome(XunitReader, archive) == outcome(ReplayingReader, archive)


def test_a_model_method_patched_after_first_use_is_honoured(archive_with, monkeypatch):
    archive = archive_with("xunit.xml", MIXED)
    before = outcome(XunitReader, archive)
    seen = []
    original = xr.TestResult.addError

    def add_error(self, test, err):
        seen.append(test.id())
        return original(self, test, err)

    monkeypatch.setattr(xr.TestResult, "addError", add_error)
    assert outcome(XunitReader, archive) == before
    assert isinstance(before, dict) and seen == ["alpha.errs"]
