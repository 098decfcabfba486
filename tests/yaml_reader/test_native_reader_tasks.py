"""Task entries, task records and job and task plug-ins of the native reader."""
import pytest

from native_docs import numbering, plugin, processor, report, section, task


def job(reader, **keys):
    reader._parse_job(report(**keys))
    return reader.results["scripts"]


def test_task_record_with_every_key(reader):
    element = task(id="T7", name="check_bgp", testscript="/suite/check_bgp.py",
                   starttime="2024-01-02 03:04:05.5", stoptime="2024-01-02 03:04:09.5",
                   runtime=4.0, script_type="pyats", logfile="TaskLog.check_bgp",
                   result={"value": "passed", "reason": "ok", "data": {"n": 1}},
                   description="BGP checks", fullid="suite.T7", testscript_hash="h1",
                   params={"p": 1}, extra={"e": 2}, xref={"git": {"sha": "f00"}})
    records = reader._parse_script(element)
    assert list(records[0].items()) == [
        ("start_time", "2024-01-02T03:04:05.5"), ("stop_time", "2024-01-02T03:04:09.5"),
        ("run_time", 4.0), ("section_name", "check_bgp"), ("section_id", "T7"),
        ("section_type", "testscript"), ("testscript_type", "pyats"),
        ("log_file", "TaskLog.check_bgp"), ("log_start", 0), ("log_size", -1),
        ("result", "passed"), ("result_reason", "ok"), ("result_data", {"n": 1}),
        ("description", "BGP checks"), ("parent_id", None), ("parents", []),
        ("fullid", "suite.T7"), ("source_file", "/suite/check_bgp.py"), ("source_line", 0),
        ("source_hash", "h1"), ("sequence_number", 1), ("id", "1"), ("params", {"p": 1}),
        ("extra", {"e": 2}), ("git_info", {"sha": "f00"}), ("processors", {}),
    ]


def test_task_record_defaults(reader):
    element = {"id": "T1", "name": "probe", "type": "Task", "result": "passed",
               "script_type": "", "xref": {}}
    (record,) = reader._parse_script(element)
    assert list(record.items()) == [
        ("start_time", ""), ("stop_time", ""), ("run_time", ""), ("section_name", "probe"),
        ("section_id", "T1"), ("section_type", "testscript"), ("log_file", ""),
        ("log_start", 0), ("log_size", -1), ("result", ""), ("description", ""),
        ("parent_id", None), ("parents", []), ("fullid", "T1"), ("source_file", ""),
        ("source_line", 0), ("sequence_number", 1), ("id", "1"), ("params", None),
        ("extra", None), ("processors", {}),
    ]


def test_plugin_records_of_job_and_task(reader):
    scripts = job(reader, plugins={"pre": [plugin(
        "clean", id="P1", logfile="TaskLog.clean", description="wipe", testscript="/p.py",
        result={"value": 0}, params=[1], extra={"x": 1}, sections=[section("wipe")])]},
        tasks=[task(plugins={"pre": [plugin("snap", type="PreTaskPlugin", fullid="T1.snap")]})])
    job_plugin, task_plugin = scripts[0]["sections"][0], scripts[1]["sections"][1]
    assert list(job_plugin.items()) == [
        ("start_time", "2024-01-02T03:00:00"), ("stop_time", "2024-01-02T03:00:01"),
        ("run_time", 1.0), ("section_name", "clean"), ("section_id", "P1"),
        ("section_type", "prejobplugin"), ("log_file", "TaskLog.clean"), ("log_start", 0),
        ("log_size", -1), ("result", "0"), ("result_reason", None), ("result_data", None),
        ("description", "wipe"), ("parents", []), ("parent_id", None), ("fullid", "P1"),
        ("source_file", "/p.py"), ("source_line", 0), ("sequence_number", 1), ("steps", []),
        ("params", [1]), ("extra", {"x": 1}), ("id", "1"),
    ]
    assert list(task_plugin.items()) == [
        ("start_time", "2024-01-02T03:00:00"), ("stop_time", "2024-01-02T03:00:01"),
        ("run_time", 1.0), ("section_name", "snap"), ("section_id", "snap"),
        ("section_type", "pretaskplugin"), ("log_file", ""), ("log_start", 0),
        ("log_size", -1), ("result", ""), ("description", ""), ("parents", [3]),
        ("parent_id", "3"), ("fullid", "T1.snap"), ("source_file", ""), ("source_line", 0),
        ("sequence_number", 4), ("steps", []), ("params", None), ("extra", None), ("id", "4"),
    ]


