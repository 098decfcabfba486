"""A Python subclass of a reader that replaces some of its steps and delegates
to the base sees its replacements called by parse(), in the order in which the
reader's steps call each other and with their arguments, and gets the result
the base reader gives. The expected orders below are the twin."""
import json
import types

import yaml

import pytest

from vyrex.log.commands.parser.purgana_reader import PurganaReader
from vyrex.log.commands.parser.raw_reader import RawReader
from vyrex.log.commands.parser.robot_reader import RobotReader
from vyrex.log.commands.parser.xml_reader import VeltaXMLResultParser
from vyrex.log.commands.parser.xunit_reader import XunitReader
from vyrex.log.commands.parser.yaml_reader import YamlResultParser

XUNIT = ('<testsuites tests="3">'
         '<testsuite name="S1"><testcase name="a"/><properties><property name="p" value="1"/></properties>'
         '<testcase name="b"><failure message="m">boom</failure></testcase></testsuite>'
         '<testsuite name="S2"><testcase name="c" time="2"/></testsuite></testsuites>')

# (step, its arguments as shown by shown()) in the order parse() calls them
XUNIT_ORDER = [
    ("parse_root", ("testsuites",)),
    ("parse_testsuite", ("testsuite S1",)),
    ("parse_testcase", ("testcase a", "TestSuite")),
    ("parse_properties", ("properties", "TestSuite")),
    ("parse_testcase", ("testcase b", "TestSuite")),
    ("parse_testsuite", ("testsuite S2",)),
    ("parse_testcase", ("testcase c", "TestSuite")),
    ("organize_result", ("testsuites", "2 suites", "xunit")),
    ("_organize_summary", ("testsuites", "2 suites")),
    ("_init_summary", ()),
    ("_organize_meta", ("testsuites", "2 suites", "xunit")),
    ("_organize_scripts", ("2 suites",)),
    ("_parse_script_meta", ("S1",)),
    ("_parse_script_sections", ("S1",)),
    ("_parse_script_summary", ("S1",)),
    ("_init_summary", ()),
    ("_parse_script_meta", ("S2",)),
    ("_parse_script_sections", ("S2",)),
    ("_parse_script_summary", ("S2",)),
    ("_init_summary", ()),
]


def shown(value):
    """An argument as the expected orders write it: an element as its local tag
    and name, a suite pair as its suite's name, a list of pairs by its length."""
    if hasattr(value, "tag"):
        tag = value.tag.rpartition("}")[2]
        name = value.get("name")
        return f"{tag} {name}" if name else tag
    if isinstance(value, tuple) and len(value) == 2 and hasattr(value[0], "properties"):
        return value[0].name
    if isinstance(value, list):
        if value and isinstance(value[0], tuple):
            return f"{len(value)} suites"
        return [shown(v) for v in value]
    if value is None or isinstance(value, (str, int, bool)):
        return value
    return type(value).__name__


def recording(cls, steps):
    """A subclass of `cls` whose `steps` record their call and delegate."""

    def replacement(step):
        def method(self, *args, **kwargs):
            shown_args = tuple(shown(a) for a in args) + tuple((k, shown(v)) for k, v in kwargs.items())
            self.calls.append((step, shown_args))
            return getattr(super(sub, self), step)(*args, **kwargs)
        method.__name__ = step
        return method

    sub = type(f"Recording{cls.__name__}", (cls,), {step: replacement(step) for step in steps})
    sub.__module__ = __name__
    globals()[sub.__name__] = sub  # so that a copy of the reader can go to a worker process
    return sub


def archive_holding(tmp_path, files):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    return types.SimpleNamespace(dir=tmp_path, file=str(tmp_path / "job.zip"))


def check_steps(run, cls, archive, order, steps):
    plain = run(cls(archive).parse())
    reader = recording(cls, steps)(archive)
    reader.calls = []
    assert run(reader.parse()) is reader
    assert reader.calls == [call for call in order if call[0] in steps]
    assert reader.results == plain.results
    assert list(reader.sections_dict) == list(plain.sections_dict)


