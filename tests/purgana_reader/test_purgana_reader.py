"""PurganaReader: job information, tasks, device and step records, summaries."""
import asyncio
import datetime
import threading

import pytest
import yaml

from clean_docs import device, initinfo, job, logfile, step, task
from vyrex.log.commands.parser.purgana_reader import PurganaReader

SUMMARY_KEYS = ["abort", "applicable_tasks", "block", "error", "fail", "never_ran", "pass", "passx", "skip",
                "total_tasks", "unknown"]
META_KEYS = ["suite_name", "result_id", "result_format", "submitter", "user", "cli", "start_time", "stop_time",
             "run_time", "testbed", "kyl_tree", "exec_host", "archive_location", "related_id", "component", "branch",
             "created_by", "job", "meta_info"]


def counters(**values):
    return dict.fromkeys(SUMMARY_KEYS, 0) | values


def test_one_task_one_device_two_steps(parse, archive):
    doc = job({"clean-1": task({"dev-a": device({"k1": step("erase"), "k2": step("reload", "failed")})})})
    reader = parse(doc)
    assert list(reader.results) == ["meta", "scripts", "summary"]
    (entry,) = reader.results["scripts"]
    assert list(entry) == ["meta", "sections", "summary"]
    assert entry["meta"] == {"task_id": "clean-1", "name": "clean-1", "path": ""}
    task_record, device_record, first, second = entry["sections"]
    assert task_record == {
        "start_time": "ts", "stop_time": "te", "run_time": "3s", "section_name": "clean-1",
        "section_id": "clean-1", "section_type": "testscript", "log_file": "TaskLog.clean", "log_start": 0,
        "log_size": 100, "log_start_line": 1, "log_size_line": 10, "result": "passed", "description": "",
        "parent_id": None, "parents": [], "source_file": "", "source_line": 0, "sequence_number": 1, "id": "1"}
    assert list(task_record) == [
        "start_time", "stop_time", "run_time", "section_name", "section_id", "section_type", "log_file",
        "log_start", "log_size", "log_start_line", "log_size_line", "result", "description", "parent_id",
        "parents", "source_file", "source_line", "sequence_number", "id"]
    assert list(device_record.items()) == [
        ("parent_id", "1"), ("start_time", "ds"), ("stop_time", "de"), ("run_time", "2s"), ("result", "passed"),
        ("parents", [1]), ("sequence_number", 2), ("id", "2"), ("section_id", "dev-a"), ("section_name", "dev-a"),
        ("section_type", "testcase"), ("description", ""), ("log_file", "TaskLog.clean"), ("log_start", 1),
        ("log_size", 50), ("log_start_line", 2), ("log_size_line", 5), ("source_file", ""), ("source_line", 0)]
    assert list(first.items()) == [
        ("start_time", "s-erase"), ("stop_time", "e-erase"), ("run_time", "1s"), ("result", "passed"),
        ("sequence_number", 3), ("id", "3"), ("section_name", "erase"), ("section_id", "erase"),
        ("parent_id", "2"), ("parents", [1, 2]), ("log_file", "TaskLog.clean"), ("log_start", 10),
        ("log_size", 5), ("log_line_start", 3), ("log_line_size", 2), ("source_file", ""), ("source_line", ""),
        ("section_type", "step")]
    assert (second["sequence_number"], second["parent_id"], second["parents"], second["result"]) == (
        4, "2", [1, 2], "failed")
    assert entry["summary"] == counters(**{"pass": 1, "total_tasks": 1, "applicable_tasks": 1})
    assert reader.results["summary"] == counters(**{"pass": 3, "fail": 1, "total_tasks": 5, "applicable_tasks": 5})
    assert list(reader.results["summary"]) == SUMMARY_KEYS
    assert set(reader.sections_dict) == {"1", "2", "3", "4"}


