import asyncio
import copy
import json
from collections import UserDict

import pytest

from vyrex.log.commands.parser import _base_reader_core, base_parser
from vyrex.log.commands.parser._base_reader_core import BaseResultsParser, LogSection

from section_helpers import two_tasks


def parsed(archive, results, **kwargs):
    reader = BaseResultsParser(archive, **kwargs)
    reader.results = results
    return reader.parse()


def test_readers_reach_the_class_through_base_parser():
    assert base_parser.BaseResultsParser is BaseResultsParser
    assert BaseResultsParser.__module__ == "vyrex.log.commands.parser._base_reader_core"


def test_constructor_defaults(archive):
    reader = BaseResultsParser(archive)
    assert reader.archive is archive
    assert reader.results == {}
    assert reader._sequence_number == 0
    assert (reader.uuid, reader.result_id, reader.created_by, reader.BLANK) == ("", "", "", "")
    assert (reader.related_id, reader.component, reader.branch) == ("N/A", "N/A", "N/A")
    assert reader.store_results is False
    assert reader.meta_info == {}


@pytest.mark.parametrize("uuid, result_id, expected", [
    ("", "R7", "R7"),
    ("U1", "R7", "U1"),
    ("", "", ""),
])
def test_uuid_falls_back_to_result_id(archive, uuid, result_id, expected):
    reader = BaseResultsParser(archive, result_id=result_id, uuid=uuid)
    assert reader.uuid == expected
    assert reader.result_id == result_id


def test_meta_info_default_is_one_shared_mapping(archive):
    first, second = BaseResultsParser(archive), BaseResultsParser(archive)
    assert first.meta_info is second.meta_info
    own = {"team": "x"}
    assert BaseResultsParser(archive, meta_info=own).meta_info is own


def test_arguments_by_position(archive):
    reader = BaseResultsParser(archive, "R", "U", True, "rel", "comp", "br", "me", {"k": 1})
    assert (reader.result_id, reader.uuid, reader.store_results) == ("R", "U", True)
    assert (reader.related_id, reader.component, reader.branch) == ("rel", "comp", "br")
    assert (reader.created_by, reader.meta_info) == ("me", {"k": 1})


@pytest.mark.parametrize("args", [(), tuple(range(10))])
def test_constructor_argument_errors(args):
    with pytest.raises(TypeError):
        BaseResultsParser(*args)


def test_parse_indexes_the_records_themselves(archive):
    results = two_tasks()
    reader = BaseResultsParser(archive, result_id="R1")
    reader.results = results
    assert reader.parse() is reader
    assert reader.meta is results["meta"]
    assert reader.scripts is results["scripts"]
    assert reader.summary is results["summary"]
    assert list(reader.sections_dict) == ["1", "2", "3", "4", "5", "6"]
    record = results["scripts"][1]["sections"][1]
    view = reader.get_section("5")
    assert isinstance(view, LogSection)
    assert view.data is record
    assert (view.archive, view.host) == (archive, "hostA")
    assert record["parents"] == [4] and record["parent_id"] == "4"


def indexed_views(archive, results, **kwargs):
    return [(key, type(view), vars(view)) for key, view in parsed(archive, results, **kwargs).sections_dict.items()]


def called_views(archive, results, cls=LogSection, result_id=""):
    host = results["meta"].get("exec_host")
    return [(s["id"], cls, vars(cls(archive, s, host, result_id)))
            for task in results["scripts"] for s in task["sections"]]


def test_index_views_are_the_views_the_class_makes(archive, monkeypatch):
    results = two_tasks()
    logs = ["TaskLog.a", "TaskLog.a", "TaskLog.b", "../outside", "TaskLog.b", ""]
    for n, (record, log) in enumerate(zip((s for t in results["scripts"] for s in t["sections"]), logs)):
        record.update(log_file=log, log_start=str(n * 10), log_size=n)
    monkeypatch.setattr(_base_reader_core, "ADVERTISED_URL", "http://viewer/")
    expected = called_views(archive, json.loads(json.dumps(results)), result_id="R1")
    assert indexed_views(archive, results, result_id="R1") == expected
    assert [v["logfile"] for _, _, v in expected] == [
        str(archive.dir / "TaskLog.a"), str(archive.dir / "TaskLog.a"), str(archive.dir / "TaskLog.b"), "",
        str(archive.dir / "TaskLog.b"), ""]


def test_index_honours_a_replaced_view_class_or_constructor(archive, monkeypatch):
    class View(LogSection):
        def __init__(self, archive, section, host, result_id=""):
            super().__init__(archive, section, host, result_id)
            self.extra = section["id"]

    monkeypatch.setattr(_base_reader_core, "LogSection", View)
    assert indexed_views(archive, two_tasks()) == called_views(archive, two_tasks(), View)
    monkeypatch.undo()

    def init(self, archive, section, host, result_id=""):
        self.data, self.seen = section, (host, result_id)

    monkeypatch.setattr(LogSection, "__init__", init)
    views = indexed_views(archive, two_tasks(), result_id="R1")
    assert [v for _, _, v in views] == [{"data": s, "seen": ("hostA", "R1")}
                                        for t in two_tasks()["scripts"] for s in t["sections"]]