def all_steps_of(order):
    steps = sorted({step for step, _ in order})
    return pytest.mark.parametrize("steps", [[step] for step in steps] + [steps], ids=steps + ["all"])


@all_steps_of(XUNIT_ORDER)
def test_xunit_steps_replaced_by_a_subclass_are_called_in_order(tmp_path, run, steps):
    check_steps(run, XunitReader, archive_holding(tmp_path, {"xunit.xml": XUNIT}), XUNIT_ORDER, steps)


class OtherFile(XunitReader):
    """Reads xunit.xml from the folder `other` of the archive's."""

    def get_root(self):
        self.archive = types.SimpleNamespace(dir=self.archive.dir / "other", file=self.archive.file)
        return super().get_root()


def test_xunit_get_root_of_a_subclass_runs_in_the_worker(tmp_path, run):
    """get_root runs in the worker process on a copy of the reader; what it
    returns comes back and is read as the document."""
    archive = archive_holding(tmp_path, {"xunit.xml": XUNIT})
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "xunit.xml").write_text('<testsuite name="elsewhere"><testcase name="z"/></testsuite>')
    reader = run(OtherFile(archive).parse())
    assert [task["meta"]["task_id"] for task in reader.results["scripts"]] == ["elsewhere"]
    assert reader.archive is archive  # the copy in the worker changed, not the reader


INFO = "<logfile/><xref/>"
LEGACY = (
    f'<report xmlns="{VeltaXMLResultParser.NS["x"]}"><testsuite><summary><pass>1</pass><skip>0</skip></summary><jobexecution>'
    f"<testscript><initinfo><taskid>T1</taskid>{INFO}</initinfo>"
    f"<commonSetup><name>setup</name>{INFO}<step><id>s1</id><step><id>s2</id></step></step>"
    f"<subSection><name>sub</name>{INFO}</subSection></commonSetup>"
    f"<testcase><initinfo><name>T</name>{INFO}</initinfo><X><result>passed</result><name>X</name>{INFO}</X>"
    f"<subtest><initinfo><name>A</name>{INFO}</initinfo><A1><result/><name>A1</name>{INFO}</A1></subtest>"
    f"</testcase><commonCleanup><name>cleanup</name>{INFO}</commonCleanup>"
    "<summary><pass>1</pass><skip>0</skip></summary></testscript></jobexecution></testsuite></report>")

LEGACY_ORDER = [
    ("get_root", ()),
    ("_parse_job_info", ("XmlDocument",)),
    ("_parse_job_summary", ("XmlDocument",)),
    ("_parse_summary", ("testsuite",)),
    ("_parse_job", ("XmlDocument",)),
    ("_parse_script_info", ("testscript",)),
    ("_parse_script", ("testscript",)),
    ("_parse_common_section", ("commonSetup", "commonSetup", "1", [1])),
    ("_parse_section", ("commonSetup", False, "1", "commonSetup", [1])),
    ("_parse_init_info", ("commonSetup", "commonSetup")),
    ("_parse_step_info", ("step",)),
    ("_parse_step_info", ("step",)),
    ("_parse_section", ("subSection", False, "2", "subsection", [1, 2])),
    ("_parse_init_info", ("subSection", "subsection")),
    ("_parse_testcase", ("testcase", "1", [1])),
    ("_parse_section", ("testcase", True, "1", "testcase", [1])),
    ("_parse_init_info", ("initinfo", "testcase")),
    ("_parse_subtest", ("subtest", "4", [1, 4])),
    ("_parse_section", ("subtest", True, "4", "subtest", [1, 4])),
    ("_parse_init_info", ("initinfo", "subtest")),
    ("_parse_testsections", ("subtest", "5", [1, 4, 5])),
    ("_parse_section", ("A1", False, "5", "testsection", [1, 4, 5])),
    ("_parse_init_info", ("A1", "testsection")),
    ("_parse_testsections", ("testcase", "4", [1, 4])),
    ("_parse_section", ("X", False, "4", "testsection", [1, 4])),
    ("_parse_init_info", ("X", "testsection")),
    ("_parse_common_section", ("commonCleanup", "commonCleanup", "1", [1])),
    ("_parse_section", ("commonCleanup", False, "1", "commonCleanup", [1])),
    ("_parse_init_info", ("commonCleanup", "commonCleanup")),
    ("_parse_summary", ("testscript",)),
]


