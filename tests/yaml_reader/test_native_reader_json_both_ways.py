"""results.json straight from its bytes against json.load: the same records, the
same errors, and the usual way wherever the two parsers could read a document
differently."""
import asyncio
import builtins
import concurrent.futures
import json
import sys
import threading
from types import SimpleNamespace

import pytest

from json_both_ways import FAST_PATH_BUILT, assert_same, differences, read_both_ways
from native_docs import plugin, processor, report, section, task
from test_native_reader_end_to_end import job_report
from vyrex.log.commands.parser import yaml_reader
from vyrex.log.commands.parser.yaml_reader import YamlResultParser

RAW = "@RAW@"


def document(**report_keys):
    """A job of one task whose section carries `extra` (the slot for raw JSON)."""
    doc = report(
        plugins={"pre": [plugin("clean", sections=[section("wipe", processors={"post": [processor("p")]})])]},
        tasks=[task(testscript="/suite/check_bgp.py", result={"value": 0, "reason": "r"},
                    xref={"git": {"sha": "1"}}, params={"a": [1, 2.5]},
                    processors={"pre": [processor("snap", logs={"file": "TaskLog.T1"}, result={"value": "passed"})]},
                    sections=[section("setup", extra=RAW, logs={"file": "TaskLog.T1", "begin": 3},
                                      xref={"file": "x.py", "line": 4},
                                      sections=[section("tc", type="TestCase", testcase_type="api")])])],
        **report_keys)
    return json.dumps({"report": doc})


def with_raw(raw, **report_keys):
    return document(**report_keys).replace(json.dumps(RAW), raw)


def check(text, fast_way):
    fast, usual, went_fast = read_both_ways(text)
    assert_same(fast, usual, text if isinstance(text, str) else repr(text))
    assert went_fast is (fast_way and FAST_PATH_BUILT)
    return fast


def test_jobs_of_every_shape_read_the_same_both_ways():
    for text in (json.dumps({"report": job_report()}), document(), with_raw("null")):
        outcome = check(text, fast_way=True)
        assert outcome["error"] is None and outcome["index"]


@pytest.mark.parametrize("raw, fast_way", [
    # numbers: what both read alike, and what only json.load reads
    ("[0, -0, 1, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615]", True),
    ("18446744073709551616", False),              # beyond 64 bits
    ("-9223372036854775809", False),
    ("[0.0, -0.0, -0.0e5, 1E2, 1e-2, 0.1, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308]", True),
    ("[3.14159265358979323846264338327950288, 1000000000000000000000000000001e-30]", True),
    ("1e400", False),                             # json.load gives inf
    ("NaN", False),
    ("-Infinity", False),
    # texts
    ('"\\ud83d\\ude00 \\u00e9 \\u0000 \\\\ud800 caf\u00e9"', True),  # a pair, escapes, an escaped backslash
    ('"\\ud800"', False),                         # lone surrogates stay as they are in json.load
    ('"\\udc00\\ud800"', False),
    ('"\\ud800x"', False),
    ('"a\tb"', False),                            # a raw control character: an error both ways
    # repeated keys: json.load keeps the first place and the last value
    ('{"b": 1, "a": 2, "b": 3}', True),
    ("[" * 300 + "]" * 300, True),
    ("[" * 3000 + "]" * 3000, False),             # nesting beyond the recursion limit
])
def test_values_at_the_border(raw, fast_way):
    check(with_raw(raw), fast_way)


