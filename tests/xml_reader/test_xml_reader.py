"""VeltaXMLResultParser: legacy ResultsDetails.xml into job information, summaries and section records."""
import concurrent.futures
import pathlib
import re
import threading
import xml.etree.ElementTree as ET

import pytest

from vyrex.log.commands.parser import xml_reader
from vyrex.log.commands.parser.xml_reader import VeltaXMLResultParser

from xml_reader_docs import LEGACY_NS, legacy, legacy_job, legacy_suite

META_KEYS = ["suite_name", "result_id", "result_format", "submitter", "user", "testbed", "run_time", "start_time",
             "stop_time", "kyl_tree", "exec_host", "archive_location", "job", "related_id", "component", "branch",
             "created_by", "meta_info"]
SECTION_KEYS = ["parent_id", "result", "start_time", "stop_time", "run_time", "parents", "sequence_number", "id",
                "section_name", "section_id", "section_type", "description", "log_file", "log_start", "log_size",
                "source_file", "source_line", "steps"]
STEP_KEYS = ["step_id", "step_name", "start_time", "stop_time", "run_time", "result", "log_file", "log_start",
             "log_size", "source_file", "source_line", "id"]
# What every section's information element needs.
INFO = "<logfile/><xref/>"


def sections(reader, task=0):
    return reader.results["scripts"][task]["sections"]


def names_and_parents(records):
    return [(r["section_name"], r["sequence_number"], r["parent_id"], r["parents"]) for r in records]


# --- job information and summaries ---------------------------------------------------


def test_job_information(read_legacy):
    doc = legacy_suite("""<initinfo><name> Nightly </name><jobid>run-42-1234567-12345678</jobid>
        <submitter>ann</submitter><user>bob</user><testbed>tb1</testbed><kyl><path>/kyl</path></kyl>
        <host>exec-host</host></initinfo>
        <runtime>01:02:03</runtime><starttime>2024-01-01 10:00</starttime><stoptime>later</stoptime>""")
    reader = read_legacy(doc, related_id="R", created_by="me")
    assert list(reader.results) == ["meta", "summary", "scripts"]
    meta = reader.results["meta"]
    assert list(meta) == META_KEYS
    assert meta == {
        "suite_name": " Nightly ", "result_id": "1234567", "result_format": "velta", "submitter": "ann",
        "user": "bob", "testbed": "tb1", "run_time": 3723.0, "start_time": "2024-01-01 10:00",
        "stop_time": "later", "kyl_tree": "/kyl", "exec_host": "exec-host", "archive_location": "job.zip",
        "job": " Nightly ", "related_id": "R", "component": "N/A", "branch": "N/A", "created_by": "me",
        "meta_info": {}}
    assert meta["meta_info"] is reader.meta_info
    assert (reader.result_id, reader.uuid) == ("", "")


def test_missing_job_information_is_empty(read_legacy):
    meta = read_legacy(legacy_suite()).results["meta"]
    assert {k: meta[k] for k in META_KEYS[:11] if k != "result_format"} == dict.fromkeys(
        [k for k in META_KEYS[:11] if k != "result_format"], "")


@pytest.mark.parametrize("jobid, kwargs, expected", [
    ("abc12-1234567-12345678", {}, "1234567"),
    ("12345", {}, "12345"),
    (None, {}, ""),
    ("job-99999999", {"result_id": "LOG0000001"}, "LOG0000001"),
])
def test_result_id(read_legacy, jobid, kwargs, expected):
    info = f"<initinfo><jobid>{jobid}</jobid></initinfo>" if jobid else ""
    reader = read_legacy(legacy_suite(info), **kwargs)
    assert reader.results["meta"]["result_id"] == expected
    assert reader.uuid == kwargs.get("result_id", "")