def with_repeated_ids():
    """Two tasks whose second task repeats the id of a section of the first."""
    results = two_tasks()
    results["scripts"][1]["sections"][0]["id"] = "2"
    return results


def eager_index(archive, results, **kwargs):
    """The index as a plain dict of views, every view made by a call."""
    class View(LogSection):
        pass

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(_base_reader_core, "LogSection", View)
        index = parsed(archive, results, **kwargs).sections_dict
    assert type(index) is dict
    return index


def test_index_reads_as_the_dict_of_views_it_stands_for(archive):
    index = parsed(archive, with_repeated_ids()).sections_dict
    plain = eager_index(archive, with_repeated_ids())
    assert list(index) == list(plain) == ["1", "2", "3", "5", "6"]
    assert [vars(v) for v in index.values()] == [vars(v) for v in plain.values()]
    assert index["2"]["section_id"] == plain["2"]["section_id"] == "sec4"
    assert (len(index), "3" in index, "4" in index, index.get("4"), index.get("4", 0)) == (5, True, False, None, 0)
    assert index == dict(index.items()) and dict(index.items()) == index and index != {}
    assert repr(index).startswith("{'1': ")
    with pytest.raises(KeyError) as missing:
        index["4"]
    assert missing.value.args == ("4",)
    with pytest.raises(TypeError):
        index.get([])


def test_index_keeps_a_dict_order_through_writes(archive):
    index = parsed(archive, two_tasks()).sections_dict
    plain = eager_index(archive, two_tasks())
    for mapping in (index, plain):
        mapping["3"] = "replaced"
        del mapping["1"]
        mapping["1"] = None
        mapping["new"] = "added"
        assert mapping.pop("2")["section_id"] == "sec2"
        with pytest.raises(KeyError):
            del mapping["2"]
    assert list(index) == list(plain) == ["3", "4", "5", "6", "1", "new"]
    for copied in (index.copy(), copy.copy(index)):
        copied["4"], copied["more"] = "own", "own"
        del copied["5"]
        assert copied["6"] is index["6"]
    assert list(index) == ["3", "4", "5", "6", "1", "new"] and index["4"]["section_id"] == "sec4"
    assert (index["3"], index["1"], index["new"], index["4"]["section_id"]) == ("replaced", None, "added", "sec4")


class Key:
    """An id that runs code as it hashes and compares, and tells when."""
    calls = []

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        Key.calls.append(("hash", self.name))
        return hash(self.name)

    def __eq__(self, other):
        Key.calls.append(("eq", self.name))
        return other == self.name

    def __repr__(self):
        return f"Key({self.name!r})"


def results_with_ids(ids):
    return {"meta": {"exec_host": "h"}, "scripts": [{"sections": [{"id": i, "n": n} for n, i in enumerate(ids)]}]}


@pytest.mark.parametrize("ids", [
    ["1", "2", "1", "3"],
    [1, "1", 1.0, True, 2],
    ["a", Key("b"), "b", Key("a"), "c"],
    [Key("x"), "y", Key("x")],
])
def test_index_enters_ids_as_a_dict_would(archive, ids):
    Key.calls.clear()
    plain = eager_index(archive, results_with_ids(ids))
    eager_calls = list(Key.calls)
    Key.calls.clear()
    index = parsed(archive, results_with_ids(ids)).sections_dict
    # Ids that run code are entered as the reader indexes, in the same order.
    assert Key.calls == eager_calls
    assert [(repr(k), v["n"]) for k, v in index.items()] == [(repr(k), v["n"]) for k, v in plain.items()]


def test_an_id_that_cannot_be_a_key_fails_the_parse(archive):
    with pytest.raises(TypeError, match="unhashable"):
        parsed(archive, results_with_ids(["1", ["2"]]))


def test_a_view_is_made_once_from_what_its_record_held_when_indexed(archive, monkeypatch):
    results = two_tasks()
    for n, record in enumerate(s for t in results["scripts"] for s in t["sections"]):
        record.update(log_file="TaskLog.a", log_start=str(n * 10), log_size=n)
    reader = parsed(archive, results)
    record = results["scripts"][1]["sections"][1]
    # What changes after indexing reaches the view's record, not what the view took of it.
    record.update(log_start=999, log_file="TaskLog.other", id="moved")
    results["meta"]["exec_host"] = "hostB"
    monkeypatch.setattr(_base_reader_core, "LogSection", dict)
    view = reader.get_section("5")
    assert type(view) is LogSection and view.data is record
    assert (view.log_start, view.log_size, view.logfile, view.host) == (40, 4, str(archive.dir / "TaskLog.a"), "hostA")
    assert reader.get_section("5") is view and reader.sections_dict["5"] is view
    assert list(reader.sections_dict.values())[4] is view


def test_parse_reads_any_mapping_and_absent_keys_as_none(archive):
    reader = BaseResultsParser(archive)
    reader.results = UserDict({"scripts": []})
    reader.parse()
    assert (reader.meta, reader.summary, reader.sections_dict) == (None, None, {})