@pytest.mark.parametrize("text, fast_way", [
    ("\ufeff" + document(), False),                                   # byte order mark
    (document() + " {}", False),                                      # extra data
    (document()[:-5], False),                                         # cut short
    ("[1, 2]", False),                                                # not a mapping
    ("{}", False),                                                    # no report: KeyError
    (document().replace('"name": "setup"', '"name": "setup", "name": "again"'), False),  # a key the walk reads
    (document().replace('"name": "snap"', '"name": "snap", "name": "snap2"'), True),    # inside a processor
    ('{"report": {"name": "first"}, "report": ' + document()[len('{"report": '):], True),
    (document().replace('"name": "setup", ', ""), False),                 # section without name: KeyError
    (document().replace('"summary": {"passed": 1}, "testscript"', '"testscript"'), False),  # task without summary
    (document().replace('"type": "TestCase"', '"type": 5'), False),       # a kind that is not text
    (document().replace('"type": "Task"', '"type": "task"'), False),      # ... which then needs times
    (document().replace('"type": "Task"', '"type": "task", "starttime": "2024-01-02 03:04:05", "stoptime": "",'
                        ' "runtime": 2'), True),                          # a task body with a record of its own
    (document().replace('"2024-01-02 03:04:05.000100"', '"\u00e92024-01-02 03:04:05"'), True),
    (document().replace('"runtime": 61.25', '"runtime": "N/A"'), True),
    (document().encode().replace(b"setup", b"set\xffup"), False),        # not UTF-8
    # values the walk's own operations fail on: left to the usual way, which raises
    (document().replace('"summary": {"passed": 1}, "plugins"', '"summary": {"passed": "1"}, "plugins"'), False),
    (document().replace('"summary": {"passed": 1}, "plugins"', '"summary": {"total": 1, "skipped": null},'
                        ' "plugins"'), False),
    (document().replace('"summary": {"passed": 1}, "plugins"', '"summary": {"total": 1, "note": "x", '
                        '"success_rate": "n/a"}, "plugins"'), True),
    (document().replace('"summary": {"passed": 1}, "testscript"', '"summary": [1], "testscript"'), False),
    (document().replace('"name": "check_bgp"', '"name": 7'), False),                       # name.endswith
    (document().replace('"/suite/check_bgp.py"', "null"), False),                          # os.path.dirname
    (document().replace('"type": "Pre", "name": "snap"', '"type": null, "name": "snap"'), False),  # type.lower
    (document().replace('"logs": {"file": "TaskLog.T1"}, "result"', '"logs": {"begin": 1}, "result"'), False),
    (document().replace('"logs": {"file": "TaskLog.T1"}, "result"', '"logs": {}, "result"'), True),
    (document().replace('"submitter": "ada", ', ""), False),                                # KeyError
    (document().replace('"submitter": "ada"', '"submitter": "ada", "extra": ["lab"]'), False),  # extra.get
])
def test_documents_at_the_border(text, fast_way):
    check(text, fast_way)


def two_tasks(**report_keys):
    """A job of two tasks, whose texts lie apart in the file."""
    return json.dumps({"report": report(tasks=[task(sections=[section("setup")]),
                                               task(id="T2", name="second", sections=[section("wipe")])],
                                        **report_keys)})


def _inventory(devices):
    return {"devices": [{"name": f"R{i}", "interfaces": {f"Gi0/{j}": {"mtu": 1500 + j, "up": j % 2 == 0,
                                                                      "description": "uplink"}
                                                         for j in range(8)}}
                        for i in range(devices)]}


TASK_EDGE = '}]}, {"id": "T2"'