@pytest.mark.parametrize("runtime, expected", [
    ("01:02:03", 3723.0),
    (" 1 : 2 : 3 ", 3723.0),
    ("-1:00:00", -3600.0),
    ("1:30", "1:30"),
    ("65", "65"),
    ("1:2:3:4", "1:2:3:4"),
    (None, ""),
    # fractional seconds are read, and a negative time under an hour keeps its sign
    ("0:00:01.5", 1.5),
    ("-0:30:00", -1800.0),
    ("-1:30:00", -5400.0),
])
def test_job_run_time(read_legacy, runtime, expected):
    body = f"<runtime>{runtime}</runtime>" if runtime is not None else ""
    run_time = read_legacy(legacy_suite(body)).results["meta"]["run_time"]
    assert run_time == expected and type(run_time) is type(expected)


@pytest.mark.parametrize("runtime", ["a:b:c", "0:1.5:00", "1::00"])
def test_unreadable_run_time_fails_the_load(read_legacy, runtime):
    with pytest.raises(ValueError):
        read_legacy(legacy_suite(f"<runtime>{runtime}</runtime>"))


@pytest.mark.parametrize("summary, expected", [
    ("<pass>5</pass><fail>2</fail><skip>1</skip><total>8</total><success_rate>62.5</success_rate>",
     {"pass": 5, "fail": 2, "skip": 1, "success_rate": 62.5, "total_tasks": 8, "applicable_tasks": 7}),
    ("<pass>3</pass><skip>0</skip><pass>4</pass><total>99</total>",
     {"pass": 4, "skip": 0, "total_tasks": 7, "applicable_tasks": 7}),
    ("<total_tasks>2</total_tasks><skip> 1 </skip>",
     {"total_tasks": 3, "skip": 1, "applicable_tasks": 2}),
    ('<pass xmlns="">2</pass><skip>0</skip><x:pass xmlns:x="urn:other">3</x:pass>',
     {"pass": 2, "skip": 0, "{urn:other}pass": 3, "total_tasks": 5, "applicable_tasks": 5}),
])
def test_job_summary(read_legacy, summary, expected):
    result = read_legacy(legacy_suite(summary=summary)).results["summary"]
    assert result == expected and list(result) == list(expected)


@pytest.mark.parametrize("summary, error", [
    ("<pass>1</pass>", KeyError),
    ("", KeyError),
    ("<pass/><skip>0</skip>", TypeError),
    ("<pass>one</pass><skip>0</skip>", ValueError),
    ("<success_rate>high</success_rate><skip>0</skip>", ValueError),
])
def test_bad_summary_fails_the_load(read_legacy, summary, error):
    with pytest.raises(error):
        read_legacy(legacy_suite(summary=summary))


def test_job_without_legacy_testsuite_fails_after_its_information(run, archive_with):
    doc = f'<report xmlns="{LEGACY_NS}"><other/></report>'
    reader = VeltaXMLResultParser(archive_with("ResultsDetails.xml", doc))
    with pytest.raises(IndexError):
        run(reader.parse())
    assert list(reader.results) == ["meta"]


def test_elements_outside_the_namespace_are_never_matched(read_legacy, archive_with):
    plain = "<report><testsuite><initinfo><name>x</name></initinfo><summary><skip>0</skip></summary></testsuite></report>"
    with pytest.raises(IndexError):
        read_legacy(plain)
    reader = VeltaXMLResultParser(archive_with("ResultsDetails.xml", plain))
    reader._parse_job_info(reader.get_root())
    assert reader.results["meta"]["suite_name"] == ""


def test_searches_span_all_testsuites(read_legacy):
    doc = legacy(f"""
      <testsuite><initinfo><name/></initinfo><summary><pass>1</pass><skip>0</skip></summary>
        <jobexecution><testscript><initinfo><taskid>A</taskid></initinfo>
          <summary><pass>1</pass><skip>0</skip></summary></testscript></jobexecution></testsuite>
      <testsuite><initinfo><name>second</name><host>h2</host></initinfo>
        <summary><fail>9</fail><skip>0</skip></summary>
        <jobexecution><testscript><initinfo><taskid>B</taskid></initinfo>
          <summary><fail>1</fail><skip>1</skip></summary></testscript></jobexecution></testsuite>""")
    reader = read_legacy(doc)
    assert reader.results["summary"] == {"pass": 1, "skip": 0, "total_tasks": 1, "applicable_tasks": 1}
    assert reader.results["meta"]["suite_name"] == ""  # the first match has no text
    assert reader.results["meta"]["exec_host"] == "h2"
    scripts = reader.results["scripts"]
    assert [s["meta"]["task_id"] for s in scripts] == ["A", "B"]
    assert scripts[1]["summary"] == {"fail": 1, "skip": 1, "total_tasks": 2, "applicable_tasks": 1}
    assert [s["sections"][0]["id"] for s in scripts] == ["1", "2"]


