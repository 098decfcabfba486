"""Section records, the two pre-order walks and processor records of the native reader."""
import pytest
import yaml

from native_docs import numbering, processor, section, task

TASK_RECORD = {"sequence_number": 1, "id": "1", "parents": [], "fullid": "T1"}


def parent(**keys):
    return {**TASK_RECORD, **keys}


def test_numbering_example(reader):
    element = task(sections=[section("outer", sections=[
        section("inner", processors={"pre": [processor("pre-inner")]})])])
    records = reader._parse_script(element)
    assert numbering(records) == [
        ("check_bgp", 1, "1", None, []),
        ("outer", 2, "2", "1", [1]),
        ("inner", 3, "3", "2", [1, 2]),
        ("pre-inner", 4, "4", "3", [1, 2, 3]),
    ]
    assert [r["fullid"] for r in records] == ["T1", "T1.outer", "T1.outer.inner",
                                              "T1.outer.inner.pre-inner"]


def test_section_record_with_every_key(reader):
    element = section("verify", type="TestCase", id="tc1", fullid="suite.verify",
                      result={"value": 1, "reason": "r", "data": "d"},
                      logs={"file": "TaskLog.T1", "begin": 120, "size": 64},
                      xref={"file": "t.py", "line": 42, "source_hash": "h", "git": "g"},
                      description="checks", details=["x"], extra={"e": 1},
                      testcase_type="negative")
    record = reader._parse_section(element, parent_dict=parent())
    assert list(record.items()) == [
        ("result", 1), ("result_reason", "r"), ("result_data", "d"),
        ("log_file", "TaskLog.T1"), ("log_start", 120), ("log_size", 64),
        ("source_file", "t.py"), ("source_line", 42), ("source_hash", "h"), ("git_info", "g"),
        ("start_time", "2024-01-02T03:04:05.000100"), ("stop_time", "2024-01-02T03:04:06.000200"),
        ("run_time", 1.0), ("description", "checks"), ("parents", [1]), ("details", ["x"]),
        ("extra", {"e": 1}), ("section_type", "testcase"), ("section_id", "tc1"),
        ("section_name", "verify"), ("testcase_type", "negative"), ("fullid", "suite.verify"),
        ("parent_id", "1"), ("sequence_number", 1), ("id", "1"),
    ]


def test_section_record_defaults_without_parent(reader):
    element = section("setup", result="passed", logs={}, xref={}, testcase_type="x")
    record = reader._parse_section(element)
    assert list(record.items()) == [
        ("result", ""), ("start_time", "2024-01-02T03:04:05.000100"),
        ("stop_time", "2024-01-02T03:04:06.000200"), ("run_time", 1.0), ("description", ""),
        ("parents", []), ("details", None), ("extra", None), ("section_type", "section"),
        ("section_id", "setup"), ("section_name", "setup"), ("fullid", ""),
        ("sequence_number", 1), ("id", "1"),
    ]


@pytest.mark.parametrize("logs, expected", [
    ({"file": "TaskLog.T1"}, {"log_file": "TaskLog.T1", "log_start": 0, "log_size": -1}),
    ("TaskLog.T1", {}),
    (None, {}),
])
def test_section_log_keys(reader, logs, expected):
    record = reader._parse_section(section("s", logs=logs), parent())
    assert {k: record[k] for k in record if k.startswith("log_")} == expected


@pytest.mark.parametrize("xref, expected", [
    ({"git": "g"}, {"source_file": "", "source_line": 0}),
    ({"line": 3, "source_hash": ""}, {"source_file": "", "source_line": 3}),
])
def test_section_source_keys(reader, xref, expected):
    record = reader._parse_section(section("s", xref=xref), parent())
    assert {k: record[k] for k in ("source_file", "source_line")} == expected


@pytest.mark.parametrize("type_, keeps_testcase_type", [
    ("TestCase", True), ("testcase", True), ("Section", False)])
def test_testcase_type_only_on_test_cases(reader, type_, keeps_testcase_type):
    record = reader._parse_section(section("s", type=type_, testcase_type="neg"), parent())
    assert ("testcase_type" in record) is keeps_testcase_type