@pytest.mark.parametrize("text, fast_way", [
    # what lies between two tasks
    (two_tasks(), True),
    (two_tasks().replace(TASK_EDGE, '}]}\n\t ,\r\n {"id": "T2"'), True),
    (two_tasks().replace(TASK_EDGE, '}]} {"id": "T2"'), False),        # no comma
    (two_tasks().replace(TASK_EDGE, '}]},, {"id": "T2"'), False),
    (two_tasks().replace(TASK_EDGE, '}]}, 7, {"id": "T2"'), False),    # an element that is no task
    (two_tasks().replace(TASK_EDGE, '}]}], [{"id": "T2"'), False),
    (two_tasks().replace('"tasks": [', '"tasks": [,'), False),
    (two_tasks().replace('"tasks": []', '"tasks": [ ]'), True),
    (json.dumps({"report": report(tasks=[])}), True),
    # the values around the tasks are read in full too, whatever reads them
    (two_tasks(unread=RAW).replace(json.dumps(RAW), '"a\\qb"'), False),   # a bad escape
    (two_tasks(unread=RAW).replace(json.dumps(RAW), "tru"), False),
    (two_tasks(unread=RAW).replace(json.dumps(RAW), "01"), False),
    (two_tasks(unread=RAW).encode().replace(json.dumps(RAW).encode(), b'"\xff"'), False),
    ("{" + '"other": "\\ud800", ' + two_tasks()[1:], False),
    ('{"other": [1, 2], ' + two_tasks()[1:] + ' \n', True),
    # trees heavier than the objects the records do not keep: told from the text, before any is built
    (two_tasks(unread=[0] * 50000), False),                                # numbers the job information keeps
    (two_tasks(unread=_inventory(500)), False),                            # mappings it keeps
    (two_tasks(unread=_inventory(5)), True),                               # a little of either
    ('{"inventory": ' + json.dumps(_inventory(50)) + ", " + two_tasks()[1:], True),  # what nothing keeps
    (json.dumps({"report": report(tasks=[task(params={"samples": [7] * 50000})])}), False),  # kept in a task
    (json.dumps({"report": report(tasks=[task(sections=[section(f"s{n}") for n in range(2000)])])}), True),
    ('{"other": [1, 2}, ' + two_tasks()[1:], False),
    (two_tasks() + "x", False),
    # the tasks key itself
    (two_tasks().replace('"tasks": [', '"tasks": [], "tasks": ['), False),
    (two_tasks(extra={"tasks": [1]}), True),                               # a "tasks" further down
    (two_tasks().replace('"tasks": [', '"t\\u0061sks": ['), True),       # spelt with an escape
    (json.dumps({"report": report(tasks={"T1": task()})}), False),
    (json.dumps({"report": report(tasks=None)}), False),
    ('{"report": 1, ' + two_tasks()[1:], True),                            # the last report counts
    (two_tasks()[:-1] + ', "report": 1}', False),
])
def test_documents_cut_at_their_tasks(text, fast_way):
    check(text, fast_way)


def big_task(n, **keys):
    """A task whose text alone is larger than the small tasks parsed together."""
    return task(id=f"B{n}", name=f"big{n}", sections=[section(f"s{i}", description="x" * 400) for i in range(400)],
                **keys)


def small_task(n, **keys):
    return task(id=f"S{n}", name=f"small{n}", sections=[section("setup")], **keys)


def job_of(*tasks):
    return json.dumps({"report": report(tasks=list(tasks))})


@pytest.mark.parametrize("text, fast_way", [
    # large tasks parsed alone between small ones parsed together, in every order
    (job_of(small_task(1), big_task(1), small_task(2), small_task(3), big_task(2), big_task(3), small_task(4)), True),
    (job_of(big_task(1), *[small_task(n) for n in range(300)], big_task(2)), True),
    # a fault in any one of them sends the whole job the usual way
    (job_of(small_task(1), small_task(2, description="@BAD@"), small_task(3)), False),
    (job_of(small_task(1), big_task(1, description="@BAD@"), small_task(3)), False),
    (job_of(*[small_task(n) for n in range(300)], small_task(300, description="@BAD@")), False),
])
def test_tasks_parsed_alone_and_together(text, fast_way):
    check(text.replace('"@BAD@"', '"a\\qb"'), fast_way)


def with_neighbour(text):
    """The same job with a small task after its own."""
    doc = json.loads(text)
    doc["report"]["tasks"].append(small_task(1))
    return json.dumps(doc)


