import copy
import datetime
import gc
import inspect
import logging
import threading
import weakref
from types import SimpleNamespace

import pytest

from vyrex.log.commands.parser import live
from vyrex.log.commands.parser.live import SectionHandler

T0 = datetime.datetime(2026, 3, 4, 5, 6, 7, 890123)
T1 = datetime.datetime(2026, 3, 4, 5, 8, 9, tzinfo=datetime.timezone(datetime.timedelta(hours=5)))
RESULT = SimpleNamespace(value="passed", reason="all good", data={"k": 1})


def ordered(record):
    """A record as (key, value) pairs, so that comparing checks the key order too."""
    return list(record.items())


# --- events ------------------------------------------------------------------------

BASE = {"event": "start_section", "seq_num": 10, "type": "Section", "name": "setup"}
HEAD = [("event", "start_section"), ("id", "10"), ("parent_id", None), ("section_type", "section"),
        ("section_name", "setup"), ("fullid", None)]


@pytest.mark.parametrize("extra, expected", [
    pytest.param({}, HEAD + [("result", "running")], id="bare"),
    pytest.param({"parent_seq_num": 9, "fullid": "a.b"},
                 [("event", "start_section"), ("id", "10"), ("parent_id", "9"), ("section_type", "section"),
                  ("section_name", "setup"), ("fullid", "a.b"), ("result", "running")], id="parent-integer"),
    pytest.param({"parent_seq_num": "x9"}, [HEAD[0], HEAD[1], ("parent_id", "x9")] + HEAD[3:] + [("result", "running")],
                 id="parent-text-unchanged"),
    pytest.param({"starttime": T0, "result": RESULT},
                 HEAD + [("start_time", "2026-03-04T05:06:07"), ("result", "running"), ("result_reason", "all good"),
                         ("result_data", {"k": 1})], id="result-while-running"),
    pytest.param({"stoptime": T1, "runtime": 12.5},
                 HEAD + [("result", ""), ("stop_time", "2026-03-04T05:08:09"), ("run_time", 12.5)],
                 id="stopped-without-result"),
    pytest.param({"starttime": "", "stoptime": 0, "runtime": 1, "result": None},
                 HEAD + [("result", "running")], id="false-times-are-not-given"),
    pytest.param({"xref": {}}, HEAD + [("result", "running")], id="empty-xref"),
    pytest.param({"xref": {"line": 3}, "logfile": "TaskLog.x"},
                 HEAD + [("result", "running"), ("source_file", ""), ("source_line", 3), ("logfile", "TaskLog.x")],
                 id="xref-defaults"),
    pytest.param({"logs": {"file": "TaskLog.x"}},
                 HEAD + [("result", "running"), ("log_file", "TaskLog.x"), ("log_start", 0), ("log_size", -1)],
                 id="logs-defaults-no-task"),
    pytest.param({"logs": {"file": "L", "begin": 40, "size": 7}, "extra": "ignored"},
                 HEAD + [("result", "running"), ("log_file", "L"), ("log_start", 40), ("log_size", 7)],
                 id="logs-slice"),
])
def test_event_records(extra, expected):
    assert ordered(SectionHandler().parse_section({**BASE, **extra})) == expected


@pytest.mark.parametrize("kind, name, expected", [
    ("STEP", "ping", "3 ping"),
    ("step", 5, "3 5"),
    ("steps", "ping", "ping"),
])
def test_step_names_carry_the_id(kind, name, expected):
    record = SectionHandler().parse_section({**BASE, "type": kind, "name": name, "id": 3})
    assert record["section_type"] == kind.lower()
    assert record["section_name"] == expected


def test_result_value_takes_its_text_form():
    result = SimpleNamespace(value=7, reason=None, data=None)
    record = SectionHandler().parse_section({**BASE, "result": result, "stoptime": T0, "runtime": None})
    assert record["result"] == "7"
    assert record["result_reason"] is None and record["run_time"] is None