def test_task_without_sections_and_empty_jobs(archive):
    results = {"meta": {}, "scripts": [{"meta": {"task_id": "T1"}}], "summary": {}}
    reader = parsed(archive, results)
    assert reader.sections_dict == {}
    assert reader.get_task_names() == [{"task_id": "T1", "sequence_number": 0}]
    empty = parsed(archive, {"meta": {}, "scripts": [], "summary": {}})
    assert empty.sections_dict == {} and empty.get_task_names() == []


def test_missing_exec_host_gives_views_without_host(archive):
    results = two_tasks()
    del results["meta"]["exec_host"]
    assert parsed(archive, results).get_section("1").host is None


@pytest.mark.parametrize("key", ["7", 5, "05"])
def test_get_section_of_unknown_key_is_none(archive, key):
    assert parsed(archive, two_tasks()).get_section(key) is None


def test_get_section_indexes_a_bare_reader_first(archive):
    reader = BaseResultsParser(archive)
    reader.results = two_tasks()
    assert reader.get_section("3")["section_id"] == "sec3"
    assert reader.meta["exec_host"] == "hostA"


def test_get_section_of_a_reader_with_a_coroutine_parse(archive, recwarn):
    class Reader(BaseResultsParser):
        async def parse(self):
            raise AssertionError("not to be called by get_section")

    reader = Reader(archive)
    reader.results = two_tasks()
    assert reader.get_section("4")["id"] == "4"
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


def test_a_reader_derives_and_ends_in_the_base_parse(archive):
    class Reader(BaseResultsParser):
        async def parse(self):
            self.results = two_tasks()
            self._sequence_number = 6
            return super().parse()

    reader = asyncio.run(Reader(archive, result_id="R").parse())
    assert isinstance(reader, Reader)
    assert reader.get_section("6")["section_id"] == "sec6"


def test_parse_again_rebuilds_the_index_and_keeps_the_counter(archive):
    reader = parsed(archive, two_tasks())
    first = reader.get_section("1")
    reader._sequence_number = 6
    reader.parse()
    assert reader.get_section("1") is not first
    assert reader.get_section("1").data is first.data
    assert reader._sequence_number == 6


def test_task_names_are_numbered_from_zero(archive):
    results = {"meta": {}, "summary": {},
               "scripts": [{"meta": {"task_id": t}} for t in ("a", "b", "c")]}
    assert parsed(archive, results).get_task_names() == [
        {"task_id": "a", "sequence_number": 0},
        {"task_id": "b", "sequence_number": 1},
        {"task_id": "c", "sequence_number": 2},
    ]


def test_overview_copies_meta_and_shares_the_summary(archive):
    results = two_tasks()
    reader = parsed(archive, results)
    overview = reader.get_overview()
    assert list(overview) == ["suite_name", "exec_host", "result_format", "summary"]
    assert overview["summary"] is results["summary"]
    overview["suite_name"] = "changed"
    overview["summary"]["fail"] = 1
    assert results["meta"]["suite_name"] == "suite"
    assert results["summary"]["fail"] == 1
    assert reader.get_overview() is not overview


@pytest.mark.parametrize("results, error", [
    ({"meta": {}}, TypeError),
    ({"scripts": [{"meta": {"task_id": "T"}, "sections": [{"id": "1"}]}]}, AttributeError),
    ({"meta": {}, "scripts": [{"meta": {"task_id": "T"}, "sections": [{"section_id": "s"}]}]}, KeyError),
    ({"meta": {}, "scripts": [{"sections": [{"id": "1", "log_start": "x"}]}]}, ValueError),
])
def test_parse_failures(archive, results, error):
    reader = BaseResultsParser(archive)
    reader.results = results
    with pytest.raises(error):
        reader.parse()


def test_getter_failures(archive):
    reader = BaseResultsParser(archive)
    with pytest.raises(AttributeError):
        reader.get_task_names()
    with pytest.raises(AttributeError):
        reader.get_overview()
    reader = parsed(archive, {"scripts": [{"summary": {}}]})
    with pytest.raises(KeyError):
        reader.get_task_names()
    with pytest.raises(TypeError):
        reader.get_overview()
    reader.scripts = None
    with pytest.raises(TypeError):
        reader.get_task_names()


def test_json_round_trip_finds_the_same_records(archive, monkeypatch):
    from vyrex.log.commands.parser import _base_reader_core
    monkeypatch.setattr(_base_reader_core, "ADVERTISED_URL", "https://results.example/")
    results = two_tasks()
    results["meta"]["start_time"] = __import__("datetime").datetime(2024, 1, 2, 3, 4, 5)
    original = parsed(archive, results, uuid="U9")
    text = json.dumps(results, default=str)

    cached = parsed(archive, json.loads(text))
    for key in original.sections_dict:
        assert cached.get_section(key).data == original.get_section(key).data
    record = cached.get_section("5")
    assert record["sequence_number"] == 5 and record["parents"] == [4]
    assert record["light_logviewer_url"] == "https://results.example/results/U9/run-results/section/5"
    assert cached.meta["start_time"] == "2024-01-02 03:04:05"
