"""RobotReader: suite, test and documented-keyword records."""
import asyncio

import pytest
from lxml import etree

from robot_docs import case, document, kw, statistics, status, suite
from vyrex.log.commands.parser.robot_reader import RobotReader

SCRIPT_KEYS = ["start_time", "stop_time", "run_time", "section_name", "section_id", "section_type", "log_file",
               "log_start", "log_size", "result", "description", "parent_id", "parents", "source_file",
               "source_line", "sequence_number", "id"]
SECTION_KEYS = ["parent_id", "start_time", "stop_time", "run_time", "result", "parents", "sequence_number", "id",
                "section_name", "section_id", "section_type", "description", "log_file", "log_start", "log_size",
                "source_file", "source_line"]
TIMES = {"start_time": "2024-01-02 14:15:16.123000", "stop_time": "2024-01-02 14:15:18.623000",
         "run_time": "0:00:02.500000"}
NO_LOG = {"log_file": "", "log_start": 0, "log_size": 0}


def sections(reader, task=0):
    return reader.results["scripts"][task]["sections"]


def test_suite_tests_and_documented_keywords_in_preorder(parse):
    first = case("s1-t1", id="s1-t1", doc="First test.", body=(
        kw("Open", doc="Opens it.") + kw("Plain") + kw("Close", doc="Closes it.", word="FAIL")))
    second = case("s1-t2", id="s1-t2", word="FAIL")
    reader = parse(document(suite(first + second, name="Demo", source="/r/demo.robot")))
    records = sections(reader)
    assert [list(r) for r in records] == [SCRIPT_KEYS] + [SECTION_KEYS] * 4
    assert records[0] == {**TIMES, "section_name": "Demo", "section_id": "s1", "section_type": "testscript",
                          **NO_LOG, "result": "failed", "description": "", "parent_id": None, "parents": [],
                          "source_file": "/r/demo.robot", "source_line": 0, "sequence_number": 1, "id": "1"}

    def section(number, parent, parents, name, sid, kind, result, description):
        return {"parent_id": parent, **TIMES, "result": result, "parents": parents, "sequence_number": number,
                "id": str(number), "section_name": name, "section_id": sid, "section_type": kind,
                "description": description, **NO_LOG, "source_file": "", "source_line": 0}

    assert records[1:] == [
        section(2, "1", [1], "s1-t1", "s1-t1", "testcase", "passed", "First test."),
        section(3, "2", [1, 2], "Open", "Open", "testsection", "passed", "Opens it."),
        section(4, "2", [1, 2], "Close", "Close", "testsection", "failed", "Closes it."),
        section(5, "1", [1], "s1-t2", "s1-t2", "testcase", "failed", ""),
    ]
    # The keywords of one test share the one list of ancestors.
    assert records[2]["parents"] is records[3]["parents"]
    assert set(reader.sections_dict) == {"1", "2", "3", "4", "5"}


def test_numbering_runs_on_across_suites(parse):
    stats = statistics(suites='<stat id="s1" pass="1" fail="0">a</stat><stat id="s2" pass="1" fail="0">b</stat>')
    reader = parse(document(suite(case("a", id="t1", body=kw("K", doc="d"))) +
                            suite(case("b", id="t2"), id="s2"), stats))
    second = sections(reader, 1)
    assert [(r["sequence_number"], r["parent_id"], r["parents"]) for r in second] == [
        (4, None, []), (5, "4", [4])]


@pytest.mark.parametrize("word, result", [
    ("PASS", "passed"), ("FAIL", "failed"), ("SKIP", "SKIP"), ("NOT RUN", "NOT RUN"), ("pass", "pass"),
    (None, ""),
])
def test_status_words(parse, word, result):
    reader = parse(document(suite(case("t", id="t1", word=word))))
    assert sections(reader)[1]["result"] == result


def test_records_fall_back_where_the_format_allows(parse):
    body = (kw("Empty doc", doc="") +
            kw("Wrapper", body=kw("Inner", doc="nested")) +
            "<!-- a comment among the keywords -->" +
            '<kw name="No status"><doc>x</doc><status starttime="20240102 14:15:16.123" '
            'endtime="20240102 14:15:18.623"/></kw>')
    reader = parse(document(suite(case("No id", body=body, doc="Own doc") + "<doc>suite doc</doc>")))
    records = sections(reader)
    assert [(r["section_name"], r["section_id"], r["section_type"], r["description"], r["result"])
            for r in records] == [
        ("Suite", "s1", "testscript", "", "failed"),
        ("No id", "No id", "testcase", "Own doc", "passed"),
        ("Empty doc", "Empty doc", "testsection", "", "passed"),
        ("No status", "No status", "testsection", "x", ""),
    ]


def test_nested_suites_give_only_the_suite_record(parse):
    inner = suite(case("deep", id="s1-s1-t1"), id="s1-s1", name="Inner")
    reader = parse(document(suite(inner)))
    assert len(reader.results["scripts"]) == 1
    assert [r["section_type"] for r in sections(reader)] == ["testscript"]