@pytest.mark.parametrize("where", ["task", "task with a neighbour", "report"])
def test_nesting_counts_from_the_document_root(where):
    """A task is parsed on its own, yet the nesting above it counts: a document one
    level too deep goes the usual way, wherever the deep value lies."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(400)
    try:
        deepest = min(400 - 100, 1024)  # the deepest nesting read straight from the bytes
        above = 2 if where == "report" else 6   # containers around the value: root, report, [tasks, task, sections, section]
        for depth, fast_way in [(deepest, True), (deepest + 1, False)]:
            raw = "[" * (depth - above) + "]" * (depth - above)
            if where == "task":
                text = with_raw(raw)
            elif where == "task with a neighbour":
                text = with_neighbour(document()).replace(json.dumps(RAW), raw)
            else:
                text = document(unread="@DEEP@").replace(json.dumps(RAW), "0").replace('"@DEEP@"', raw)
            check(text, fast_way)
    finally:
        sys.setrecursionlimit(limit)


def _wrapped(function):
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)
    return wrapper


@pytest.mark.parametrize("change", [None, "json.load", "json.loads", "open", "get_json_data", "_parse_job",
                                    "subclass"])
def test_what_sends_the_reader_the_usual_way(change, monkeypatch, archive, run):
    """A patched json or open, or reader steps other than the module's own, take effect."""
    (archive.dir / "results.json").write_text(document())
    cls = YamlResultParser
    if change == "json.load":
        monkeypatch.setattr(json, "load", _wrapped(json.load))
    elif change == "json.loads":
        monkeypatch.setattr(json, "loads", _wrapped(json.loads))
    elif change == "open":
        monkeypatch.setattr(builtins, "open", _wrapped(builtins.open))
    elif change in ("get_json_data", "_parse_job"):
        monkeypatch.setattr(YamlResultParser, change, _wrapped(getattr(YamlResultParser, change)))
    elif change == "subclass":
        cls = type("Derived", (YamlResultParser,), {})
    before = getattr(yaml_reader, "_fast_json_reads", 0)
    reader = cls(archive)
    run(reader.parse())
    went_fast = getattr(yaml_reader, "_fast_json_reads", 0) != before
    assert went_fast is (change is None and FAST_PATH_BUILT)
    assert [r["section_name"] for r in reader.results["scripts"][1]["sections"]] == [
        "check_bgp", "snap", "setup", "tc"]


def _big_task(t):
    """A task whose part of the parsed document spans many pages, with texts and numbers of every length."""
    cases = [section(f"tc{t}.{n}", type="TestCase", description="d" * (n % 200), runtime=n / 8,
                     logs={"file": f"TaskLog.T{t}", "begin": n * 4096, "size": n},
                     xref={"file": f"/suite/t{t}.py", "line": n})
             for n in range(120)]
    return task(id=f"T{t}", name=f"check_{t}", logfile=f"TaskLog.T{t}", params={"round": t, "blob": "x" * 20000},
                processors={"pre": [processor(f"setup{t}", logs={"file": f"TaskLog.T{t}", "begin": t})]},
                sections=[section(f"s{t}.{s}", sections=cases[s::3]) for s in range(3)])


def _giant_task():
    """One task whose parse indexes over a million bytes of structure."""
    return task(id="G", name="giant", logfile="TaskLog.G",
                sections=[section(f"s{s}", sections=[section(f"tc{s}.{n}", type="TestCase", runtime=n / 4,
                                                              logs={"file": "TaskLog.G", "begin": n * 64},
                                                              xref={"file": "/suite/g.py", "line": n})
                                                      for n in range(100)])
                          for s in range(100)])


@pytest.mark.parametrize("shape, tasks_first", [("many tasks", True), ("many tasks", False),
                                                ("bulk outside the tasks", True), ("bulk outside the tasks", False),
                                                ("one giant task", False)])
def test_a_large_job_reads_the_same_both_ways(shape, tasks_first):
    """The walk gives memory back behind it while reading a large document: the report's
    keys before and after the tasks, and every task, still read as json.load reads them."""
    tasks = {"many tasks": lambda: [_big_task(t) for t in range(12)],
             "bulk outside the tasks": lambda: [_big_task(0)],
             "one giant task": lambda: [_giant_task()]}[shape]()
    after = {"plugins": {"pre": [plugin("clean", sections=[section("wipe")])],
                         "post": [plugin("collect", type="PostJobPlugin", sections=[section("gather")])]},
             "summary": {"passed": 12, "total": 12}, "host": "runner"}
    doc = report(tasks=tasks, **after) if tasks_first else report(**after, tasks=tasks)
    top = {"report": doc}
    if shape == "bulk outside the tasks":  # beside the report, where nothing keeps it
        top = {"report": doc, "inventory": _inventory(1500)} if tasks_first else {"inventory": _inventory(1500), **top}
    text = json.dumps(top, indent=1 if tasks_first else None)
    assert len(text) > 12 * 8 * 4096  # over a hundred pages
    outcome = check(text, fast_way=True)
    assert outcome["error"] is None
    scripts = outcome["results"]["scripts"]
    assert [s["meta"]["task_id"] for s in scripts] == ["clean"] + [t["id"] for t in tasks] + ["collect"]
    assert outcome["results"]["meta"]["exec_host"] == "runner"