def test_job_information(parse, archive):
    meta = parse(job({})).results["meta"]
    assert list(meta) == META_KEYS
    assert meta == {
        "suite_name": "", "result_id": "RID", "result_format": "purgana", "submitter": "alice", "user": "bob",
        "cli": "clean --all", "start_time": "js", "stop_time": "je", "run_time": "9s", "testbed": "tb1",
        "kyl_tree": "", "exec_host": "exec1", "archive_location": str(archive.file), "related_id": "N/A",
        "component": "N/A", "branch": "N/A", "created_by": "", "job": "", "meta_info": {}}


@pytest.mark.parametrize("overrides, kwargs, expected", [
    ({"resultid": ...}, {"result_id": "MINE"}, {"result_id": "MINE"}),
    ({"submitter": ""}, {}, {"submitter": ""}),
    ({"submitter": None}, {}, {"submitter": ""}),
    ({"submitter": 0}, {}, {"submitter": ""}),
    ({"user": None}, {}, {"user": None}),
    ({"user": ...}, {}, {"user": ""}),
    ({"testbed_name": ""}, {}, {"testbed": ""}),
    ({"testbed_name": ...}, {}, {"testbed": ""}),
])
def test_job_information_fallbacks(parse, overrides, kwargs, expected):
    meta = parse(job({}, info=initinfo(**overrides)), **kwargs).results["meta"]
    assert {k: meta[k] for k in expected} == expected


@pytest.mark.parametrize("overrides", [{"resultid": ...}, {"submitter": ...}, {"cli": ...}, {"host": ...}])
def test_required_job_information(parse, archive, write_doc, overrides):
    write_doc(job({}, info=initinfo(**overrides)))
    reader = PurganaReader(archive)
    with pytest.raises(KeyError):
        asyncio.run(reader.parse())
    assert reader.results == {}


@pytest.mark.parametrize("testbed, name", [("tb9", "tb9"), ("", "__dummy_testbed"), (..., "__dummy_testbed")])
def test_document_without_tasks_is_one_task(parse, testbed, name):
    doc = job(info=initinfo(testbed_name=testbed), **{k: v for k, v in task({"d": device()}).items()
                                                       if k != "summary"})
    doc["summary"] = {"pass": 2, "fail": 1, "total": 7}
    reader = parse(doc)
    (entry,) = reader.results["scripts"]
    assert entry["meta"] == {"task_id": name, "name": name, "path": ""}
    assert [r["section_type"] for r in entry["sections"]] == ["testscript", "testcase"]
    assert entry["summary"] == counters(**{"pass": 2, "fail": 1, "total_tasks": 3, "applicable_tasks": 3})
    assert reader.results["summary"] == counters(**{"pass": 2, "fail": 1, "total_tasks": 7, "applicable_tasks": 7})


def test_two_tasks_number_on(parse):
    reader = parse(job({"b-task": task({"d1": device({"s": step("x")})}), "a-task": task({"d2": device()})}))
    assert [e["meta"]["task_id"] for e in reader.results["scripts"]] == ["b-task", "a-task"]
    assert [r["sequence_number"] for r in reader.results["scripts"][1]["sections"]] == [4, 5]


@pytest.mark.parametrize("tasks, count", [({}, 0), ([], 0), ("", 0)])
def test_empty_task_lists(parse, tasks, count):
    assert len(parse(job(tasks)).results["scripts"]) == count


@pytest.mark.parametrize("tasks", [None, 5, ["t"], "text"])
def test_task_lists_that_are_no_mapping_fail(parse, tasks):
    with pytest.raises(TypeError):
        parse(job(tasks=tasks) | {"tasks": tasks})


@pytest.mark.parametrize("steps, names", [
    (None, []),                                                   # no steps key: the device alone
    ({}, []),
    ([step("a"), step("b")], []),                                 # a list cannot be walked by key
    ({"k": step("a"), "n": 5, "m": step("b")}, ["a", "b"]),        # a step that is no mapping is dropped
    ({"k": {"starttime": "x"}, "m": step("b")}, ["b"]),            # no name: dropped, takes no number
])
def test_device_steps(parse, steps, names):
    steps_doc = device() if steps is None else device(steps)
    records = parse(job({"t": task({"d": steps_doc})})).results["scripts"][0]["sections"]
    assert [r["section_name"] for r in records[2:]] == names
    assert [r["sequence_number"] for r in records] == list(range(1, len(records) + 1))


