"""The worker's plain form of a document: whatever a document holds, the reader that takes it gives the results,
the index, the section counter and the exception that reading the whole tree gives."""
import asyncio
import datetime
import functools

import pytest

from vyrex.log.commands.parser import xunit_reader as xr
from vyrex.log.commands.parser.xunit_reader import XunitReader

import pool_jobs
from test_xunit_reader import MIXED, ReplayingReader


class ThroughSteps(XunitReader):
    """A step of its own (the same reading) makes the reader call its steps through itself, on the whole tree."""

    def parse_testcase(self, el, ts):
        return super().parse_testcase(el, ts)


def outcome(reader_class, archive, **kwargs):
    """What a parse leaves: results, index and counter, or the exception and the counter."""
    reader = reader_class(archive, result_id="R", **kwargs)
    try:
        asyncio.run(reader.parse())
    except Exception as e:
        return type(e), e.args, reader._sequence_number, repr(reader.results)
    # repr() shows the key order of every mapping and the type of every value
    return repr(reader.results), list(reader.sections_dict), reader._sequence_number


def whole_tree_outcome(monkeypatch, reader_class, archive, **kwargs):
    """The outcome when the worker sends the whole tree, as it did for every document."""
    with monkeypatch.context() as m:
        m.setattr(xr, "_load_document", xr._load_tree)
        return outcome(reader_class, archive, **kwargs)


def sends_plain_form(archive):
    with open(archive.dir / "xunit.xml", "rb") as first, open(archive.dir / "xunit.xml", "rb") as second:
        return xr._load_document(first) != xr._load_tree(second)


LATIN1 = '<?xml version="1.0" encoding="iso-8859-1"?><testsuite name="süß"><testcase name="café" time="1"/></testsuite>'
ENTITIES = ('<!DOCTYPE t [<!ENTITY n "named">]><testsuites tests="1"><!-- c --><?pi x?>'
            '<testsuite name="&n; &amp; &#233;"><testcase name="&n;"/></testsuite></testsuites>')