@pytest.mark.parametrize("type_, passes", [
    ("Task", True), ("task", False), ("TASK", False), ("PreJobPlugin", True),
    ("postjobplugin", True), ("STANDALONE", True), ("PreTaskPlugin", False), ("Section", False),
])
def test_task_body_walk_pass_through(reader, type_, passes):
    reader._sequence_number = 1  # the task record took 1
    element = section("body", type=type_, sections=[section("child")])
    records = reader._flat_sections(element, parent_dict=parent())
    names = [r["section_name"] for r in records]
    assert names == (["child"] if passes else ["body", "child"])
    assert records[-1]["parents"] == ([1] if passes else [1, 2])


@pytest.mark.parametrize("type_, passes", [
    ("PreTaskPlugin", True), ("myPLUGIN", True), ("Standalone", True), ("Plugins", False),
    ("Task", False), ("Section", False),
])
def test_plugin_walk_pass_through(reader, type_, passes):
    element = section("body", type=type_, sections=[section("child")])
    records = reader._flat_plugin_sections(element, parent_dict=parent())
    assert [r["section_name"] for r in records] == (["child"] if passes else ["body", "child"])


def test_pass_through_sets_processors_on_the_parent_only_in_the_task_walk(reader):
    body = section("body", type="Task", processors={"pre": [processor("p")]})
    task_parent, plugin_parent = parent(), parent()
    assert numbering(reader._flat_sections(body, task_parent)) == [("p", 1, "1", "1", [1])]
    assert task_parent["processors"] == {}
    body["processors"]["pre"] = [processor("q")]
    assert reader._flat_plugin_sections(dict(body, type="APlugin"), plugin_parent) == []
    assert "processors" not in plugin_parent


def test_processors_surround_descendants(reader):
    element = section("outer", processors={"pre": [processor("a"), processor("b")],
                                           "post": [processor("z")]},
                      sections=[section("child", sections=[section("grandchild")])])
    records = reader._flat_sections(element, parent())
    assert [(r["section_name"], r["sequence_number"]) for r in records] == [
        ("outer", 1), ("a", 2), ("b", 3), ("child", 4), ("grandchild", 5), ("z", 6)]
    assert records[0]["processors"] == {}


@pytest.mark.parametrize("processors", [{}, {"pre": [], "post": None}, {"pre": None}])
def test_empty_processor_lists_take_no_numbers(reader, processors):
    records = reader._flat_sections(section("s", processors=processors), parent())
    assert [r["sequence_number"] for r in records] == [1]


@pytest.mark.parametrize("element", [None, [], ()])
def test_parse_processor_of_nothing(reader, element):
    assert reader._parse_processor(element, parent()) == {}
    assert reader._sequence_number == 0


def test_processor_record_is_rewritten_in_place(reader):
    item = {"returned": 5, "type": "PostProcessor", "name": "collect", "id": "c1",
            "starttime": "2024-01-02 03:04:05.000001", "runtime": 0.5,
            "logs": {"file": "TaskLog.T1", "size": 10},
            "result": {"value": "passed", "reason": "ok"}, "details": "d", "extra": {"x": 1}}
    items = [item]
    assert reader._parse_processor(items, parent(parents=[7], sequence_number=9, id="9",
                                                 fullid="T1.s")) is items
    assert list(item.items()) == [
        ("returned", 5), ("id", "1"), ("result", "passed"), ("details", "d"), ("extra", {"x": 1}),
        ("start_time", "2024-01-02T03:04:05.000001"), ("stop_time", ""), ("run_time", 0.5),
        ("log_file", "TaskLog.T1"), ("log_start", 0), ("log_size", 10), ("parent_id", "9"),
        ("parents", [7, 9]), ("result_reason", "ok"), ("result_data", None),
        ("section_type", "postprocessor"), ("section_name", "collect"), ("section_id", "c1"),
        ("sequence_number", 1), ("fullid", "T1.s.c1"),
    ]


@pytest.mark.parametrize("keys, parent_dict, expected", [
    ({"logs": "TaskLog.T1", "result": "passed"}, parent(),
     {"logs": "TaskLog.T1", "result": "", "parent_id": "1", "parents": [1], "fullid": "T1.p"}),
    ({"fullid": "own"}, None, {"parents": [], "fullid": "own"}),
    ({}, None, {"parents": [], "fullid": ""}),
    ({}, {"fullid": "X", "id": "4"}, {"parents": [], "fullid": "X.p"}),
])
def test_processor_parent_result_and_fullid(reader, keys, parent_dict, expected):
    item = {"name": "p", **keys}
    reader._parse_processor([item], parent_dict)
    assert {k: item[k] for k in expected} == expected
    assert "parent_id" in item if "parent_id" in expected else "parent_id" not in item