def test_no_testscript_gives_no_tasks(read_legacy):
    assert read_legacy(legacy_suite("<jobexecution/>")).results["scripts"] == []


def test_archive_location_is_text_for_a_path(run, archive_with):
    archive = archive_with("ResultsDetails.xml", legacy_suite(), file=pathlib.Path("/jobs/x.zip"))
    assert run(VeltaXMLResultParser(archive).parse()).results["meta"]["archive_location"] == "/jobs/x.zip"


# --- section records -------------------------------------------------------------------


def test_bare_testscript_gives_one_record(read_legacy):
    reader = read_legacy(legacy_job(""))
    assert reader.results["scripts"][0]["meta"] == {"task_id": "", "name": "", "path": ""}
    [record] = sections(reader)
    assert record == {
        "start_time": "", "stop_time": "", "run_time": "", "section_name": "", "section_id": "",
        "section_type": "testscript", "log_file": "", "log_start": 0, "log_size": -1, "result": "",
        "description": "", "parent_id": None, "parents": [], "source_file": "", "source_line": 0,
        "sequence_number": 1, "steps": "", "id": "1"}
    assert list(record)[-3:] == ["sequence_number", "steps", "id"]


def test_script_record(read_legacy):
    reader = read_legacy(legacy_job("""<starttime>s</starttime><stoptime>e</stoptime><runtime>00:01:05</runtime>
        <initinfo><taskid>T9</taskid><script><name>run.py</name><path>/suite</path></script>
        <logfile>TaskLog.T9</logfile><description>about</description></initinfo>"""))
    record = sections(reader)[0]
    assert {k: record[k] for k in ("start_time", "stop_time", "run_time", "section_name", "section_id", "log_file",
                                   "description", "source_file")} == {
        "start_time": "s", "stop_time": "e", "run_time": 65.0, "section_name": "run.py", "section_id": "T9",
        "log_file": "TaskLog.T9", "description": "about", "source_file": "/suite/run.py"}
    assert reader.results["scripts"][0]["meta"] == {"task_id": "T9", "name": "run.py", "path": "/suite"}


def test_section_ids_fall_back_to_the_name(read_legacy):
    record = sections(read_legacy(legacy_job("<initinfo><script><name>n.py</name></script></initinfo>")))[0]
    assert (record["section_id"], record["source_file"]) == ("n.py", "n.py")


def test_numbering_continues_across_scripts(read_legacy):
    case = f"<testcase><initinfo>{INFO}</initinfo></testcase>"
    reader = read_legacy(legacy_job(case * 2, case))
    assert [r["id"] for r in sections(reader, 0)] == ["1", "2", "3"]
    assert [r["id"] for r in sections(reader, 1)] == ["4", "5"]
    assert sorted(reader.sections_dict, key=int) == ["1", "2", "3", "4", "5"]


def test_script_order_is_setup_cases_cleanup(read_legacy):
    script = f"""
      <commonCleanup><name>cleanup</name>{INFO}<subSection>{INFO}</subSection></commonCleanup>
      <testcase><initinfo><name>case 1</name>{INFO}</initinfo></testcase>
      <commonSetup><name>setup</name>{INFO}<subSection><name>sub</name>{INFO}</subSection></commonSetup>
      <commonSetup><name>second setup</name>{INFO}</commonSetup>
      <testcase><initinfo><name>case 2</name>{INFO}</initinfo></testcase>"""
    records = sections(read_legacy(legacy_job(script)))
    assert names_and_parents(records) == [
        ("", 1, None, []), ("setup", 2, "1", [1]), ("sub", 3, "2", [1, 2]), ("case 1", 4, "1", [1]),
        ("case 2", 5, "1", [1]), ("cleanup", 6, "1", [1]), ("subSection", 7, "6", [1, 6])]
    assert [r["section_type"] for r in records] == [
        "testscript", "commonSetup", "subsection", "testcase", "testcase", "commonCleanup", "subsection"]
    assert all(list(r) == SECTION_KEYS for r in records[1:])