def test_job_layout_and_numbering_across_entries(reader):
    scripts = job(
        reader,
        plugins={"pre": [plugin("clean", logfile="TaskLog.clean", sections=[section("wipe")]),
                         plugin("mark", summary={"passed": 1})],
                 "post": [plugin("collect", type="PostJobPlugin", summary={},
                                 sections=[section("gather")])]},
        tasks=[task(sections=[section("setup")], testscript="/suite/check_bgp.py")])
    assert [entry["meta"] for entry in scripts] == [
        {"task_id": "clean", "name": "TaskLog.clean", "path": ""},
        {"task_id": "mark", "name": "", "path": ""},
        {"task_id": "T1", "name": "check_bgp.py", "path": "/suite"},
        {"task_id": "collect", "name": "", "path": ""},
    ]
    assert [list(entry) for entry in scripts] == [
        ["meta", "sections"], ["meta", "summary"], ["meta", "sections", "summary"],
        ["meta", "sections"]]
    assert scripts[1]["summary"]["total_tasks"] == 1
    assert [[r["sequence_number"] for r in entry.get("sections", [])] for entry in scripts] == [
        [1, 2], [], [3, 4], [5, 6]]
    assert list(reader.results) == ["scripts"]


def test_empty_job(reader):
    assert job(reader) == []
    assert reader._sequence_number == 0


def test_task_list_order(reader):
    element = task(
        plugins={"pre": [plugin("snap", type="PreTaskPlugin", sections=[section("snap-1")])],
                 "post": [plugin("diff", type="PostTaskPlugin")]},
        processors={"pre": [processor("pre-proc")], "post": [processor("post-proc")]},
        sections=[section("setup", sections=[section("inner")]), section("test")])
    records = reader._parse_script(element)
    assert numbering(records) == [
        ("check_bgp", 1, "1", None, []),
        ("snap", 2, "2", "1", [1]),
        ("snap-1", 3, "3", "2", [1, 2]),
        ("pre-proc", 4, "4", "1", [1]),
        ("setup", 5, "5", "1", [1]),
        ("inner", 6, "6", "5", [1, 5]),
        ("test", 7, "7", "1", [1]),
        ("post-proc", 8, "8", "1", [1]),
        ("diff", 9, "9", "1", [1]),
    ]
    assert records[0]["processors"] == {}


@pytest.mark.parametrize("summary, pluginsummary, expected_total", [
    ({"passed": 0}, {"passed": 3}, 3),
    ({"passed": 0}, None, 0),          # no usable plug-in summary: the task keeps its own
    ({"passed": 2}, {"passed": 3}, 2),
])
def test_task_summary_fallback(reader, summary, pluginsummary, expected_total):
    element = task(summary=summary)
    if pluginsummary is not None:
        element["pluginsummary"] = pluginsummary
    (entry,) = job(reader, tasks=[element])
    assert entry["summary"]["total_tasks"] == expected_total


@pytest.mark.parametrize("name, testscript, meta_name, path", [
    ("check_bgp", "/suite/bgp/check_bgp.py", "check_bgp.py", "/suite/bgp"),
    ("check_bgp.py", "check_bgp.py", "check_bgp.py", ""),
    ("CHECK.PY", None, "CHECK.PY.py", ""),
])
def test_task_meta(reader, name, testscript, meta_name, path):
    element = task(id=7, name=name)
    if testscript is not None:
        element["testscript"] = testscript
    assert reader._parse_script_info(element) == {"task_id": 7, "name": meta_name, "path": path}