@pytest.mark.parametrize("event, error", [
    ({k: v for k, v in BASE.items() if k != "seq_num"}, "'seq_num'"),
    ({**BASE, "type": "step"}, "'id'"),
    ({**BASE, "stoptime": T0}, "'runtime'"),
    ({**BASE, "event": "start_task"}, "'logfile'"),
    ({**BASE, "logs": {"begin": 3}}, "'file'"),
    ({**BASE, "type": 5}, "'int' object has no attribute 'lower'"),
    ({**BASE, "result": SimpleNamespace(value=1)}, "'types.SimpleNamespace' object has no attribute 'reason'"),
    ({**BASE, "starttime": "yesterday"}, "'str' object has no attribute 'strftime'"),
])
def test_unreadable_events_give_the_error_record(event, error, caplog):
    caplog.set_level(logging.DEBUG, logger="vyrex.log.commands.parser.live")
    record = SectionHandler().parse_section(event)
    assert ordered(record) == [("error", error), ("section", str(event))]
    assert caplog.records[-1].levelno == logging.DEBUG
    assert error in caplog.records[-1].getMessage()


def test_an_event_that_is_no_mapping_gives_the_error_record():
    record = SectionHandler().parse_section(["not", "a", "mapping"])
    assert list(record) == ["error", "section"]
    assert record["section"] == "['not', 'a', 'mapping']"


def test_stop_requests_are_not_caught():
    class Interrupting(dict):
        def __getitem__(self, key):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        SectionHandler().parse_section(Interrupting(BASE))


# --- the task table ---------------------------------------------------------------------

def task_event(event, seq_num, logfile, **extra):
    return {"event": event, "seq_num": seq_num, "type": "Task", "name": "t", "logfile": logfile, **extra}


def test_task_events_register_and_give_their_log():
    handler = SectionHandler()
    record = handler.parse_section(task_event("start_task", 7, "/r/TaskLog.A"))
    assert ordered(record)[-4:] == [("logfile", "/r/TaskLog.A"), ("log_file", "/r/TaskLog.A"), ("log_start", 0),
                                    ("log_size", -1)]
    assert "task_id" not in record
    assert handler.tasks == {"/r/TaskLog.A": "7"}

    section = handler.parse_section({**BASE, "logs": {"file": "/r/TaskLog.A", "begin": 5}})
    assert section["task_id"] == "7"
    assert "task_id" not in handler.parse_section({**BASE, "logs": {"file": "TaskLog.A"}})  # exact text only

    handler.parse_section(task_event("stop_task", 8, "/r/TaskLog.A", stoptime=T0, runtime=1))
    assert handler.tasks == {"/r/TaskLog.A": "8"}


def test_a_task_event_with_its_own_logs_names_itself():
    record = SectionHandler().parse_section(task_event("start_task", 4, "L", logs={"file": "L", "size": 9}))
    assert ordered(record)[-4:] == [("log_file", "L"), ("log_start", 0), ("log_size", 9), ("task_id", "4")]


def test_task_event_failing_later_stays_registered():
    handler = SectionHandler()
    record = handler.parse_section(task_event("start_task", 2, "L", logs={"begin": 1}))
    assert list(record) == ["error", "section"]
    assert handler.tasks == {"L": "2"}


def test_an_unhashable_log_file_finds_no_task():
    record = SectionHandler().parse_section({**BASE, "logs": {"file": ["L"]}})
    assert record["log_file"] == ["L"] and "task_id" not in record


# --- the testsuite walk ---------------------------------------------------------------

def node(seq_num, kind="Section", name=None, **attrs):
    defaults = {"fullid": f"f{seq_num}", "starttime": T0, "stoptime": None}
    return SimpleNamespace(seq_num=seq_num, type=kind, name=name or f"n{seq_num}", **{**defaults, **attrs})


@pytest.fixture
def tree():
    """Testsuite 1 with tasks T1 (2) and T2 (9); T1 has processors P1, P2, plugin G1 and S1 > S2."""
    s2 = node(7, "Step", "check", id="s2", stoptime=T1, runtime=3, result=RESULT)
    s1 = node(6, sections=[s2], xref={}, logs={"file": "/r/TaskLog.1", "begin": 10, "size": 20})
    plugin = node(5, "Plugin", logfile="/r/Plugin.log", logs={"file": "other", "begin": 3})
    t1 = node(2, "Task", logfile="/r/TaskLog.1", processors={"pre": [node(3, "Processor"), node(4, "Processor")]},
              plugins={"post": [plugin]}, sections=[s1])
    t2 = node(9, "Task", logfile="/r/TaskLog.2", fullid="")
    return SimpleNamespace(seq_num=1, fullid="suite", name="suite", type="TestSuite", starttime=T0, stoptime=None,
                           runtime=None, tasks=[t1, t2])


def test_walk_is_depth_first_with_parents(tree):
    records = SectionHandler().parse_testsuite(tree)
    assert [(r["id"], r["parent_id"]) for r in records] == [
        ("1", None), ("2", "1"), ("3", "2"), ("4", "2"), ("5", "2"), ("6", "2"), ("7", "6"), ("9", "1")]