# (document, whether it has a plain form; None: it has no tree either)
DOCUMENTS = {
    "mixed job": (MIXED, True),
    "lone suite": ('<testsuite name="S" time="3"><testcase name="a" time="1.5"/><testcase name="b"/></testsuite>', True),
    "no suites": ("<testsuites/>", True),
    "outcome mixes": ('<testsuite name="S"><testcase name="a"><skipped/><failure/></testcase>'
                      '<testcase name="b"><error/><skipped/></testcase><testcase name="c"><failure/><error/>'
                      '<system-out>x</system-out></testcase><testcase name="d"><unknown/></testcase></testsuite>',
                      True),
    "properties after cases, in two groups": (
        '<testsuites><testsuite name="S"><properties><property name="log" value="L"/></properties>'
        '<testcase name="a"/><properties><property name="script" value="/x/y.py"/><other name="log"/></properties>'
        '</testsuite><testsuite name="T"><testcase name="b"/><properties><property name="submitter" value="kim"/>'
        '<property name="stop_time" value=""/></properties></testsuite></testsuites>', True),
    "empty and blank times": ('<testsuites time=" "><testsuite name="S" time=""><testcase name="a" time=""/>'
                              '<testcase name="b" time=" \t"/><testcase name="c" time="nan"/></testsuite></testsuites>',
                              True),
    "a case time that is no number": (
        '<testsuites><testsuite name="S" time="never"><testcase name="a" time="1"/><testcase name="b" time="soon"/>'
        '</testsuite></testsuites>', True),
    "a suite time that is no number, before a later case's": (
        '<testsuites><testsuite name="S" time="never"><testcase name="a"/></testsuite>'
        '<testsuite name="T"><testcase name="b" time="soon"/></testsuite></testsuites>', True),
    "an infinite time": ('<testsuite name="S"><testcase name="a" time="-inf"/></testsuite>', True),
    "a time too large for a duration": ('<testsuite name="S" time="1e300"><testcase name="a"/></testsuite>', True),
    "empty names and timestamps": ('<testsuites><testsuite name="" timestamp=""><testcase name=""/></testsuite>'
                                   '<testsuite timestamp="t1"><testcase name="x" classname=""/></testsuite>'
                                   '</testsuites>', True),
    "nested suites and deep elements are not read": (
        '<testsuite name="S"><testsuite name="inner"><testcase name="no"/></testsuite>'
        '<testcase name="a"><x><failure/></x></testcase><x><testcase name="no"/></x></testsuite>', True),
    "namespaced names are other names": (
        '<testsuites xmlns:a="urn:a" a:tests="9"><testsuite name="S" a:time="x"><a:testcase name="no"/>'
        '<testcase a:name="n" name="a"><a:failure/></testcase></testsuite></testsuites>', True),
    "root counters": ('<testsuites tests=" 5 " failures="2" errors="1" skip="1" time="65">'
                      '<testsuite name="S"><testcase name="a"/></testsuite></testsuites>', True),
    "root counters that are no integers": ('<testsuites tests="3.0" failures="1" errors="0" skipped="0">'
                                           '<testsuite name="S"/></testsuites>', True),
    "a script property of no word, in a later suite": (
        '<testsuites><testsuite name="S"><testcase name="a"/><testcase name="b"/></testsuite>'
        '<testsuite name="T"><properties><property name="script" value=" "/></properties><testcase name="c"/>'
        '</testsuite></testsuites>', True),
    "latin-1": (LATIN1.encode("latin-1"), True),
    "utf-16": ('<?xml version="1.0" encoding="utf-16"?><testsuite name="ü"><testcase name="✓"/></testsuite>'
               .encode("utf-16"), True),
    "entities, comments and processing instructions": (ENTITIES, True),
    "a case without a name": ('<testsuite name="S"><testcase name="a" time="soon"/><testcase/></testsuite>', False),
    "a case without a name after a time that is no number": (
        '<testsuite name="S"><testcase time="soon"/><testcase name="a" time="later"/></testsuite>', False),
    "a child of testsuites that is no suite": (
        '<testsuites><testsuite name="S"><testcase name="a"/></testsuite><other/></testsuites>', False),
    "a root that is no suite": ('<results><testsuite name="S"/></results>', False),
    "a namespaced root": ('<testsuites xmlns="urn:x"><testsuite name="S"/></testsuites>', False),
    "a property named twice": ('<testsuite name="S"><properties><property name="p" value="1"/></properties>'
                               '<testcase name="a"/><properties><property name="p" value="2"/></properties>'
                               '</testsuite>', False),
    "the same property name in two suites": (
        '<testsuites><testsuite name="S"><properties><property name="p" value="1"/></properties></testsuite>'
        '<testsuite name="T"><properties><property name="p" value="2"/></properties></testsuite></testsuites>',
        True),
    "a property without a value": ('<testsuite><properties><property name="a"/></properties></testsuite>', False),
    "a property without a name": ('<testsuite><properties><property value="a"/></properties></testsuite>', False),
    "not well-formed": ('<testsuites><testsuite name="S"><testcase name="a"/></testsuites>', None),
    "an undefined entity": ('<testsuite name="S"><testcase name="&nope;"/></testsuite>', None),
}


@pytest.mark.parametrize("text, plain", DOCUMENTS.values(), ids=DOCUMENTS.keys())
def test_every_document_reads_as_from_the_whole_tree(archive_with, monkeypatch, text, plain):
    archive = archive_with("xunit.xml", text)
    if plain is not None:
        assert sends_plain_form(archive) == plain
    ours = outcome(XunitReader, archive)
    assert ours == whole_tree_outcome(monkeypatch, XunitReader, archive)
    assert ours == outcome(ThroughSteps, archive) == outcome(ReplayingReader, archive)


class SequenceCounter(int):
    """A counter that is an int, but not exactly one."""

    def __add__(self, other):
        return SequenceCounter(int(self) + other)


@pytest.mark.parametrize("start", [0, 6, 2**62, 2**70, -3, SequenceCounter(4), 2.5], ids=repr)
@pytest.mark.parametrize("document", ["mixed job", "a script property of no word, in a later suite"])
def test_section_numbers_continue_any_counter(archive_with, monkeypatch, start, document):
    archive = archive_with("xunit.xml", DOCUMENTS[document][0])

    class Started(XunitReader):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self._sequence_number = start

    ours = outcome(Started, archive)
    assert ours == whole_tree_outcome(monkeypatch, Started, archive)
    assert type(ours[2]) is type(start + 1)