def test_step_null_steps_ends_quietly(parse):
    records = parse(job({"t": task({"d": device(steps=None) | {"steps": None}, "e": device()})})).results
    assert [r["section_name"] for r in records["scripts"][0]["sections"]] == ["t", "d", "e"]


def test_step_without_logfile_keeps_what_it_read(parse):
    broken = step("partial")
    del broken["logfile"]
    records = parse(job({"t": task({"d": device({"k": broken, "m": step("next")})})})).results
    partial, following = records["scripts"][0]["sections"][2:]
    assert list(partial) == ["start_time", "stop_time", "run_time", "result", "sequence_number", "id",
                             "section_name", "section_id", "parent_id", "parents"]
    assert (partial["id"], following["id"]) == ("3", "4")


@pytest.mark.parametrize("missing", ["stoptime", "runtime", "result"])
def test_step_failing_before_its_number_is_left_out(parse, missing):
    broken = step("broken")
    del broken[missing]
    reader = parse(job({"t": task({"d": device({"k": broken, "m": step("next")})})}))
    records = reader.results["scripts"][0]["sections"]
    assert [(r["section_name"], r["id"]) for r in records[2:]] == [("next", "3")]
    assert set(reader.sections_dict) == {"1", "2", "3"}


def test_step_info_returns_the_partial_record(archive):
    reader = PurganaReader(archive)
    parent = {"id": "2", "parents": [1], "sequence_number": 2}
    broken = step("b")
    del broken["runtime"]
    assert reader._parse_step_info("k", broken, parent) == {"start_time": "s-b", "stop_time": "e-b"}
    assert reader._sequence_number == 0
    assert reader._parse_step_info("k", "not a mapping", parent) == {}


@pytest.mark.parametrize("breakage", [
    lambda t: t.pop("devices"),
    lambda t: t["devices"]["d"].pop("logfile"),
    lambda t: t["devices"]["d"]["logfile"].pop("size_lines"),
    lambda t: t.pop("summary"),
    lambda t: t.pop("result"),
])
def test_task_and_device_content_is_required(parse, breakage):
    content = task({"d": device()})
    breakage(content)
    with pytest.raises(KeyError):
        parse(job({"t": content}))


def test_values_are_copied_as_loaded(parse):
    text = yaml.safe_dump(job({"t": task({"d": device()})}), sort_keys=False).replace(
        "starttime: js", "starttime: 2024-01-02 03:04:05")
    meta = parse(text).results["meta"]
    assert meta["start_time"] == datetime.datetime(2024, 1, 2, 3, 4, 5)


def test_only_plain_data_is_loaded(parse):
    text = "!!python/object/apply:os.system ['echo unsafe']\n"
    with pytest.raises(yaml.YAMLError):
        parse(text)


def test_load_runs_off_the_loop_thread_and_failures_propagate(archive, write_doc):
    reader = PurganaReader(archive)
    with pytest.raises(FileNotFoundError):
        asyncio.run(reader.parse())
    write_doc(job({}))
    threads = []
    load = reader.get_yaml_data
    reader.get_yaml_data = lambda: (threads.append(threading.current_thread()), load())[1]
    assert asyncio.run(reader.parse()) is reader
    assert threads[0] is not threading.main_thread()


def test_summary_methods(archive):
    reader = PurganaReader(archive)
    assert reader._parse_summary({"pass": 3, "fail": 1, "total": 5}) == counters(
        **{"pass": 3, "fail": 1, "total_tasks": 5, "applicable_tasks": 5})
    assert reader._parse_script_summary({"summary": {"pass": 2.5, "fail": 1}})["total_tasks"] == 3.5
    assert reader._parse_init_info("dev", device())["section_type"] == "testsection"
    assert reader._parse_script_info("x") == {"task_id": "x", "name": "x", "path": ""}