@pytest.mark.parametrize("keys, section_id, fullid", [
    ({}, "T1", "T1"),
    ({"fullid": "suite.T1"}, "T1", "suite.T1"),
    ({"fullid": "", "id": None}, None, None),
])
def test_task_ids(reader, keys, section_id, fullid):
    (record,) = reader._parse_script(task(**keys))
    assert (record["section_id"], record["fullid"]) == (section_id, fullid)


def test_task_without_id_is_named_by_its_name(reader):
    element = task()
    del element["id"]
    (record,) = reader._parse_script(element)
    assert (record["section_id"], record["fullid"]) == ("check_bgp", "check_bgp")


def test_plugin_walk_reads_post_processors_only(reader):
    element = plugin("snap", type="PreTaskPlugin",
                     processors={"pre": [processor("never")], "post": [processor("after")]},
                     sections=[section("s1")])
    records = reader._parse_top_level_plugin(element)
    assert numbering(records) == [
        ("snap", 1, "1", None, []), ("s1", 2, "2", "1", [1]), ("after", 3, "3", "1", [1])]
    assert "processors" not in records[0]
    assert element["processors"]["pre"] == [processor("never")]


def test_plugin_without_sections_reads_no_processors(reader):
    element = plugin("snap", processors={"post": [processor("after")]})
    assert numbering(reader._parse_top_level_plugin(element)) == [("snap", 1, "1", None, [])]


def test_plugin_whose_type_does_not_pass_gets_a_second_record(reader):
    element = plugin("tidy", type="Cleanup", processors={"pre": [processor("p")]},
                     sections=[section("s1")])
    records = reader._parse_top_level_plugin(element)
    assert numbering(records) == [
        ("tidy", 1, "1", None, []), ("tidy", 2, "2", "1", [1]), ("p", 3, "3", "2", [1, 2]),
        ("s1", 4, "4", "2", [1, 2])]
    assert records[1]["section_type"] == "cleanup"


def test_task_whose_type_is_not_exactly_task_gets_a_second_record(reader):
    element = task(type="task", starttime="", stoptime="", runtime=2.0,
                   processors={"pre": [processor("p")]}, sections=[section("s")])
    records = reader._parse_script(element)
    assert numbering(records) == [
        ("check_bgp", 1, "1", None, []), ("check_bgp", 2, "2", "1", [1]),
        ("p", 3, "3", "2", [1, 2]), ("s", 4, "4", "2", [1, 2])]
    assert "processors" not in records[0] and records[1]["processors"] == {}


def without(mapping, key):
    del mapping[key]
    return mapping


@pytest.mark.parametrize("element, error", [
    (without(task(), "id"), KeyError("id")),
    (without(task(), "name"), KeyError("name")),
    (without(task(), "summary"), KeyError("summary")),
    (without(task(), "type"), KeyError("type")),
    (task(plugins={"pre": [without(plugin("p"), "runtime")]}), KeyError("runtime")),
    (task(plugins={"post": [without(plugin("p"), "type")]}), KeyError("type")),
    (task(name=5), AttributeError),
    (task(plugins=["p"]), AttributeError),
])
def test_task_failures(reader, element, error):
    expected = error if isinstance(error, type) else type(error)
    with pytest.raises(expected) as raised:
        job(reader, tasks=[element])
    if not isinstance(error, type):
        assert raised.value.args == error.args


@pytest.mark.parametrize("missing", ["starttime", "stoptime", "runtime", "name", "type"])
def test_plugin_record_needs_its_keys(reader, missing):
    element = plugin("p", sections=[section("s")])
    del element[missing]
    with pytest.raises(KeyError) as raised:
        job(reader, plugins={"pre": [element]})
    assert raised.value.args == (missing,)


def test_counter_keeps_the_records_made_before_a_failure(reader):
    broken = section("broken")
    del broken["name"]
    with pytest.raises(KeyError, match="name"):
        reader._parse_script(task(sections=[section("fine"), broken]))
    assert reader._sequence_number == 2
    assert [r["sequence_number"] for r in reader._parse_script(task(id="T2"))] == [3]