def test_testcase_tree_order_and_parents(read_legacy):
    script = f"""<testcase><initinfo><name>T</name>{INFO}</initinfo>
        <X><result>passed</result><name>X</name>{INFO}</X>
        <subtest><initinfo><name>A</name>{INFO}</initinfo><A1><result/><name>A1</name>{INFO}</A1></subtest>
        <subtest><initinfo><name>B</name>{INFO}</initinfo><B1><result/><name>B1</name>{INFO}</B1>
          <noresult>{INFO}</noresult></subtest>
        <Y><result>failed</result>{INFO}<inner><result/>{INFO}</inner></Y>
        <subtest_like_but_no_result/>
      </testcase>"""
    records = sections(read_legacy(legacy_job(script)))
    assert names_and_parents(records) == [
        ("", 1, None, []), ("T", 2, "1", [1]), ("A", 3, "2", [1, 2]), ("A1", 4, "3", [1, 2, 3]),
        ("B", 5, "2", [1, 2]), ("B1", 6, "5", [1, 2, 5]), ("X", 7, "2", [1, 2]), ("Y", 8, "2", [1, 2])]
    assert [r["section_type"] for r in records[1:]] == [
        "testcase", "subtest", "testsection", "subtest", "testsection", "testsection", "testsection"]
    assert [r["result"] for r in records[6:]] == ["passed", "failed"]


def test_subtest_with_a_result_is_never_a_testsection(read_legacy):
    script = f"""<testcase><initinfo>{INFO}</initinfo>
        <subtest xmlns=""><result/>{INFO}</subtest></testcase>"""
    assert len(sections(read_legacy(legacy_job(script)))) == 2


def test_steps_are_read_from_the_information_element(read_legacy):
    script = f"""<testcase><initinfo>{INFO}<step><id>in-info</id></step></initinfo>
        <step><id>direct</id><result>PASSED</result>{INFO}</step></testcase>"""
    records = sections(read_legacy(legacy_job(script)))
    assert [s["step_id"] for s in records[1]["steps"]] == ["in-info"]
    assert (records[2]["section_name"], records[2]["section_type"], records[2]["steps"]) == ("step", "testsection", "")


@pytest.mark.parametrize("section, expected", [
    (f"<commonSetup>{INFO}</commonSetup>", ("commonSetup", "commonSetup", "commonSetup")),
    (f"<commonSetup><id/>{INFO}</commonSetup>", ("commonSetup", "commonSetup", "commonSetup")),
    (f'<commonSetup><id name=""/>{INFO}</commonSetup>', ("commonSetup", "commonSetup", "commonSetup")),
    (f'<commonSetup><name>S</name><id name="S-1"/>{INFO}</commonSetup>', ("commonSetup", "S", "S-1")),
    (f"<testcase><initinfo>{INFO}</initinfo></testcase>", ("testcase", "initinfo", "initinfo")),
    (f'<testcase><initinfo><id name=""/>{INFO}</initinfo></testcase>', ("testcase", "initinfo", "")),
    (f'<testcase><initinfo><id name="TC-7">text</id><name>N</name>{INFO}</initinfo></testcase>',
     ("testcase", "N", "TC-7")),
])
def test_section_names_and_ids(read_legacy, section, expected):
    record = sections(read_legacy(legacy_job(section)))[1]
    assert (record["section_type"], record["section_name"], record["section_id"]) == expected