@all_steps_of(LEGACY_ORDER)
def test_legacy_xml_steps_replaced_by_a_subclass_are_called_in_order(tmp_path, run, steps):
    check_steps(run, VeltaXMLResultParser, archive_holding(tmp_path, {"ResultsDetails.xml": LEGACY}), LEGACY_ORDER,
                steps)


RAW_ORDER = [("_parse_job_info", ("raw",)), ("_parse_job", ()), ("_parse_job_summary", ())]


@all_steps_of(RAW_ORDER)
def test_raw_steps_replaced_by_a_subclass_are_called_in_order(tmp_path, run, steps):
    check_steps(run, RawReader, archive_holding(tmp_path, {}), RAW_ORDER, steps)


def test_the_base_parse_indexes_through_the_reader(tmp_path, run):
    check_steps(run, RawReader, archive_holding(tmp_path, {}), [("prepare_sections", ())], ["prepare_sections"])


ROBOT_STATUS = '<status status="PASS" starttime="20240102 14:15:16.123" endtime="20240102 14:15:18.623"/>'
ROBOT = ('<robot><suite id="s1" name="Suite" source="/t/s.robot">'
         f'<test id="s1-t1" name="t1"><kw name="K1"><doc>documented</doc>{ROBOT_STATUS}</kw>'
         f'<kw name="K2">{ROBOT_STATUS}</kw>{ROBOT_STATUS}</test>'
         f'<test id="s1-t2" name="t2">{ROBOT_STATUS}</test>{ROBOT_STATUS}</suite>'
         '<statistics><total><stat pass="2" fail="0">All Tests</stat></total>'
         '<suite><stat id="s1" pass="2" fail="0">Suite</stat></suite></statistics></robot>')

ROBOT_ORDER = [
    ("get_root", ()),
    ("_parse_job_info", ("_ElementTree", "robot")),
    ("_parse_job", ("_ElementTree",)),
    ("_parse_script_info", ("suite Suite",)),
    ("_parse_script", ("suite Suite",)),
    ("_parse_testcase", ("test t1", "1", [1])),
    ("_parse_section", ("test t1", "1", "testcase", [1])),
    ("_parse_init_info", ("test t1", "testcase")),
    ("_parse_testsections", ("test t1", "2", [1, 2])),
    ("_parse_section", ("kw K1", "2", "testsection", [1, 2])),
    ("_parse_init_info", ("kw K1", "testsection")),
    ("_parse_testcase", ("test t2", "1", [1])),
    ("_parse_section", ("test t2", "1", "testcase", [1])),
    ("_parse_init_info", ("test t2", "testcase")),
    ("_parse_testsections", ("test t2", "4", [1, 4])),
    ("_parse_script_summary", ("statistics", "s1")),
    ("_parse_job_summary", ("_ElementTree",)),
    ("_parse_summary", ("statistics",)),
]


@all_steps_of(ROBOT_ORDER)
def test_robot_steps_replaced_by_a_subclass_are_called_in_order(tmp_path, run, steps):
    check_steps(run, RobotReader, archive_holding(tmp_path, {"output.xml": ROBOT}), ROBOT_ORDER, steps)


def clean_logfile():
    return {"name": "TaskLog.clean", "begin": 1, "size": 5, "begin_lines": 1, "size_lines": 2}


def clean_part(**extra):
    return dict({"starttime": "s", "stoptime": "e", "runtime": "1s", "result": "passed", "logfile": clean_logfile()},
                **extra)


CLEAN = {"initinfo": {"resultid": "R", "submitter": "a", "cli": "c", "host": "h", "testbed_name": "tb"},
         "starttime": "s", "stoptime": "e", "runtime": "1s", "result": "passed", "logfile": clean_logfile(),
         "summary": {"pass": 2, "fail": 0, "total": 2},
         "tasks": {"T1": clean_part(devices={"R1": clean_part(steps={"a": clean_part(name="a"),
                                                                     "b": clean_part(name="b")}),
                                             "R2": clean_part()},
                                    summary={"pass": 2, "fail": 0})}}