def test_processor_reached_twice_through_yaml_aliases_keeps_unique_records(reader):
    document = yaml.safe_load("""
        id: T1
        name: check_bgp
        type: Task
        processors:
          pre: &shared_list [&proc {type: Pre, name: snap, starttime: "2024-01-02 03:04:05"}]
          post: [*proc]
        sections:
          - {type: Section, name: s, starttime: '', stoptime: '', runtime: 1,
             processors: {pre: *shared_list}}
    """)
    records = reader._parse_script(document)
    assert numbering(records) == [
        ("check_bgp", 1, "1", None, []),
        ("snap", 2, "2", "1", [1]),
        ("s", 3, "3", "1", [1]),
        ("snap", 4, "4", "3", [1, 3]),
        ("snap", 5, "5", "1", [1]),
    ]
    assert len({id(r) for r in records}) == 5
    assert all(r["start_time"] == "2024-01-02T03:04:05" for r in records[1::2])
    assert records[1] is document["processors"]["pre"][0]


@pytest.mark.parametrize("element, error", [
    (section("s", xref=None), AttributeError),
    (section("s", xref=["f.py"]), AttributeError),
    (section("s", processors=None), AttributeError),
    (section("s", processors={"pre": [None]}), AttributeError),
    (section("s", logs={"begin": 0}), KeyError),
    (section("s", processors={"post": [{"logs": {"size": 1}}]}), KeyError),
    (section("s", type=3), AttributeError),
    (section("s", processors={"pre": [{"type": 3}]}), AttributeError),
])
def test_walk_failures(reader, element, error):
    with pytest.raises(error):
        reader._flat_sections(element, parent())


@pytest.mark.parametrize("missing", ["type", "name", "starttime", "stoptime", "runtime"])
def test_section_needs_its_keys(reader, missing):
    element = section("s")
    del element[missing]
    with pytest.raises(KeyError) as raised:
        reader._flat_sections(element, parent())
    assert raised.value.args == (missing,)


def test_pass_through_without_parent_record_fails(reader):
    with pytest.raises(TypeError):
        reader._flat_sections(section("s", type="Task"))


def test_deep_nesting_raises_recursion_error(reader):
    element = section("leaf")
    for depth in range(100_000):
        element = section(f"level-{depth}", sections=[element])
    with pytest.raises(RecursionError):
        reader._flat_sections(element, parent())


class Mapping(dict):
    """A mapping that is not a plain dict: every lookup goes through its methods."""


@pytest.mark.parametrize("shape", [
    dict,
    Mapping,
    lambda keys: {**keys, 7: "a key that is not text"},   # as YAML may load
])
def test_records_do_not_depend_on_the_mapping_type(reader, shape):
    element = shape(section("verify", type="TestCase", testcase_type="neg", id="v1",
                            result=shape({"value": "passed", "reason": "ok"}),
                            logs=shape({"file": "TaskLog.T1", "begin": 4}),
                            xref=shape({"file": "t.py", "line": 3, "git": "g"}),
                            description="d", details=[1], extra={"e": 1}))
    record = reader._parse_section(element, parent())
    assert list(record.items()) == [
        ("result", "passed"), ("result_reason", "ok"), ("result_data", None),
        ("log_file", "TaskLog.T1"), ("log_start", 4), ("log_size", -1),
        ("source_file", "t.py"), ("source_line", 3), ("git_info", "g"),
        ("start_time", "2024-01-02T03:04:05.000100"), ("stop_time", "2024-01-02T03:04:06.000200"),
        ("run_time", 1.0), ("description", "d"), ("parents", [1]), ("details", [1]),
        ("extra", {"e": 1}), ("section_type", "testcase"), ("section_id", "v1"),
        ("section_name", "verify"), ("testcase_type", "neg"), ("fullid", "T1.v1"),
        ("parent_id", "1"), ("sequence_number", 1), ("id", "1"),
    ]


@pytest.mark.parametrize("start, number", [
    (0, 1), (9, 10), (99, 100), (-3, -2), (2**70, 2**70 + 1), (1.5, 2.5)])
def test_numbers_continue_from_the_reader_counter(reader, start, number):
    reader._sequence_number = start
    record = reader._parse_section(section("s"))
    assert (record["sequence_number"], record["id"]) == (number, str(number))
    assert reader._sequence_number == number
