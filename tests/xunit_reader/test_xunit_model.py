"""The xUnit test model: durations, seeded cases replayed into unit-test results."""
import unittest
from datetime import timedelta

import pytest

from vyrex.log.commands.parser import xunit_reader as xr
from vyrex.log.commands.parser.xunit_reader import to_timedelta

# The model classes are reached through the module only: bound in this module,
# a unit-test case class would be collected as a test.


@pytest.mark.parametrize("value, expected", [
    (None, None),
    ("12.9", timedelta(seconds=12)),
    ("-1.5", timedelta(seconds=-1)),
    ("  30 ", timedelta(seconds=30)),
    (7.9, timedelta(seconds=7)),
    (5, timedelta(seconds=5)),
    ("1e3", timedelta(seconds=1000)),
    ("1_000", timedelta(seconds=1000)),
    ("nan", None),
])
def test_to_timedelta_truncates_to_whole_seconds(value, expected):
    assert to_timedelta(value) == expected


@pytest.mark.parametrize("value, error", [
    ("inf", OverflowError),
    ("abc", ValueError),
    ("", ValueError),
    ("1e15", OverflowError),
])
def test_to_timedelta_rejects_what_is_no_duration(value, error):
    with pytest.raises(error):
        to_timedelta(value)


def test_classes_derive_from_the_unit_test_classes():
    assert issubclass(xr.TestResult, unittest.TestResult)
    assert issubclass(xr.TestCase, unittest.TestCase)
    assert issubclass(xr.TestSuite, unittest.TestSuite)
    for cls in (xr.TestResult, xr.TestCase, xr.TestSuite):
        assert cls.__module__ == "vyrex.log.commands.parser.xunit_reader"
    assert xr.TestCase.TR_CLASS is xr.TestResult
    assert xr.TestCase.stdout is None and xr.TestCase.stderr is None


def seeded(result, typename=None, message=None, trace=None, classname="pkg.mod.Cls", name="test_x"):
    case = xr.TestCase(classname, name)
    case.seed(result, typename, message, trace)
    return case


def outcome_lists(tr):
    return {"errors": tr.errors, "failures": tr.failures, "skipped": tr.skipped}


@pytest.mark.parametrize("seed, listed, stored", [
    (("fail", "AssertionError", "1 != 2", "Traceback..."), "failures", "AssertionError: 1 != 2\n\nTraceback..."),
    (("error", "OSError"), "errors", "OSError"),
    (("error", None, "boom"), "errors", "boom"),
    (("fail", "T", None, "R"), "failures", "T: R"),
    (("fail",), "failures", ""),
    (("skip", "pytest.skip", "not here"), "skipped", "pytest.skip: not here"),
    (("skip",), "skipped", "None: None"),
    (("skip", None, None, "why"), "skipped", "None: why"),
])
def test_replay_lists_the_case_with_its_text(seed, listed, stored):
    case = seeded(*seed)
    tr = xr.TestResult()
    assert case.run(tr) is tr
    assert tr.testsRun == 1
    lists = outcome_lists(tr)
    assert lists.pop(listed) == [(case, stored)]
    assert all(v == [] for v in lists.values())


@pytest.mark.parametrize("word, flags", [
    ("success", {"success": True, "good": True}),
    ("fail", {"failed": True, "bad": True}),
    ("error", {"errored": True, "bad": True}),
    ("skip", {"skipped": True, "good": True}),
    ("passed", {"bad": True}),
])
def test_result_word_flags(word, flags):
    case = seeded(word)
    names = ["success", "skipped", "failed", "errored", "good", "bad"]
    assert {n: getattr(case, n) for n in names} == {n: flags.get(n, False) for n in names}


@pytest.mark.parametrize("word", ["success", "passed"])
def test_replay_of_a_pass_or_unknown_word_only_counts_it(word):
    tr = xr.TestResult()
    seeded(word).run(tr)
    assert tr.testsRun == 1
    assert outcome_lists(tr) == {"errors": [], "failures": [], "skipped": []}