@pytest.mark.parametrize("doc, error", [
    (suite(id=None), KeyError),
    (suite(name=None), KeyError),
    (suite(source=None), KeyError),
    (suite('<test id="t1">' + status() + "</test>"), KeyError),                  # test without name
    (suite(case("t", id="t1").replace(status(), "")), ValueError),               # test without status
    (suite(case("t", id="t1", body='<kw><doc>d</doc>' + status() + "</kw>")), KeyError),  # keyword without name
    (suite(case("t", id="t1").replace(".623", "")), ValueError),                 # stamp without fraction
])
def test_malformed_records_fail_the_parse(parse, doc, error):
    with pytest.raises(error):
        parse(document(doc))


def test_section_methods_on_single_elements(archive):
    reader = RobotReader(archive)
    test = etree.fromstring(case("T", id="t9", doc="D", body=kw("K", doc="kd") + kw("U")))
    records = reader._parse_testcase(test, "7", [7])
    assert [(r["id"], r["parent_id"], r["parents"], r["section_type"]) for r in records] == [
        ("1", "7", [7], "testcase"), ("2", "1", [7, 1], "testsection")]
    assert reader._parse_init_info(test) == {
        "section_name": "T", "section_id": "t9", "section_type": "testsection", "description": "D", **NO_LOG,
        "source_file": "", "source_line": 0}
    record = reader._parse_section(test, "1", "testcase", [1])
    assert (record["sequence_number"], record["section_type"]) == (3, "testcase")
    assert [r["section_name"] for r in reader._parse_testsections(test, "3", [1, 3])] == ["K"]
    assert reader._parse_script_info(etree.fromstring(suite())) == {
        "task_id": "s1", "name": "Suite", "path": "/tests/suite.robot"}


RICH_SUITE = suite(
    case("Ünïcode &amp; more", id="t1", doc="plain <![CDATA[and <cdata>]]> text", body=(
        kw("First", doc="one") +
        "<!-- between keywords --><?pi data?>" +
        '<x:kw xmlns:x="urn:other" name="Namespaced"><doc>ns</doc>' + status() + "</x:kw>" +
        '<kw name="Mixed"><msg>m</msg><doc><b>bold</b> tail</doc>' + status(word="FAIL") + "</kw>" +
        kw("Last", doc="")
    )) +
    case("Second", id="t2", body='<kw name="Status first">' + status(word="SKIP") + "<doc>d</doc></kw>"),
)


@pytest.mark.parametrize("doctype", ["", '<!DOCTYPE robot [<!ATTLIST kw library CDATA "BuiltIn">]>\n'])
def test_whole_job_and_single_suite_readings_agree(archive, write_output, doctype):
    write_output(document(RICH_SUITE).replace("<robot", doctype + "<robot", 1))
    whole = asyncio.run(RobotReader(archive).parse())
    single = RobotReader(archive)
    suite_element = single.get_root().getroot().find("suite")
    # key order included
    assert ([list(r.items()) for r in whole.results["scripts"][0]["sections"]] ==
            [list(r.items()) for r in single._parse_script(suite_element)])
    records = whole.results["scripts"][0]["sections"]
    assert [(r["section_name"], r["description"], r["result"]) for r in records] == [
        ("Suite", "", "failed"),
        ("Ünïcode & more", "plain and <cdata> text", "passed"),
        ("First", "one", "passed"),
        ("Namespaced", "ns", "passed"),  # any element with a doc child counts
        ("Mixed", "", "failed"),
        ("Last", "", "passed"),
        ("Second", "", "passed"),
        ("Status first", "d", "SKIP"),
    ]


def varied_case(n):
    """Test `n` of a long suite: its keyword count, documentation, status place and spacing vary with `n`."""
    keywords = "".join(
        kw(f"K{n}.{k}", doc=None if (n + k) % 3 == 0 else f"doc {n}.{k}", word="FAIL" if k == n % 5 else "PASS",
           body="<msg>m</msg>\n<arg>a</arg>" if k % 2 else "")
        + ("\n  <!-- c -->\n" if (n + k) % 4 == 0 else "")
        for k in range(n % 8))
    if n % 6 == 0:  # status before the keywords
        return f'<test name="T{n}" id="t{n}">{status(word="FAIL")}\n{keywords}<doc>Test {n}.</doc></test>\n'
    return case(f"T{n}", id=f"t{n}", doc=None if n % 2 else f"Test {n}.", body=keywords) + "\n"


def test_long_suites_read_as_one_test_after_another(archive, write_output):
    # Tests of many shapes, far more than the walk reads side by side and not
    # a multiple of it, in two suites: every record as the element API reads
    # the suite, key order included.
    long_suites = (suite("".join(varied_case(n) for n in range(1, 150)), id="s1")
                   + suite("".join(varied_case(n) for n in range(150, 187)), id="s2", name="Other"))
    write_output(document(long_suites))
    whole = asyncio.run(RobotReader(archive).parse())
    single = RobotReader(archive)
    for task, suite_element in enumerate(single.get_root().getroot().findall("suite")):
        assert ([list(r.items()) for r in whole.results["scripts"][task]["sections"]] ==
                [list(r.items()) for r in single._parse_script(suite_element)])
    names = [r["section_name"] for r in whole.results["scripts"][0]["sections"]]
    assert names[:7] == ["Suite", "T1", "K1.0", "T2", "K2.0", "T3", "K3.1"]