CLEAN_ORDER = [
    ("get_yaml_data", ()),
    ("_parse_job_info", ("dict", "purgana")),
    ("_parse_job", ("dict",)),
    ("_parse_script_info", ("T1",)),
    ("_parse_script", ("T1", "dict")),
    ("_parse_testcase", ("R1", "dict", "1", [1])),
    ("_parse_section", ("R1", "dict", True, "1", "testcase", [1])),
    ("_parse_init_info", ("R1", "dict", "testcase")),
    ("_parse_step_info", ("a", "dict", "dict")),
    ("_parse_step_info", ("b", "dict", "dict")),
    ("_parse_testcase", ("R2", "dict", "1", [1])),
    ("_parse_section", ("R2", "dict", True, "1", "testcase", [1])),
    ("_parse_init_info", ("R2", "dict", "testcase")),
    ("_parse_script_summary", ("dict",)),
    ("_parse_job_summary", ("dict",)),
    ("_parse_summary", ("dict",)),
]


@all_steps_of(CLEAN_ORDER)
def test_clean_run_steps_replaced_by_a_subclass_are_called_in_order(tmp_path, run, steps):
    archive = archive_holding(tmp_path, {"CleanResultsDetails.yaml": yaml.safe_dump(CLEAN, sort_keys=False)})
    check_steps(run, PurganaReader, archive, CLEAN_ORDER, steps)


NATIVE_TIMES = {"starttime": "2024-01-02 03:04:05", "stoptime": "2024-01-02 03:04:06", "runtime": 1.0}
NATIVE = {"report": dict(
    NATIVE_TIMES, name="nightly", id="nightly-1", submitter="ada", summary={"passed": 1},
    plugins={"pre": [{"name": "P", "summary": {"passed": 1}}]},
    tasks=[{"id": "T1", "name": "t", "type": "Task", "summary": {"passed": 1},
            "processors": {"pre": [dict(NATIVE_TIMES, name="proc", type="Processor")]},
            "sections": [dict(NATIVE_TIMES, type="Section", name="s1",
                              sections=[dict(NATIVE_TIMES, type="Section", name="s2")])]}])}

NATIVE_ORDER = [
    ("_parse_job_info", ("dict",)),
    ("_parse_job_summary", ("dict",)),
    ("_parse_summary", ("dict",)),
    ("_parse_job", ("dict",)),
    ("_parse_job_plugins", ("dict",)),
    ("_parse_summary", ("dict",)),
    ("_parse_script_info", ("dict",)),
    ("_parse_script", ("dict",)),
    ("_flat_sections", ("dict", ("parent_dict", "dict"))),
    ("_parse_processor", (["dict"], "dict")),
    ("_flat_sections", ("dict", ("parent_dict", "dict"))),
    ("_parse_section", ("dict", ("parent_dict", "dict"))),
    ("_parse_processor", (None, "dict")),
    ("_flat_sections", ("dict", ("parent_dict", "dict"))),
    ("_parse_section", ("dict", ("parent_dict", "dict"))),
    ("_parse_processor", (None, "dict")),
    ("_parse_processor", (None, "dict")),
    ("_parse_processor", (None, "dict")),
    ("_parse_processor", (None, "dict")),
    ("_parse_summary", ("dict",)),
]


@pytest.mark.parametrize("name, text, load", [("results.json", json.dumps(NATIVE), "get_json_data"),
                                              ("results.yaml", yaml.safe_dump(NATIVE), "get_yaml_data")],
                         ids=["json", "yaml"])
@all_steps_of(NATIVE_ORDER + [("get_json_data", ()), ("get_yaml_data", ())])
def test_native_steps_replaced_by_a_subclass_are_called_in_order(tmp_path, run, steps, name, text, load):
    order = [(load, ())] + NATIVE_ORDER
    check_steps(run, YamlResultParser, archive_holding(tmp_path, {name: text}), order, steps)