def test_section_record_values(read_legacy):
    script = """<testcase><result>PASSED</result><starttime>t0</starttime><stoptime>t1</stoptime>
        <runtime>00:01:05</runtime>
        <initinfo><description>d</description><logfile begin="1024" size="300">TaskLog.1</logfile>
          <xref><file>tc.py</file><line>12</line></xref></initinfo></testcase>"""
    record = sections(read_legacy(legacy_job(script)))[1]
    assert record == {
        "parent_id": "1", "result": "passed", "start_time": "t0", "stop_time": "t1", "run_time": 65.0,
        "parents": [1], "sequence_number": 2, "id": "2", "section_name": "initinfo", "section_id": "initinfo",
        "section_type": "testcase", "description": "d", "log_file": "TaskLog.1", "log_start": "1024",
        "log_size": "300", "source_file": "tc.py", "source_line": "12", "steps": ""}


@pytest.mark.parametrize("script, error", [
    ("<testcase/>", IndexError),
    (f"<testcase><initinfo>{INFO}</initinfo><subtest><result/></subtest></testcase>", IndexError),
    (f"<testcase><initinfo>{INFO}</initinfo><sec><result/><xref/></sec></testcase>", IndexError),
    ("<testcase><initinfo><logfile/></initinfo></testcase>", IndexError),
    (f"<testcase><runtime>a:b:c</runtime><initinfo>{INFO}</initinfo></testcase>", ValueError),
    ("<runtime>1:x:0</runtime>", ValueError),
])
def test_section_failures_fail_the_load(read_legacy, script, error):
    with pytest.raises(error):
        read_legacy(legacy_job(script))


def test_log_position_that_is_no_integer_fails_in_the_index(read_legacy):
    with pytest.raises(ValueError):
        read_legacy(legacy_job('<testcase><initinfo><logfile begin="x"/><xref/></initinfo></testcase>'))


def steps_of(step_xml):
    script = f"<testcase><initinfo>{INFO}{step_xml}</initinfo></testcase>"
    return script