def test_walk_records_in_their_shapes(tree):
    handler = SectionHandler()
    suite, t1, p1, _, g1, s1, s2, t2 = handler.parse_testsuite(tree)
    assert ordered(suite) == [("id", "1"), ("fullid", "suite"), ("section_name", "suite"), ("parent_id", None),
                              ("section_type", "testsuite"), ("result", "running"),
                              ("start_time", "2026-03-04T05:06:07")]
    assert ordered(t1) == [("id", "2"), ("fullid", "f2"), ("parent_id", "1"), ("section_type", "task"),
                           ("section_name", "n2"), ("start_time", "2026-03-04T05:06:07"), ("result", "running"),
                           ("logfile", "/r/TaskLog.1"), ("log_file", "/r/TaskLog.1"), ("log_start", 0),
                           ("log_size", -1), ("task_id", 2)]
    assert "log_file" not in p1
    assert ordered(g1)[-4:] == [("logfile", "/r/Plugin.log"), ("log_file", "/r/Plugin.log"), ("log_start", 0),
                                ("log_size", -1)]
    assert ordered(s1)[-7:] == [("result", "running"), ("source_file", ""), ("source_line", 0),
                                ("log_file", "/r/TaskLog.1"), ("log_start", 10), ("log_size", 20), ("task_id", 2)]
    assert ordered(s2) == [("id", "7"), ("fullid", "f7"), ("parent_id", "6"), ("section_type", "step"),
                           ("section_name", "s2 check"), ("start_time", "2026-03-04T05:06:07"), ("result", "passed"),
                           ("result_reason", "all good"), ("result_data", {"k": 1}),
                           ("stop_time", "2026-03-04T05:08:09"), ("run_time", 3)]
    assert "fullid" not in t2
    assert handler.tasks == {"/r/TaskLog.1": 2, "/r/TaskLog.2": 9}
    assert tree.tasks[0].logs == {"file": "/r/TaskLog.1", "begin": 0, "size": -1}
    assert not hasattr(tree.tasks[0].processors["pre"][0], "logs")


def test_walk_then_events_update_the_task_id(tree):
    handler = SectionHandler()
    handler.parse_testsuite(tree)
    slice_event = {**BASE, "logs": {"file": "/r/TaskLog.1"}}
    assert handler.parse_section(slice_event)["task_id"] == 2
    handler.parse_section(task_event("start_task", 7, "/r/TaskLog.1"))
    assert handler.parse_section(slice_event)["task_id"] == "7"


@pytest.mark.parametrize("value", [None, 0, "", []])
def test_walk_of_nothing(value):
    handler = SectionHandler()
    assert handler.parse_testsuite(value) == []
    assert handler.tasks == {}


def test_testsuite_with_a_result_and_no_tasks():
    suite = SimpleNamespace(seq_num=1, fullid=None, name="s", type="TestSuite", starttime=None, stoptime=T1,
                            runtime=9, result=RESULT, tasks=[])
    assert ordered(SectionHandler().parse_testsuite(suite)[0]) == [
        ("id", "1"), ("section_name", "s"), ("parent_id", None), ("section_type", "testsuite"), ("result", "passed"),
        ("result_reason", "all good"), ("result_data", {"k": 1}), ("stop_time", "2026-03-04T05:08:09"),
        ("run_time", 9)]


def test_false_but_given_times_give_none():
    section = node(3, starttime="", stoptime=0, runtime=4)
    record = SectionHandler().parse_testsuite_section(section, {"id": "1"})[0]
    assert record["start_time"] is None and record["stop_time"] is None and record["result"] == ""


def test_missing_required_attributes_fail_the_walk(tree):
    handler = SectionHandler()
    del tree.tasks[1].fullid
    with pytest.raises(AttributeError, match="fullid"):
        handler.parse_testsuite(tree)
    assert handler.tasks == {"/r/TaskLog.1": 2, "/r/TaskLog.2": 9}  # registered before the failure


@pytest.mark.parametrize("attrs, error", [
    ({"sections": None}, TypeError),
    ({"processors": {"p": None}}, TypeError),
    ({"plugins": {"p": [SimpleNamespace(seq_num=4)]}}, AttributeError),
    ({"logs": {"begin": 1}}, KeyError),
])
def test_malformed_subtrees_fail_the_walk(attrs, error):
    with pytest.raises(error):
        SectionHandler().parse_testsuite_section(node(3, **attrs), {"id": "1"})