def test_a_counter_with_a_setter_sees_every_number(archive_with):
    seen = []

    class Watched(XunitReader):
        @property
        def _sequence_number(self):
            return seen[-1] if seen else 0

        @_sequence_number.setter
        def _sequence_number(self, value):
            seen.append(value)

    reader = asyncio.run(Watched(archive_with("xunit.xml", MIXED)).parse())
    assert seen == [0, *range(1, 8)]  # the base reader's 0, then one number per record
    assert [s["sequence_number"] for t in reader.results["scripts"] for s in t["sections"]] == list(range(1, 8))


@pytest.mark.parametrize("change", ["class", "step"])
def test_a_reader_changed_while_it_loads_reads_the_whole_tree(archive_with, monkeypatch, change):
    archive = archive_with("xunit.xml", MIXED)
    jobs = []

    class Recording(xr._ProcessPool):
        def submit(self, fn, *args, **kwargs):
            jobs.append(fn.__name__)
            return super().submit(fn, *args, **kwargs)

    class Changing(XunitReader):
        pass

    def change_it(reader):
        if change == "class":
            reader.TC_CLASS = ReplayingReader.TC_CLASS
        else:
            Changing.parse_testcase = lambda self, el, ts: XunitReader.parse_testcase(self, el, ts)

    async def parse():
        reader = Changing(archive, result_id="R")
        asyncio.get_running_loop().call_soon(change_it, reader)
        await reader.parse()
        return repr(reader.results), list(reader.sections_dict), reader._sequence_number

    monkeypatch.setattr(xr, "_ProcessPool", Recording)
    ours = asyncio.run(parse())
    assert jobs == ["_load_document", "_load_tree"]
    assert ours == outcome(ReplayingReader, archive) == outcome(ThroughSteps, archive)


def test_python_code_of_a_case_time_sees_the_counter_as_it_is(archive_with, monkeypatch):
    archive = archive_with("xunit.xml", MIXED)
    readers, seen = [], []

    class Duration(datetime.timedelta):
        def __str__(self):
            seen.append(readers[-1]._sequence_number)
            return super().__str__()

    def remembered(base):
        class Remembered(base):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                readers.append(self)

        return Remembered

    monkeypatch.setattr(xr, "timedelta", Duration)
    ours = outcome(remembered(XunitReader), archive)
    ours_seen, seen[:] = list(seen), []
    assert ours == outcome(remembered(ThroughSteps), archive)
    # the first suite's time before its record, then the times of its cases "passes" and "fails"
    assert ours_seen == seen == [0, 1, 2]


class FreshWordCase(xr.TestCase):
    """A case whose result word is a new text at each reading."""

    __test__ = False  # a model class, not a test

    @property
    def result(self):
        return "".join(list(self._result))

    @result.setter
    def result(self, value):
        self._result = value


class FreshWordReader(XunitReader):
    TC_CLASS = FreshWordCase


def test_case_records_of_many_outcome_objects(archive_with):
    words = ["failure", "error", "skipped", None] * 4
    cases = "".join(f'<testcase name="c{i}">' + (f"<{w}/>" if w else "") + "</testcase>" for i, w in enumerate(words))
    reader = asyncio.run(FreshWordReader(archive_with("xunit.xml", f'<testsuite name="S">{cases}</testsuite>')).parse())
    sections = reader.results["scripts"][0]["sections"]
    expected = {"failure": "fail", "error": "error", "skipped": "skip", None: "passed"}
    assert [(s["section_name"], s["result"]) for s in sections[1:]] == [
        (f"c{i}", expected[w]) for i, w in enumerate(words)]
    assert all(list(s) == list(sections[1]) for s in sections[1:])
    assert list(sections[1])[9] == "result"


@pytest.mark.parametrize("damage", ["magic only", "cut", "one byte more", "a count too large"])
def test_a_damaged_plain_form_is_refused(archive_with, monkeypatch, damage):
    archive = archive_with("xunit.xml", MIXED)
    with open(archive.dir / "xunit.xml", "rb") as file:
        plain = xr._load_document(file)
    damaged = {
        "magic only": plain[:8],
        "cut": plain[:len(plain) // 2],
        "one byte more": plain + b"x",
        "a count too large": plain[:24] + (2**40).to_bytes(8, "little") + plain[32:],
    }[damage]
    monkeypatch.setattr(xr, "_load_document", functools.partial(pool_jobs.given, damaged))
    with pytest.raises(ValueError, match="^corrupt xUnit plain form$"):
        asyncio.run(XunitReader(archive).parse())