def test_steps_nest_depth_first_with_fresh_ids(read_legacy):
    step = "<step><id>{0}</id><name>n{0}</name><result>Failed</result>" + INFO + "{1}</step>"
    tree = step.format("A", step.format("B", step.format("C", ""))) + step.format("D", "")
    doc = legacy_job(steps_of(tree))
    first = read_legacy(doc)
    steps = sections(first)[1]["steps"]
    assert [s["step_id"] for s in steps] == ["A", "B", "C", "D"]
    assert all(list(s) == STEP_KEYS for s in steps)
    assert steps[0] == {
        "step_id": "A", "step_name": "nA", "start_time": "", "stop_time": "", "run_time": "", "result": "failed",
        "log_file": "", "log_start": 0, "log_size": -1, "source_file": "", "source_line": 0, "id": steps[0]["id"]}
    ids = [s["id"] for s in steps]
    assert all(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", i) for i in ids)
    again = [s["id"] for s in sections(read_legacy(doc))[1]["steps"]]
    assert len(set(ids + again)) == 8


@pytest.mark.parametrize("step, keys", [
    ("<step><id>s</id><logfile/></step>", STEP_KEYS[:9]),
    ("<step><id>s</id><xref/></step>", STEP_KEYS[:7]),
    ("<step><runtime>x:y:z</runtime><logfile/><xref/></step>", []),
])
def test_step_failures_keep_what_was_read(read_legacy, step, keys):
    nested = "<step><id>inner</id><logfile/><xref/></step>"
    steps = sections(read_legacy(legacy_job(steps_of(step.replace("</step>", nested + "</step>")))))[1]["steps"]
    assert list(steps[0]) == keys
    assert steps[1]["step_id"] == "inner" and "id" in steps[1]


# --- the methods on their own ------------------------------------------------------------


@pytest.fixture
def reader():
    return VeltaXMLResultParser(None)


def element(text):
    return ET.fromstring(text.replace("<x ", f'<x xmlns="{LEGACY_NS}" ', 1))


def test_get_text(reader):
    el = element("<x ><a><b/></a><a><b>  second </b></a><c></c></x>")
    assert reader._get_text(el, "./x:a/x:b") == ""
    assert reader._get_text(el, "./x:a/x:b", 0) == 0
    assert reader._get_text(el, "x:a/x:b", None) is None
    assert reader._get_text(element("<x ><a><b> t </b></a></x>"), "./x:a/x:b") == " t "
    assert reader._get_text(el, "./a") == ""
    with pytest.raises(SyntaxError):
        reader._get_text(el, "./y:a")
    # the path is ElementTree's, as element.find(path, NS) reads it
    assert reader._get_text(el, "x:a[2]/x:b") == "  second "
    assert reader._get_text(el, ".//x:b[2]", "none") == "none"
    assert reader._get_text(el, "x:a[last()]/x:b") == "  second "
    assert reader._get_text(el, ".//x:b[.='nothing']", "none") == "none"


def test_helpers(reader):
    assert reader._remove_ns(f"{{{LEGACY_NS}}}testcase") == "testcase"
    assert reader._remove_ns("{urn:other}testcase") == "{urn:other}testcase"
    assert VeltaXMLResultParser._parse_result_id("ab-12-1234567-12345678") == "1234567"
    assert reader._process_runtime(5) == 5
    assert reader._process_runtime("0:01:05") == 65.0


def test_summary_and_script_methods_take_element_tree_elements(reader):
    assert reader._parse_summary(element("<x ><summary><pass>2</pass><skip>1</skip></summary></x>")) == {
        "pass": 2, "skip": 1, "total_tasks": 3, "applicable_tasks": 2}
    with pytest.raises(IndexError):
        reader._parse_summary(element("<x ><other/></x>"))
    script = element(f"<x ><initinfo><taskid>T</taskid></initinfo><testcase><initinfo>{INFO}</initinfo></testcase></x>")
    assert reader._parse_script_info(script) == {"task_id": "T", "name": "", "path": ""}
    assert [r["sequence_number"] for r in reader._parse_script(script)] == [1, 2]
    assert reader._sequence_number == 2


# --- loading -------------------------------------------------------------------------------


class RecordingThreadPool(concurrent.futures.ThreadPoolExecutor):
    made = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.args, self.shut = (args, kwargs), []
        RecordingThreadPool.made.append(self)

    def shutdown(self, wait=True, **kwargs):
        self.shut.append(wait)
        return super().shutdown(wait=wait, **kwargs)


@pytest.fixture
def recording_pool(monkeypatch):
    RecordingThreadPool.made = []
    futures = type("futures", (), {"ThreadPoolExecutor": RecordingThreadPool})
    monkeypatch.setattr(xml_reader, "concurrent", type("concurrent", (), {"futures": futures}))
    return RecordingThreadPool.made


class TracingReader(VeltaXMLResultParser):
    def get_root(self):
        self.calls = [("get_root", threading.current_thread() is threading.main_thread())]
        return super().get_root()

    def _parse_job_info(self, root_element):
        self.calls.append(("_parse_job_info", root_element))
        return super()._parse_job_info(root_element)

    def _parse_job_summary(self, element):
        self.calls.append(("_parse_job_summary", element))
        return super()._parse_job_summary(element)

    def _parse_job(self, root_element):
        self.calls.append(("_parse_job", root_element))
        return super()._parse_job(root_element)


def test_document_is_loaded_in_a_thread_pool_of_its_own(run, archive_with, recording_pool):
    reader = TracingReader(archive_with("ResultsDetails.xml", legacy_job("")))
    assert run(reader.parse()) is reader
    [pool] = recording_pool
    assert pool.args == ((), {}) and pool.shut == [True]
    assert reader.calls[0] == ("get_root", False)
    steps = [name for name, _ in reader.calls[1:]]
    assert steps == ["_parse_job_info", "_parse_job_summary", "_parse_job"]
    assert len({id(doc) for _, doc in reader.calls[1:]}) == 1
    assert (reader.meta, reader.summary, reader.scripts) == (
        reader.results["meta"], reader.results["summary"], reader.results["scripts"])


@pytest.mark.parametrize("name, text, error", [
    ("other.xml", legacy_suite(), FileNotFoundError),
    ("ResultsDetails.xml", "<report", ET.ParseError),
])
def test_load_failure_is_raised_after_the_pool_shut_down(run, archive_with, recording_pool, name, text, error):
    with pytest.raises(error):
        run(VeltaXMLResultParser(archive_with(name, text)).parse())
    assert recording_pool[0].shut == [True]