def test_a_deep_tree_fails_cleanly():
    deep = node(0)
    for i in range(1, 100000):
        deep = node(i, sections=[deep])
    with pytest.raises(RecursionError):
        SectionHandler().parse_testsuite_section(deep, {"id": "x"})


@pytest.mark.parametrize("value, text", [(None, None), ("", None), (0, None), (T0, "2026-03-04T05:06:07"),
                                         (datetime.date(2020, 1, 2), "2020-01-02T00:00:00")])
def test_process_datetime(value, text):
    assert SectionHandler._process_datetime(value) == text
    assert SectionHandler._process_datetime(dt=value) == text


def test_module_surface():
    assert SectionHandler.__module__ == "vyrex.log.commands.parser.live"
    assert live.logger.name == "vyrex.log.commands.parser.live"
    handler = SectionHandler()
    assert handler.parse_section(section=BASE)["id"] == "10"
    assert handler.parse_testsuite(testsuite=None) == []


# --- walks in worker threads while events arrive --------------------------------------

def test_walks_in_threads_and_events_share_the_table():
    handler = SectionHandler()
    tasks = [node(100 + i, "Task", logfile=f"L{i}", sections=[node(1000 + i, logs={"file": f"L{i}"})])
             for i in range(200)]
    suite = SimpleNamespace(seq_num=1, fullid="", name="s", type="TestSuite", starttime=None, stoptime=None,
                            runtime=None, tasks=tasks)
    failures = []

    def walk():
        try:
            for _ in range(20):
                records = handler.parse_testsuite(suite)
                assert len(records) == 401
        except Exception as e:  # reported below
            failures.append(e)

    threads = [threading.Thread(target=walk) for _ in range(4)]
    for t in threads:
        t.start()
    seen = set()
    while any(t.is_alive() for t in threads):
        for i in range(0, 200, 7):
            record = handler.parse_section({**BASE, "logs": {"file": f"L{i}"}})
            seen.add(type(record.get("task_id")))
        handler.parse_section(task_event("start_task", 5000, "L0"))
    for t in threads:
        t.join()
    assert failures == []
    assert seen <= {int, str, type(None)}
    assert set(handler.tasks) == {f"L{i}" for i in range(200)}
    handler.parse_section(task_event("start_task", 5000, "L0"))
    assert handler.tasks["L0"] == "5000" and handler.tasks["L1"] == 101


# --- a plain class, as its Python twin --------------------------------------------------

class TwinHandler:
    """What SectionHandler is as a Python class: a task table and its lock."""

    def __init__(self):
        self.tasks = {}
        self._tasks_lock = threading.Lock()


@pytest.mark.parametrize("cls", [SectionHandler, TwinHandler])
def test_behaves_as_a_plain_class(cls):
    assert cls.__bases__ == (object,)
    assert str(inspect.signature(cls)) == "()"
    handler = cls()
    handler.tasks["L"] = "1"
    finalized = []
    ref = weakref.ref(handler)
    weakref.finalize(handler, finalized.append, "gone")
    same = copy.copy(handler)
    assert type(same) is cls and same is not handler
    assert same.tasks is handler.tasks and same._tasks_lock is handler._tasks_lock
    with pytest.raises(TypeError, match="cannot pickle '_thread.lock' object"):
        copy.deepcopy(handler)
    del handler, same
    gc.collect()
    assert ref() is None and finalized == ["gone"]


def test_a_subclass_sees_the_walk_and_the_times_through_itself(tree):
    class Tracing(SectionHandler):
        def __init__(self):
            super().__init__()
            self.walked = []

        def parse_testsuite_section(self, section, parent):
            self.walked.append(section.seq_num)
            return super().parse_testsuite_section(section, parent)

        @staticmethod
        def _process_datetime(dt):
            return "T" if dt else None

    handler = Tracing()
    records = handler.parse_testsuite(tree)
    assert handler.walked == [2, 3, 4, 5, 6, 7, 9]
    assert [r["id"] for r in records] == ["1", "2", "3", "4", "5", "6", "7", "9"]
    assert {r.get("start_time") for r in records} == {"T"}
    assert handler.parse_section({**BASE, "starttime": T0})["start_time"] == "T"
    # the class itself keeps its own
    assert SectionHandler().parse_section({**BASE, "starttime": T0})["start_time"] == "2026-03-04T05:06:07"