def test_records_of_one_shape_stay_apart(archive, run):
    """Records built alike are still separate dicts: a change to one, or to a
    first reader's records, shows nowhere else."""
    (archive.dir / "results.json").write_text(document())
    first = YamlResultParser(archive)
    run(first.parse())
    records = [r for s in first.results["scripts"] for r in s.get("sections", [])]
    pristine = json.loads(json.dumps(records))
    records[0]["added"] = 1
    del records[1]["section_name"]
    records[1]["section_name"] = "moved to the end"
    records[2]["result"] = "changed"
    second = YamlResultParser(archive)
    run(second.parse())
    again = [r for s in second.results["scripts"] for r in s.get("sections", [])]
    assert again == pristine
    assert [list(r) for r in again] == [list(r) for r in pristine]
    assert all(type(r) is dict for r in again)
    assert list(records[1])[-1] == "section_name"
    assert [r for r in records[3:]] == pristine[3:]


OWN = {"extra": {"owner": "ada"}, "result": {"value": "passed", "reason": "r", "data": {"log": [1]}},
       "xref": {"git": {"sha": "1"}}}


@pytest.mark.parametrize("doc, shared", [
    # a task whose body gets a record of its own reads its values a second time
    (report(tasks=[task(type="task", starttime="2024-01-02T03:04:05", stoptime="", runtime=2.5,
                        sections=[section("s")], **OWN)]),
     lambda scripts: [[r[key] for r in scripts[0]["sections"][:2]]
                      for key in ("extra", "result_data", "git_info", "run_time", "start_time")]),
    # so does a task plug-in whose kind gives it a record of its own
    (report(tasks=[task(plugins={"post": [plugin("snap", type="Snapshot", sections=[section("s")], **OWN)]})]),
     lambda scripts: [[r[key] for r in scripts[0]["sections"][1:3]] for key in ("extra", "result_data")]),
    # a job plug-in's name is its meta's task_id and its record's name, id and full id
    (report(plugins={"pre": [plugin(["clean", 1], sections=[section("s")])]}),
     lambda scripts: [[scripts[0]["meta"]["task_id"]] + [scripts[0]["sections"][0][key]
                                                         for key in ("section_name", "section_id", "fullid")]]),
    (report(plugins={"post": [plugin({"n": "clean"}, type="Snapshot", logfile="TaskLog.clean",
                                     sections=[section("s")], **OWN)]}),
     lambda scripts: [[scripts[0]["meta"]["task_id"]] + [r["section_name"] for r in scripts[0]["sections"][:2]],
                      [scripts[0]["meta"]["name"], scripts[0]["sections"][0]["log_file"]],
                      [r["extra"] for r in scripts[0]["sections"][:2]]]),
])
def test_records_share_the_objects_of_the_element_they_come_from(doc, shared):
    """Records made of one element hold its values themselves, not copies of them."""
    outcome = check(json.dumps({"report": doc}), fast_way=True)
    for group in shared(outcome["results"]["scripts"]):
        assert all(value is group[0] for value in group), group


@pytest.mark.parametrize("usual, fast, found", [
    ({"a": [1], "b": [1]}, {"a": [1], "b": [1]}, []),
    # a list held twice by one outcome and two lists by the other
    ({"a": (x := [1]), "b": x}, {"a": [1], "b": [1]}, ["$['b']"]),
    ({"a": [1], "b": [1]}, {"a": (y := [1]), "b": y}, ["$['b']"]),
    # a text the usual read holds twice must be one object in the direct read;
    # the direct read may make equal texts one object where the usual one does not
    ({"a": (t := "x" * 40), "b": t}, {"a": "x" * 40, "b": "".join(["x"] * 40)}, ["$['b']"]),
    ({"a": "x" * 40, "b": "".join(["x"] * 40)}, {"a": (t := "x" * 40), "b": t}, []),
])
def test_the_two_ways_are_compared_by_sharing_too(usual, fast, found):
    assert [line.split(":")[0] for line in differences(fast, usual)] == found