def test_run_without_result_makes_one_of_the_case_class_choice():
    class OtherResult(xr.TestResult):
        pass

    class OtherCase(xr.TestCase):
        TR_CLASS = OtherResult

    case = OtherCase("C", "m")
    case.seed("fail", "E")
    tr = case.run()
    assert type(tr) is OtherResult
    assert tr.testsRun == 1 and tr.failures == [(case, "E")]
    assert type(seeded("success").run()) is xr.TestResult


def test_replaying_twice_counts_twice():
    case, tr = seeded("error", "E"), xr.TestResult()
    case.run(tr)
    case.run(tr)
    assert tr.testsRun == 2 and len(tr.errors) == 2


def test_case_that_was_never_seeded_cannot_be_replayed():
    case = xr.TestCase("C", "m")
    with pytest.raises(AttributeError):
        case.run(xr.TestResult())
    with pytest.raises(AttributeError):
        case.success


def test_texts_of_a_case():
    case = seeded("fail", "T", None, "R", classname="a.b.C", name="test_it")
    assert case.alltext == "T\n\nR"  # unlike the replay's "T: R"
    assert case._textMessage() == "R"
    assert seeded("fail", "T", "M", "R").alltext == "T: M\n\nR"
    bare = seeded("fail")
    assert bare.alltext is None and bare._textMessage() is None
    assert str(case) == "test_it (a.b.C)"
    assert repr(case) == "<a.b.C testMethod=test_it>"
    assert case.id() == "a.b.C.test_it"
    assert case.basename == "C"
    assert seeded("fail", classname="C").basename == "C"
    assert str(xr.TestCase(None, "m")) == "m (None)"
    with pytest.raises(AttributeError):
        xr.TestCase(None, "m").basename


@pytest.mark.parametrize("stdout, stderr, expected", [
    (None, None, ""),
    (None, "err", "err"),
    ("out", "", "out"),
    ("out", "err", "out\nerr"),
])
def test_stdall_joins_the_outputs(stdout, stderr, expected):
    case = seeded("success")
    case.stdout, case.stderr = stdout, stderr
    assert case.stdall == expected


def test_seed_replaces_all_four_values():
    case = seeded("fail", "T", "M", "R")
    case.seed("success")
    assert (case.result, case.typename, case.message, case.trace) == ("success", None, None, None)


def test_hash_follows_class_and_names():
    assert hash(xr.TestCase("C", "m")) == hash(xr.TestCase("C", "m"))
    assert hash(xr.TestCase("C", "m")) == hash((xr.TestCase, "C", "m"))

    class Sub(xr.TestCase):
        pass

    assert hash(Sub("C", "m")) == hash((Sub, "C", "m"))


def test_join_of_a_non_text_item_fails():
    case = seeded("error", 42, "boom")
    with pytest.raises(TypeError):
        case.run(xr.TestResult())


def test_run_test_replays_into_a_fresh_result():
    case = seeded("fail", "E")
    assert case.runTest() is None
    assert case.setUp() is None and case.tearDown() is None


def test_suite_replays_its_members_in_order():
    suite = xr.TestSuite()
    assert (suite.properties, suite.stdout, suite.stderr) == ({}, None, None)
    cases = [seeded("success", name="a"), seeded("fail", "E", name="b"), seeded("skip", "S", name="c")]
    for case in cases:
        suite.addTest(case)
    tr = xr.TestResult()
    assert suite.get_tr(tr) is None
    assert tr.testsRun == 3
    assert tr.failures == [(cases[1], "E")]
    assert tr.skipped == [(cases[2], "S: None")]
    empty = xr.TestResult()
    xr.TestSuite().get_tr(empty)
    assert empty.testsRun == 0


def test_suite_passes_its_arguments_to_the_base():
    cases = [seeded("success", name="a"), seeded("success", name="b")]
    suite = xr.TestSuite(tests=cases)
    assert list(suite) == cases
    assert suite.properties == {}


def test_suite_replay_stops_at_the_first_failing_member():
    suite = xr.TestSuite([seeded("success", name="a"), xr.TestCase("C", "never_seeded"), seeded("success", name="c")])
    tr = xr.TestResult()
    with pytest.raises(AttributeError):
        suite.get_tr(tr)
    assert tr.testsRun == 2  # the unseeded case was started before it failed