class GatedPools:
    """Thread pools for the reader, each of whose jobs waits until the test
    opens its gate; the pools made after the first `gated` run at once."""

    def __init__(self, gated):
        self.gated, self.gates = gated, []
        self.futures = SimpleNamespace(ThreadPoolExecutor=self.pool)

    def pool(self):
        gate = threading.Event()
        if len(self.gates) >= self.gated:
            gate.set()
        self.gates.append(gate)
        pool = concurrent.futures.ThreadPoolExecutor()
        submit = pool.submit

        def after_the_gate(fn, *args):
            gate.wait(60)  # only a guard against a test that never opens it
            return fn(*args)

        pool.submit = lambda fn, *args: submit(after_the_gate, fn, *args)
        return pool

    async def loads_started(self, count):
        while len(self.gates) < count:
            await asyncio.sleep(0)


def _parse_gated(archive, monkeypatch, usual_way, parses, scenario):
    """The outcome of a scenario of `parses` parses whose loads wait at their
    gates, and how many builds read the document straight from its bytes."""
    (archive.dir / "results.json").write_text(document())
    pools = GatedPools(gated=parses)
    monkeypatch.setattr(yaml_reader, "concurrent", pools)
    if usual_way:
        monkeypatch.setattr(json, "load", _wrapped(json.load))
    reader = YamlResultParser(archive)
    before = getattr(yaml_reader, "_fast_json_reads", 0)
    outcome = asyncio.run(scenario(reader, pools))
    monkeypatch.undo()
    return outcome, getattr(yaml_reader, "_fast_json_reads", 0) - before


def numbers(scripts):
    return [r["sequence_number"] for s in scripts for r in s.get("sections", [])]


@pytest.mark.parametrize("order", [(0, 1), (1, 0)], ids=["first started builds first", "second started builds first"])
def test_two_parses_of_one_reader_at_once_number_on(archive, monkeypatch, order):
    """Both loads run before either build: the build that comes second goes on
    from the first one's count, whichever parse started first."""

    async def scenario(reader, pools):
        parses = [asyncio.ensure_future(reader.parse()) for _ in range(2)]
        await pools.loads_started(2)
        builds = []  # the records of each build and the counter, as the builds happen
        for i in order:
            pools.gates[i].set()
            assert await parses[i] is reader
            builds.append({"scripts": reader.results["scripts"], "counter": reader._sequence_number})
        return builds

    fast, fast_reads = _parse_gated(archive, monkeypatch, False, 2, scenario)
    usual, _ = _parse_gated(archive, monkeypatch, True, 2, scenario)
    assert_same(fast, usual)
    assert fast_reads == (2 if FAST_PATH_BUILT else 0)
    count = len(numbers(usual[0]["scripts"]))
    assert [numbers(build["scripts"]) for build in usual] == [list(range(1, count + 1)),
                                                            list(range(count + 1, 2 * count + 1))]
    assert [build["counter"] for build in usual] == [count, 2 * count]


@pytest.mark.parametrize("moved_to, fast_way", [
    (40, True),
    (2**70, True),   # beyond 64 bits
    (-1, False),     # a record numbered 0 is no numbered parent: left to the usual way
])
def test_a_counter_moved_during_the_load_is_counted_on(archive, monkeypatch, moved_to, fast_way):
    async def scenario(reader, pools):
        parse = asyncio.ensure_future(reader.parse())
        await pools.loads_started(1)
        reader._sequence_number = moved_to
        pools.gates[0].set()
        await parse
        return {"scripts": reader.results["scripts"], "counter": reader._sequence_number}

    fast, fast_reads = _parse_gated(archive, monkeypatch, False, 1, scenario)
    usual, _ = _parse_gated(archive, monkeypatch, True, 1, scenario)
    assert_same(fast, usual)
    assert fast_reads == (1 if fast_way and FAST_PATH_BUILT else 0)
    count = len(numbers(usual["scripts"]))
    assert numbers(usual["scripts"]) == list(range(moved_to + 1, moved_to + count + 1))
    assert usual["counter"] == moved_to + count
